#pragma once

// Files on devices that seek (a disk with a head, a share), taken out of the
// pool and hashed one after another per device on a thread of its own, so
// that each such disk streams and several disks go in parallel.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "claims.h"
#include "digest.h"
#include "line_format.h"
#include "line_writer.h"
#include "platform.h"

/// The run's seeking devices: each hashes the files handed to it in the
/// order of the words, one at a time, read ahead, and adds their lines.
class SeekingDevices {
 public:
  /// The seeking device an open file is read from, or nullopt where it may
  /// be read along with others: platform::seekingDevice, or a test's fake.
  using DeviceOf = std::function<std::optional<std::uint64_t>(const platform::File&)>;

  /// Files waiting on the devices, all together, beyond which workers claim
  /// no more words: enough to keep every device busy, few open files.
  static constexpr std::size_t kAhead = 64;

  SeekingDevices(DeviceOf deviceOf, const Claims& claims, const Sha384Provider& provider,
                 const LineFormat& format, LineWriter& writer)
      : deviceOf_(std::move(deviceOf)),
        claims_(claims),
        provider_(provider),
        format_(format),
        writer_(writer) {}
  /// Waits for every device's thread, as finish() does.
  ~SeekingDevices() { finish(); }
  SeekingDevices(const SeekingDevices&) = delete;
  SeekingDevices& operator=(const SeekingDevices&) = delete;

  /// See DeviceOf.
  std::optional<std::uint64_t> deviceOf(const platform::File& file) const {
    return deviceOf_(file);
  }
  /// Takes the open `file` of the `index`-th word, `path`, to be hashed on
  /// `device` after the files of lower index waiting there. False, leaving
  /// `file` as it is, where no thread could be had for the device.
  bool take(std::uint64_t device, std::size_t index, const std::string& path, platform::File& file);
  /// True while the devices hold kAhead files or more waiting.
  bool full() const;
  /// Waits while full(); returns at once once the run stops.
  void waitForRoom();
  /// Lets every device's thread end once the files handed to it are hashed
  /// (or the run stops), and waits for them all. Call once no worker hands
  /// over files any more.
  void finish();

 private:
  struct Waiting {
    std::string path;
    platform::File file;
  };
  struct Device {
    std::map<std::size_t, Waiting> files;  // by the index of their word
    std::condition_variable changed;
    std::thread thread;
  };

  /// A device's thread: its files, lowest index first, until finish().
  void hashFiles(Device& device);
  /// The device's next file, or nullopt once it is to end.
  std::optional<Waiting> next(Device& device);
  /// The run stops: wakes whoever waits.
  void stopping();

  const DeviceOf deviceOf_;
  const Claims& claims_;
  const Sha384Provider& provider_;
  const LineFormat& format_;
  LineWriter& writer_;

  mutable std::mutex mutex_;
  std::condition_variable room_;  // workers waiting for room
  std::map<std::uint64_t, std::unique_ptr<Device>> devices_;
  std::size_t waiting_ = 0;  // files handed over and not yet taken by their thread
  bool finishing_ = false;
  bool stopped_ = false;  // lines are refused: the devices' threads have ended or will
};

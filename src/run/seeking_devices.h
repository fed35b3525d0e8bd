#pragma once

// Files on devices that seek (a disk with a head, a share), taken out of the
// pool and handed, one after another per device, to a thread of the device's
// own, so that each such disk streams and several disks go in parallel.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "run/claims.h"
#include "os/platform.h"

/// The run's seeking devices: each gives the files handed to it to a thread
/// of its own, in the order of the words, one at a time.
class SeekingDevices {
 public:
  /// The seeking device an open file is read from, or nullopt where it may
  /// be read along with others: platform::seekingDevice, or a test's fake.
  using DeviceOf = std::function<std::optional<std::uint64_t>(const platform::File&)>;
  /// What a device's thread runs: it takes the device's files by next()
  /// until there are none (the pool's hashing, or a test's).
  using DeviceThread = std::function<void(SeekingDevices& devices, std::uint64_t device)>;
  /// A file handed to a device, its turn come.
  struct Waiting {
    std::string path;
    platform::File file;
  };

  /// Files waiting on the devices, all together, beyond which workers claim
  /// no more words: enough to keep every device busy, few open files. Each
  /// stays open while it waits, so a low limit on open files asks for fewer.
  static constexpr std::size_t kAhead = 64;
  /// How long a device holds its next file back while a word before it is
  /// on its way (claimed, not yet handed over or settled): at most what a
  /// seek costs, and it would take two, there and back.
  static constexpr auto kAwaitEarlier = std::chrono::milliseconds(10);

  /// Workers claim from `claims`; each device's files go to a `thread` of
  /// its own, `ahead` (at least one) waiting at most. `awaitEarlier`:
  /// kAwaitEarlier, or a test's longer wait.
  SeekingDevices(DeviceOf deviceOf, Claims& claims, DeviceThread thread,
                 std::size_t ahead = kAhead,
                 std::chrono::milliseconds awaitEarlier = kAwaitEarlier)
      : deviceOf_(std::move(deviceOf)),
        claims_(claims),
        thread_(std::move(thread)),
        ahead_(std::max<std::size_t>(ahead, 1)),
        awaitEarlier_(awaitEarlier) {}
  /// Waits for every device's thread, as finish() does.
  ~SeekingDevices() { finish(); }
  SeekingDevices(const SeekingDevices&) = delete;
  SeekingDevices& operator=(const SeekingDevices&) = delete;

  /// Claims the next word for a worker, noting it as on its way until
  /// settled: a device holds its later files back for a moment meanwhile.
  std::optional<Claims::Claim> claim();
  /// The `index`-th word's file goes to no device, or is done with; safe
  /// to call more than once.
  void settled(std::size_t index);
  /// See DeviceOf; a file on no seeking device is settled.
  std::optional<std::uint64_t> deviceOf(std::size_t index, const platform::File& file) {
    std::optional<std::uint64_t> device = deviceOf_(file);
    if (!device) settled(index);
    return device;
  }
  /// Takes the open `file` of the `index`-th word, `path`, to be hashed on
  /// `device` after the files of lower index waiting there. False, leaving
  /// `file` as it is, where no thread could be had for the device.
  bool take(std::uint64_t device, std::size_t index, const std::string& path, platform::File& file);
  /// True while the devices hold `ahead` files or more waiting.
  bool full() const;
  /// Waits while full(); returns at once once the run stops.
  void waitForRoom();
  /// For the `device`'s thread: its next file, lowest index first, once it
  /// is due; nullopt once finish() is called and none is left, or the run
  /// stops.
  std::optional<Waiting> next(std::uint64_t device);
  /// The run stops: every device's thread ends at its next(), files handed
  /// over later are dropped, and whoever waits for room is let go.
  void giveUp();
  /// Lets every device's thread end once the files handed to it are taken
  /// (or the run stops), and waits for them all. Call once no worker hands
  /// over files any more.
  void finish();

 private:
  struct Device {
    std::map<std::size_t, Waiting> files;  // by the index of their word
    std::optional<std::size_t> last;       // the index of the file taken last
    std::condition_variable changed;
    std::thread thread;
  };

  /// True while a word between the device's last file and its next waiting
  /// one is on its way; with mutex_ held.
  bool earlierOnItsWay(const Device& device) const;

  const DeviceOf deviceOf_;
  Claims& claims_;
  const DeviceThread thread_;
  const std::size_t ahead_;
  const std::chrono::milliseconds awaitEarlier_;

  mutable std::mutex mutex_;
  std::condition_variable room_;  // workers waiting for room
  std::map<std::uint64_t, std::unique_ptr<Device>> devices_;
  std::size_t waiting_ = 0;  // files handed over and not yet taken by their thread
  // Words claimed and not yet settled, noted once the first device is seen,
  // so that a run with none pays nothing.
  std::atomic<bool> noting_{false};
  std::set<std::size_t> onItsWay_;
  bool finishing_ = false;
  bool stopped_ = false;  // the run stops: the devices' threads have ended or will
};

#pragma once

// What the platform layer's own files share and the tool's other code does
// not use: the raw handle inside a File, and the OS's batching. Tests that
// make a File of a descriptor of their own reach it here too.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "os/platform.h"

namespace platform {

/// The OS handle inside a File.
struct FileHandles {
  static std::intptr_t handleOf(const File& f) { return f.handle_; }
  /// A File that owns `handle` and closes it.
  static File adopt(std::intptr_t handle) { return File(handle, true); }
  /// Takes an owned file's handle (-1 when it owns none); f is left closed.
  static std::intptr_t release(File& f) {
    if (!std::exchange(f.owned_, false)) return -1;
    return std::exchange(f.handle_, -1);
  }
};

#if !defined(_WIN32)
/// The device `major:minor` as the sysfs tree at `sysfs` describes it: down
/// a stack of single layers (device-mapper) to the device beneath, a
/// partition's whole disk, and its queue/rotational; itself, unknown, where
/// the tree does not say (FUSE, shares, tmpfs: no block device).
Storage blockDevice(const std::string& sysfs, unsigned major, unsigned minor);
/// The source of mount `mountId` in the text of /proc/self/mountinfo, its
/// escapes undone (for a block device, its path), or nullopt where no line
/// is that mount's or its source is no absolute path.
std::optional<std::string> mountSource(std::string_view mountinfo, std::uint64_t mountId);
#endif

/// The storage of the volumes a process meets, each asked once: a file's
/// volume is told by a key one cheap call on the open file gives (Windows:
/// the volume's serial number), and only a key not met before is asked of
/// the volume's disks. Thread-safe.
class Volumes {
 public:
  /// The storage of the volume `key`, from `ask` the first time that key
  /// comes; where no key could be had (nullopt), one unknown device, the
  /// same for every such file, so that a failing query makes no device per
  /// file.
  Storage storageOf(std::optional<std::uint64_t> key, const std::function<Storage()>& ask);

 private:
  std::mutex mutex_;
  std::map<std::uint64_t, Storage> known_;
};

/// Ids for storage that names no disk: above every disk's number, each new.
std::uint64_t unknownStorageId();

/// The OS's batching for `slots` slots, or null where there is none.
std::unique_ptr<FileBatch> systemFileBatch(std::size_t slots);

}  // namespace platform

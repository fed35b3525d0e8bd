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

#if !defined(_WIN32)
#include <sys/types.h>
#endif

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
/// The numbers of the block device a mount's `source` names (/dev/sdb2,
/// /dev/mapper/vg-lv), as the sysfs tree at `sysfs` says, for where the
/// source's node is not there to ask (a container without /dev nodes);
/// nullopt where the tree names no such device.
std::optional<dev_t> sourceNumbers(const std::string& sysfs, const std::string& source);
/// The source of mount `mountId` in the text of /proc/self/mountinfo, its
/// escapes undone (for a block device, its path), or nullopt where no line
/// is that mount's or its source is no absolute path.
std::optional<std::string> mountSource(std::string_view mountinfo, std::uint64_t mountId);
#endif

/// The folder part of the file name `name` as the run was given it: up to
/// its last separator (either slash), "C:" for "C:name", empty for a bare
/// name (the working folder, which the run never leaves).
std::string_view folderOf(std::string_view name);

/// The storage of the volumes a process meets, each asked once: a file's
/// volume is its folder's, told by a key one call on the first open file of
/// that folder gives (Windows: the volume's serial number), and only a key
/// not met before is asked of the volume's disks. A file that is a link to
/// another volume is taken for its folder's. Thread-safe.
class Volumes {
 public:
  /// The storage of the volume of the file named `name`: its folder's,
  /// where a file of that folder came before; else the volume `key()`
  /// names, from `ask` the first time that key comes. Where no key could
  /// be had (nullopt), one unknown device, the same for every such file,
  /// so that a failing query makes no device per file.
  Storage storageOf(std::string_view name, const std::function<std::optional<std::uint64_t>()>& key,
                    const std::function<Storage()>& ask);

 private:
  std::mutex mutex_;
  std::map<std::string, std::optional<std::uint64_t>, std::less<>> folders_;
  std::map<std::uint64_t, Storage> known_;
};

/// Ids for storage that names no disk: above every disk's number, each new.
std::uint64_t unknownStorageId();

/// The OS's batching for `slots` slots, or null where there is none.
std::unique_ptr<FileBatch> systemFileBatch(std::size_t slots);

}  // namespace platform

#pragma once

// What the platform layer's own files share and the tool's other code does
// not use: the raw handle inside a File, and the OS's batching. Tests that
// make a File of a descriptor of their own reach it here too.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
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

/// A block device as the scheduler sees it: the whole disk it is part of,
/// and whether that disk seeks.
struct BlockDevice {
  std::uint64_t id;
  bool seeks;
};
#if !defined(_WIN32)
/// The device `major:minor` as the sysfs tree at `sysfs` describes it: a
/// partition's whole disk and its queue/rotational; itself and seeking where
/// the tree does not say (FUSE, shares, tmpfs: no block device).
BlockDevice blockDevice(const std::string& sysfs, unsigned major, unsigned minor);
#endif

/// The OS's batching for `slots` slots, or null where there is none.
std::unique_ptr<FileBatch> systemFileBatch(std::size_t slots);

}  // namespace platform

#pragma once

// What the platform layer's own files share and the tool's other code does
// not use: the raw handle inside a File, and the OS's batching. Tests that
// make a File of a descriptor of their own reach it here too.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "platform.h"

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

/// The OS's batching for `slots` slots, or null where there is none.
std::unique_ptr<FileBatch> systemFileBatch(std::size_t slots);

}  // namespace platform

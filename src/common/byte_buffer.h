#pragma once

// A heap buffer of bytes that are not zeroed, for file reads.

#include <cstddef>
#include <memory>
#include <span>

/// A buffer for file data, left uninitialised: every byte used is first
/// written by a read. Zeroing would cost a page fault per 4 KiB page up front,
/// and a small file touches one page of a 32 KiB buffer.
class ByteBuffer {
 public:
  explicit ByteBuffer(std::size_t size)
      : bytes_(std::make_unique_for_overwrite<std::byte[]>(size)), size_(size) {}
  std::span<std::byte> span() const { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<std::byte[]> bytes_;
  std::size_t size_;
};

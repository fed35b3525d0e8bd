#pragma once

// What a worker's reading of a file answers to, while it reads.

#include <atomic>
#include <cstddef>
#include <cstdint>

/// What reading a file answers to: the run's wish for no more lines, read
/// between two chunks, and the count of bytes hashed that the reader adds
/// to (its own, read by whoever shows progress). Either may be absent.
struct Reading {
  const std::atomic<bool>* stop = nullptr;
  std::atomic<std::uint64_t>* hashed = nullptr;

  bool stopped() const { return stop && stop->load(std::memory_order_relaxed); }
  /// Adds n to the count; one writer, so no read-modify-write is needed.
  void count(std::size_t n) const {
    if (hashed) hashed->store(hashed->load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
};

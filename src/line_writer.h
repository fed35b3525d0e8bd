#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "platform.h"

/// Where the workers' finished lines go. Lines are written whole, each with
/// its line feed, in the order they were finished, by one writer at a time:
/// a worker that finishes a line while nobody is writing becomes the writer
/// and writes every line then waiting in a single write. No line waits for a
/// thread to be woken, and a write never holds only part of a line.
class LineWriter {
 public:
  explicit LineWriter(platform::File& output) : output_(output) {}

  /// Queues `line` (without line end) and, unless another thread is writing,
  /// writes everything queued. Waits while too much is queued, so a slow
  /// destination holds the workers back instead of filling memory. Returns
  /// false, dropping the line, once a write has failed.
  bool submit(std::string_view line);

  /// The first failed write's error, once every submit has returned.
  std::optional<Error> failure() const { return failure_; }

  /// Lines written so far, once every submit has returned.
  std::size_t written() const { return written_; }

 private:
  void checksumWriter(std::unique_lock<std::mutex>& lock);

  static constexpr std::size_t kMaxQueued = 1 << 20;

  platform::File& output_;
  std::mutex mutex_;
  std::condition_variable drained_;
  std::string queued_;
  std::size_t queuedLines_ = 0;
  std::size_t written_ = 0;
  bool writing_ = false;
  std::optional<Error> failure_;
};

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "error.h"
#include "platform.h"

/// Where the workers' finished lines go. Lines are written whole, each with
/// its line feed, in the order they were finished, by one writer thread.
/// Lines are gathered into batches: one write per batch rather than per line,
/// which matters when files are small and each write is a system call. A
/// batch goes out once it is big enough or its first line has waited a
/// moment, so lines still appear promptly while long files are hashed.
class LineWriter {
 public:
  /// Starts the writer thread. Should no thread be had, the workers write
  /// full batches themselves and finish() writes the rest.
  explicit LineWriter(platform::File& output);
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  /// Queues `count` whole lines, each ending with its line feed. Waits
  /// while too much is queued, so a slow destination holds the workers back
  /// instead of filling memory. Returns false, dropping the lines, once a
  /// write has failed.
  bool submit(std::string_view lines, std::size_t count);

  /// Writes whatever is still queued and stops the writer. Call once every
  /// submit has returned; failure() and written() are final afterwards.
  void finish();

  /// The first failed write's error.
  std::optional<Error> failure() const { return failure_; }

  /// Lines written so far.
  std::size_t written() const { return written_; }

 private:
  using Clock = std::chrono::steady_clock;
  void checksumWriter();
  void writeQueued(std::unique_lock<std::mutex>& lock);

  static constexpr std::size_t kBatch = 64 << 10;
  static constexpr std::size_t kMaxQueued = 1 << 20;
  static constexpr auto kMaxDelay = std::chrono::milliseconds(50);

  platform::File& output_;
  std::mutex mutex_;
  std::condition_variable wake_;     // the writer: lines to write, or the end
  std::condition_variable drained_;  // the workers: room in the queue
  std::string queued_;
  std::string spare_;  // the other buffer, empty, while queued_ fills
  std::size_t queuedLines_ = 0;
  Clock::time_point oldest_;  // when the first line now queued arrived
  std::size_t written_ = 0;
  bool writing_ = false;
  bool writerIdle_ = false;  // the writer sleeps until told of a line
  bool finishing_ = false;
  std::optional<Error> failure_;
  std::thread writer_;
};

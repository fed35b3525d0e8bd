#pragma once

// Reading a file ahead on a helper thread while the caller hashes it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "common/byte_buffer.h"
#include "common/error.h"
#include "os/platform.h"

/// Reads the rest of an open file on a helper thread, a few chunks ahead of
/// the caller, so that reading overlaps hashing; the caller wakes the helper
/// once per half ring, and neither side polls.
class ReadAhead {
 public:
  /// The chunk the run reads ahead in: a wake-up per half ring (1 MiB).
  static constexpr std::size_t kChunk = 256 << 10;

  /// Starts the helper on `file`, which must outlive this object; an error
  /// when no thread could be started (the caller then reads for itself).
  static Result<std::unique_ptr<ReadAhead>> start(platform::File& file, std::size_t chunkSize);
  /// Stops the helper, whether or not the caller read to the end: once its
  /// read in progress, if any, returns.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  /// The next chunk, valid until the following call; empty at the end of the
  /// file; the OS's reason when a read failed.
  Result<std::span<const std::byte>> next();
  /// How long next() has waited for the helper's reads, all told.
  std::chrono::steady_clock::duration waited() const { return waited_; }

 private:
  static constexpr std::size_t kDepth = 8;

  ReadAhead(platform::File& file, std::size_t chunkSize);
  void fill();

  platform::File& file_;
  const std::size_t chunkSize_;
  ByteBuffer ring_;
  std::thread helper_;

  // Guarded by mutex_. A side that sleeps says so, so that the other side
  // signals only when someone is waiting.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t lengths_[kDepth] = {};
  std::optional<Error> error_;
  std::size_t filled_ = 0;    // chunks published by the helper
  std::size_t consumed_ = 0;  // chunks handed back by the caller
  bool helperWaiting_ = false;
  bool callerWaiting_ = false;
  bool holding_ = false;  // the caller holds chunk consumed_
  bool stopping_ = false;  // the caller is done, read to the end or not
  std::chrono::steady_clock::duration waited_{};  // the caller's alone
};

// The read-ahead helper: a ring of chunks the helper fills and the caller
// hands back.

#include "os/read_ahead.h"

#include <system_error>

ReadAhead::ReadAhead(platform::File& file, std::size_t chunkSize)
    : file_(file), chunkSize_(chunkSize), ring_(kDepth * chunkSize) {}

Result<std::unique_ptr<ReadAhead>> ReadAhead::start(platform::File& file, std::size_t chunkSize) {
  std::unique_ptr<ReadAhead> reader(new ReadAhead(file, chunkSize));
  try {
    reader->helper_ = std::thread(&ReadAhead::fill, reader.get());
  } catch (const std::system_error& e) {
    return Error{e.what()};
  }
  return reader;
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (helper_.joinable()) helper_.join();
}

void ReadAhead::fill() {
  for (std::size_t n = 0;; ++n) {
    {
      // With the ring full, sleep until the caller has handed back half of it.
      std::unique_lock lock(mutex_);
      if (n - consumed_ == kDepth && !stopping_) {
        helperWaiting_ = true;
        changed_.wait(lock, [&] { return !helperWaiting_ || stopping_; });
        helperWaiting_ = false;
      }
      if (stopping_) return;
    }
    const std::size_t slot = n % kDepth;
    auto length = file_.read(ring_.span().subspan(slot * chunkSize_, chunkSize_));
    const bool last = length.failed() || *length == 0;  // a failed read or end of file
    {
      std::lock_guard lock(mutex_);
      lengths_[slot] = length.ok() ? *length : 0;
      if (length.failed()) error_ = std::move(length).error();
      filled_ = n + 1;
      if (callerWaiting_) changed_.notify_all();
    }
    if (last) return;
  }
}

Result<std::span<const std::byte>> ReadAhead::next() {
  std::unique_lock lock(mutex_);
  if (holding_) ++consumed_;  // hand the previous slot back
  // A helper waiting on a full ring is woken once half of it is handed back.
  if (helperWaiting_ && filled_ - consumed_ <= kDepth / 2) {
    helperWaiting_ = false;
    changed_.notify_all();
  }
  if (filled_ == consumed_) {
    const auto since = std::chrono::steady_clock::now();
    callerWaiting_ = true;
    changed_.wait(lock, [&] { return filled_ > consumed_; });
    callerWaiting_ = false;
    waited_ += std::chrono::steady_clock::now() - since;
  }
  const std::size_t slot = consumed_ % kDepth;
  holding_ = lengths_[slot] != 0;
  if (!holding_ && error_) return *error_;
  return std::span<const std::byte>(ring_.span()).subspan(slot * chunkSize_, lengths_[slot]);
}

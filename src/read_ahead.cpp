#include "read_ahead.h"

#include <memory>
#include <system_error>

ReadAhead::ReadAhead(platform::File& file, std::size_t chunkSize)
    : file_(file), chunkSize_(chunkSize), ring_(kDepth * chunkSize) {}

Result<std::unique_ptr<ReadAhead>> ReadAhead::start(platform::File& file, std::size_t chunkSize) {
  std::unique_ptr<ReadAhead> reader(new ReadAhead(file, chunkSize));
  try {
    reader->helper_ = std::thread(&ReadAhead::fill, reader.get());
  } catch (const std::system_error& e) {
    return {nullptr, Error{e.what()}};
  }
  return {std::move(reader), {}};
}

ReadAhead::~ReadAhead() {
  // The helper stops by itself at the end of the file or on an error; the
  // caller always reads that far, so this only waits for it to return.
  if (helper_.joinable()) helper_.join();
}

void ReadAhead::fill() {
  for (std::size_t n = 0;; ++n) {
    // With the ring full, sleep until the caller has emptied half of it: one
    // wake-up per half ring rather than a ping-pong on every chunk.
    if (n - consumed_.load(std::memory_order_acquire) == kDepth) {
      for (std::size_t done = consumed_.load(std::memory_order_acquire);
           n - done > kDepth / 2; done = consumed_.load(std::memory_order_acquire))
        consumed_.wait(done, std::memory_order_acquire);
    }

    const std::size_t slot = n % kDepth;
    auto [length, err] = file_.read(std::span(ring_).subspan(slot * chunkSize_, chunkSize_));
    lengths_[slot] = err ? 0 : length;
    if (err) error_ = std::move(err);
    filled_.store(n + 1, std::memory_order_release);
    filled_.notify_one();
    if (lengths_[slot] == 0) return;  // end of file or a failed read: nothing more to read
  }
}

Result<std::span<const std::byte>> ReadAhead::next() {
  std::size_t n = consumed_.load(std::memory_order_relaxed);
  if (holding_) {
    consumed_.store(++n, std::memory_order_release);  // hand the previous slot back
    if (n % (kDepth / 2) == 0) consumed_.notify_one();  // the helper waits for half a ring
  }
  for (std::size_t ready = filled_.load(std::memory_order_acquire); ready == n;
       ready = filled_.load(std::memory_order_acquire))
    filled_.wait(ready, std::memory_order_acquire);

  const std::size_t slot = n % kDepth;
  holding_ = lengths_[slot] != 0;
  if (!holding_ && error_) return {{}, error_};
  return {std::span<const std::byte>(ring_).subspan(slot * chunkSize_, lengths_[slot]), {}};
}

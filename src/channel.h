#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

/// A hand-off of result lines with no capacity: a sender waits until the
/// receiver has taken its line. Many senders, one receiver.
class LineChannel {
 public:
  /// Hands `line` to the receiver and waits until it is taken. Returns false,
  /// dropping the line, once the channel is closed.
  bool send(std::string line) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || !slot_; });
    if (closed_) return false;
    slot_ = std::move(line);
    const std::uint64_t ticket = ++sent_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return closed_ || taken_ >= ticket; });
    return taken_ >= ticket;
  }

  /// The next line, or nothing once the channel is closed.
  std::optional<std::string> receive() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || slot_; });
    if (!slot_) return std::nullopt;
    std::optional<std::string> line = std::move(slot_);
    slot_.reset();
    ++taken_;
    changed_.notify_all();
    return line;
  }

  /// Wakes every waiter; later sends fail and receive returns nothing.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> slot_;
  std::uint64_t sent_ = 0;
  std::uint64_t taken_ = 0;
  bool closed_ = false;
};

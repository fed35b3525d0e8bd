#pragma once

// Whole result lines gathered to move on together, and the one rule for
// when they are due to: a worker's outbox and the writer's queue both use it.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

/// Whole lines, each with its line feed, gathered to move on in one piece:
/// due once `most` bytes are in or the first has waited `wait`.
class GatheredLines {
 public:
  using Clock = std::chrono::steady_clock;

  GatheredLines(std::size_t most, Clock::duration wait) : most_(most), wait_(wait) {}

  /// Adds `count` whole lines; the first added to an empty gathering starts its clock.
  void add(std::string_view lines, std::size_t count) {
    if (text_.empty()) first_ = Clock::now();
    text_ += lines;
    count_ += count;
  }
  bool empty() const { return count_ == 0; }
  std::size_t count() const { return count_; }
  std::size_t bytes() const { return text_.size(); }
  std::string_view text() const { return text_; }
  /// True once `most` bytes are in.
  bool full() const { return text_.size() >= most_; }
  /// When the first line's wait is up (meaningless while empty).
  Clock::time_point deadline() const { return first_ + wait_; }
  /// True when the lines should move on now.
  bool due() const { return !empty() && (full() || Clock::now() >= deadline()); }
  /// Hands the lines to `into` (which must be empty) and is left empty; the
  /// two buffers swap, so neither is grown anew for every gathering.
  void moveTo(GatheredLines& into) {
    std::swap(text_, into.text_);
    into.count_ = std::exchange(count_, 0);
    into.first_ = first_;
  }
  /// Takes all of `other`'s lines after these, leaving it empty; the
  /// earlier first line's clock counts.
  void takeFrom(GatheredLines& other) {
    if (other.empty()) return;
    if (empty() || other.first_ < first_) first_ = other.first_;
    text_ += other.text_;
    count_ += other.count_;
    other.clear();
  }
  /// Drops the lines.
  void clear() {
    text_.clear();
    count_ = 0;
  }

 private:
  std::size_t most_;
  Clock::duration wait_;
  std::string text_;
  std::size_t count_ = 0;
  Clock::time_point first_;
};

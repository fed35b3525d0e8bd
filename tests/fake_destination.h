#pragma once

// A fake of the line writer's destination, for the tests of the writer and
// of the loops that feed it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "run/line_writer.h"

/// A destination that records every write, can be held shut (a write then
/// waits until it is opened), and can fail from its Nth write on.
class FakeDestination {
 public:
  LineWriter::Write writer() {
    return [this](std::string_view batch) -> std::optional<Error> {
      std::unique_lock lock(mutex_);
      ++inWrite_;
      ++started_;
      overlapped_ = overlapped_ || inWrite_ > 1;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
      --inWrite_;
      if (failFrom_ && writes_.size() + 1 >= *failFrom_) return Error{"disk full"};
      writes_.emplace_back(batch);
      changed_.notify_all();
      return std::nullopt;
    };
  }
  void hold() { set([&] { open_ = false; }); }
  void release() { set([&] { open_ = true; }); }
  void failFrom(std::size_t n) { set([&] { failFrom_ = n; }); }
  /// Waits until a write is under way (held), or fails the test after 10 s.
  void awaitWriting() { await([&] { return inWrite_ > 0; }); }
  /// Waits until `n` writes are done, or fails the test after 10 s.
  void awaitWrites(std::size_t n) { await([&] { return writes_.size() >= n; }); }
  /// Waits until `n` lines are written, or fails the test after 10 s.
  void awaitLines(std::size_t n) {
    await([&] {
      std::size_t lines = 0;
      for (const std::string& w : writes_)
        lines += static_cast<std::size_t>(std::count(w.begin(), w.end(), '\n'));
      return lines >= n;
    });
  }
  std::vector<std::string> writes() {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  /// Everything written, split into lines (each without its line feed); a
  /// piece not ended by a line feed is kept as a line of its own.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::string all;
    for (const std::string& w : writes()) all += w;
    for (std::size_t start = 0; start < all.size();) {
      const std::size_t end = all.find('\n', start);
      if (end == std::string::npos) {
        out.push_back(all.substr(start));  // a cut line: kept, and unequal to any
        break;
      }
      out.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }
  /// Lines written so far.
  std::size_t lineCount() {
    std::size_t n = 0;
    for (const std::string& w : writes()) n += static_cast<std::size_t>(std::count(w.begin(), w.end(), '\n'));
    return n;
  }
  /// lines(), sorted.
  std::vector<std::string> sortedLines() {
    std::vector<std::string> out = lines();
    std::sort(out.begin(), out.end());
    return out;
  }
  bool overlapped() {
    std::lock_guard lock(mutex_);
    return overlapped_;
  }
  /// Writes begun, held or not.
  std::size_t started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  template <class F>
  void set(F f) {
    std::lock_guard lock(mutex_);
    f();
    changed_.notify_all();
  }
  template <class P>
  void await(P done) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(10), done));
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int inWrite_ = 0;
  bool overlapped_ = false;
  std::size_t started_ = 0;
  std::optional<std::size_t> failFrom_;
  std::vector<std::string> writes_;
};


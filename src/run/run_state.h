#pragma once

// One run's control: whether it stops early and why, and how far it has got.

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "common/error.h"

/// Why a run stops before its words are done, and how far it has got. The
/// run owns it and hands it to its workers (which stop on it and count into
/// it), its writer (which records a failed write in it) and its status line
/// (which reads the counts).
class RunState {
 public:
  /// What has stopped the run, if anything; the first reason stays.
  enum class Stop { none, interrupted, writeFailed };

  /// The counts of one worker (or one device's thread): written by it
  /// alone, so without a read-modify-write, and read by anyone.
  class Tally {
   public:
    explicit Tally(const RunState& run) : run_(run) {}
    /// True once the run stops: no file is started, and one being read is
    /// given up between two chunks.
    bool stopping() const { return run_.stopping(); }
    /// Counts `bytes` more hashed.
    void hashed(std::uint64_t bytes) { add(bytes_, bytes); }
    /// Bytes this tally has counted, for its own thread.
    std::uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
    /// Takes back `bytes` counted for a file that starts over, so that no
    /// byte counts twice.
    void forget(std::uint64_t bytes) {
      bytes_.store(bytes_.load(std::memory_order_relaxed) - bytes, std::memory_order_relaxed);
    }
    /// Counts a file's line, which says the file failed or not.
    void line(bool failed) {
      add(lines_, 1);
      if (failed) failed_.store(true, std::memory_order_relaxed);
    }

   private:
    friend class RunState;
    static void add(std::atomic<std::uint64_t>& to, std::uint64_t n) {
      to.store(to.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
    const RunState& run_;
    std::atomic<std::uint64_t> lines_{0};
    std::atomic<std::uint64_t> bytes_{0};
    std::atomic<bool> failed_{false};
  };

  /// How far the run has got, over every tally.
  struct Counts {
    std::uint64_t lines = 0;  ///< files whose line was handed on
    std::uint64_t bytes = 0;  ///< bytes hashed
    bool failed = false;      ///< a line says a file failed
  };

  RunState() = default;
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;

  /// A new tally for one thread; it lives as long as the run.
  Tally& tally() {
    std::lock_guard lock(mutex_);
    return tallies_.emplace_back(*this);
  }
  Counts counts() const {
    std::lock_guard lock(mutex_);  // tallies are made under it
    Counts sum;
    for (const Tally& t : tallies_) {
      sum.lines += t.lines_.load(std::memory_order_relaxed);
      sum.bytes += t.bytes_.load(std::memory_order_relaxed);
      sum.failed = sum.failed || t.failed_.load(std::memory_order_relaxed);
    }
    return sum;
  }

  /// True once the run stops, for whatever reason.
  bool stopping() const { return stop_.load(std::memory_order_relaxed) != Stop::none; }
  Stop stop() const { return stop_.load(); }
  /// The user or the system asked the process to stop.
  void interrupt() { stopFor(Stop::interrupted); }
  /// A write of lines failed for the OS's `reason`; the run ends on it.
  void writeFailed(Error reason) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::move(reason);
    stopFor(Stop::writeFailed);
  }
  /// The failed write's reason, if a write failed.
  std::optional<Error> writeFailure() const {
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  void stopFor(Stop why) {
    Stop none = Stop::none;
    stop_.compare_exchange_strong(none, why);
  }

  mutable std::mutex mutex_;
  std::deque<Tally> tallies_;  // a deque: tallies never move
  std::optional<Error> failure_;
  std::atomic<Stop> stop_{Stop::none};
};

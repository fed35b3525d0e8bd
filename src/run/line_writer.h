#pragma once

// The single writer of result lines, and the outboxes in which each worker
// gathers its finished lines on their way to it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "common/error.h"
#include "run/gathered_lines.h"
#include "run/run_state.h"

/// Writes the workers' finished lines, whole, from one thread, in batches of
/// up to 64 KiB; a line is out within about 50 ms of being finished. One
/// write at a time: the writer's, or after an interrupt the interrupt's. A
/// failed write stops the run, recorded in its RunState.
class LineWriter {
 public:
  /// Writes all of a batch of whole lines to the destination, or says why not.
  using Write = std::function<std::optional<Error>(std::string_view)>;

  /// One worker's finished lines on their way to the writer: sent on 8 KiB at
  /// a time, and taken by the writer too once due or on an interrupt.
  class Outbox {
   public:
    explicit Outbox(LineWriter& writer) : writer_(writer) {}
    /// Adds one whole line, ending with its line feed. The first line added
    /// to an empty outbox tells the writer when to come for it.
    void add(std::string_view line);
    /// True when the lines gathered fill a piece worth sending now.
    bool full();
    /// Sends what has gathered to the writer's queue, waiting while too much
    /// is queued. False, keeping the lines, once the writer takes no more (a
    /// write failed, or the run is interrupted).
    bool send();

   private:
    friend class LineWriter;
    /// Lines emptied out: by a send, or by the writer collecting them.
    void cleared();

    LineWriter& writer_;
    std::mutex mutex_;  // this worker's own, and the writer's now and then
    GatheredLines lines_{8 << 10, kMaxDelay};
    // When the writer comes for the lines (their first one's deadline), or
    // never while empty. Written under mutex_, read by the writer without it.
    std::atomic<GatheredLines::Clock::rep> due_{kNever};
  };

  /// Starts the writer thread, which records a failed write in `run`; or
  /// says why no thread could be had.
  static Result<std::unique_ptr<LineWriter>> start(Write write, RunState& run);
  /// Writes what is still queued (see finish) and stops the writer thread.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  /// A new, empty outbox for one worker; it lives as long as the writer.
  Outbox& outbox();

  /// Writes whatever is still queued and stops the writer. Call once every
  /// worker's last send has returned; written() is final afterwards.
  void finish();

  /// For a run that must end now: takes no more lines and writes, from this
  /// thread, every line queued or in an outbox, after any write in progress.
  void interrupt();

  /// Lines written; final once finish() has returned.
  std::size_t written() const { return written_; }

  /// When the writer next has lines due to move on, queued or in an
  /// outbox (the clock's maximum when none wait).
  GatheredLines::Clock::time_point due();

 private:
  LineWriter(Write write, RunState& run) : write_(std::move(write)), run_(run) {}
  /// Queues an outbox's lines, keeping their due time, waiting while too much
  /// is queued; false, taking none, once a write failed or the run is interrupted.
  bool submit(GatheredLines& lines);
  void checksumWriter();
  /// The next moment the writer has something to do: the queue's batch or an
  /// outbox's lines due (kNever when nothing waits).
  GatheredLines::Clock::rep nextDue() const;
  /// An outbox has lines due at `due`: wakes the writer if it sleeps past it.
  void wakeBy(GatheredLines::Clock::rep due);
  /// Moves what the outboxes hold into the queue; unless `all`, passing over
  /// an outbox whose worker is sending it.
  void collectOutboxes(std::unique_lock<std::mutex>& lock, bool all);
  /// Writes the queued lines as one batch; the caller holds `lock`, which is
  /// let go during the write.
  void writeQueued(std::unique_lock<std::mutex>& lock);

  // A batch of lines goes out in one write once it holds 64 KiB or its
  // first line has waited 50 ms; so do an outbox's lines, into the queue.
  static constexpr std::size_t kBatch = 64 << 10;
  static constexpr auto kMaxDelay = std::chrono::milliseconds(50);
  static constexpr std::size_t kMaxQueued = 1 << 20;
  static constexpr GatheredLines::Clock::rep kNever =
      GatheredLines::Clock::time_point::max().time_since_epoch().count();

  Write write_;
  RunState& run_;
  std::mutex mutex_;
  std::condition_variable wake_;     // the writer: lines to write, or the end
  std::condition_variable drained_;  // the workers: room in the queue
  std::deque<Outbox> outboxes_;      // a deque: outboxes never move
  GatheredLines queued_{kBatch, kMaxDelay};
  GatheredLines writing_{kBatch, kMaxDelay};  // the batch being written, else empty
  std::size_t written_ = 0;
  bool busy_ = false;  // a write is in progress
  // Until when the writer sleeps (kNever: until woken); read by workers
  // without the lock, to wake it only when it would sleep past their lines.
  std::atomic<GatheredLines::Clock::rep> sleepsUntil_{kNever};
  bool finishing_ = false;
  bool interrupted_ = false;
  bool failed_ = false;  // a write failed: the run stops, and no line is taken
  std::thread writer_;
};

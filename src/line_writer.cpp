#include "line_writer.h"

#include <system_error>
#include <utility>

LineWriter::LineWriter(platform::File& output) : output_(output) {
  try {
    writer_ = std::thread(&LineWriter::checksumWriter, this);
  } catch (const std::system_error&) {
    // No writer thread: submit writes full batches and finish the rest.
  }
}

LineWriter::~LineWriter() { finish(); }

bool LineWriter::submit(std::string_view lines, std::size_t count) {
  std::unique_lock lock(mutex_);
  drained_.wait(lock, [&] { return failure_ || queued_.size() < kMaxQueued; });
  if (failure_) return false;
  const std::size_t before = queued_.size();
  if (before == 0) oldest_ = Clock::now();
  queued_ += lines;
  queuedLines_ += count;
  // Waking the writer costs a system call on each side, so it hears of a
  // batch once at most: when it is full, or, when the writer sleeps with
  // nothing queued, when its first line starts the clock. Otherwise the
  // writer, busy writing or waiting for its batch's time, sees the lines
  // when it looks.
  const bool full = before < kBatch && queued_.size() >= kBatch;
  if (writer_.joinable()) {
    if ((before == 0 && writerIdle_) || full) wake_.notify_one();
  } else if (queued_.size() >= kBatch && !writing_) {
    writeQueued(lock);
  }
  return !failure_;
}

void LineWriter::finish() {
  std::unique_lock lock(mutex_);
  if (finishing_) return;
  finishing_ = true;
  if (writer_.joinable()) {
    wake_.notify_one();
    lock.unlock();
    writer_.join();
    return;
  }
  drained_.wait(lock, [&] { return !writing_; });
  while (!queued_.empty() && !failure_) writeQueued(lock);
}

void LineWriter::checksumWriter() {
  std::unique_lock lock(mutex_);
  while (!failure_) {
    if (queued_.empty()) {
      if (finishing_) return;
      writerIdle_ = true;
      wake_.wait(lock, [&] { return !queued_.empty() || finishing_; });
      writerIdle_ = false;
      continue;
    }
    // A small batch waits a moment for company; a full one, or the last, goes at once.
    wake_.wait_until(lock, oldest_ + kMaxDelay,
                     [&] { return queued_.size() >= kBatch || finishing_; });
    writeQueued(lock);
  }
}

void LineWriter::writeQueued(std::unique_lock<std::mutex>& lock) {
  writing_ = true;
  // Two buffers take turns, so that the queue is not grown anew, page by
  // page, for every batch.
  std::string batch;
  batch.swap(spare_);
  batch.swap(queued_);
  const std::size_t lines = std::exchange(queuedLines_, 0);
  lock.unlock();
  std::optional<Error> err = output_.write(batch);
  batch.clear();
  lock.lock();
  spare_.swap(batch);
  writing_ = false;
  if (err)
    failure_ = std::move(err);
  else
    written_ += lines;
  drained_.notify_all();
}

// The single writer of result lines: batches, the writer thread, the
// outboxes and the interrupt that writes what they hold.

#include "line_writer.h"

#include <system_error>
#include <utility>
#include <vector>

void LineWriter::Outbox::add(std::string_view line) {
  // The lock is this worker's own; only an interrupt ever waits for it.
  std::lock_guard lock(mutex_);
  lines_ += line;
  ++count_;
}

bool LineWriter::Outbox::send() {
  std::lock_guard lock(mutex_);
  if (count_ == 0) return true;
  if (!writer_.submit(lines_, count_)) return false;
  lines_.clear();
  count_ = 0;
  return true;
}

LineWriter::LineWriter(Write write) : write_(std::move(write)) {
  try {
    writer_ = std::thread(&LineWriter::checksumWriter, this);
  } catch (const std::system_error&) {
    // No writer thread: submit writes full batches and finish the rest.
  }
}

LineWriter::~LineWriter() { finish(); }

LineWriter::Outbox& LineWriter::outbox() {
  std::lock_guard lock(mutex_);
  return outboxes_.emplace_back(*this);
}

bool LineWriter::submit(std::string_view lines, std::size_t count) {
  std::unique_lock lock(mutex_);
  drained_.wait(lock, [&] { return failure_ || interrupted_ || queued_.size() < kMaxQueued; });
  if (failure_ || interrupted_) return false;
  const std::size_t before = queued_.size();
  queue(lines, count);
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

void LineWriter::queue(std::string_view lines, std::size_t count) {
  if (queued_.empty()) oldest_ = Clock::now();
  queued_ += lines;
  queuedLines_ += count;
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

void LineWriter::interrupt() {
  std::unique_lock lock(mutex_);
  interrupted_ = true;
  wake_.notify_one();
  drained_.notify_all();  // a worker waiting for room gives up, keeping its lines
  std::vector<Outbox*> boxes;
  for (Outbox& box : outboxes_) boxes.push_back(&box);
  lock.unlock();
  // A worker sending holds its outbox's lock, then this one's: the same
  // order here. Lines a worker is sending are in its outbox or queued.
  for (Outbox* box : boxes) {
    std::lock_guard boxLock(box->mutex_);
    lock.lock();
    queue(box->lines_, std::exchange(box->count_, 0));
    lock.unlock();
    box->lines_.clear();
  }
  lock.lock();
  // A write in progress ends first, so that lines stay whole and in order.
  drained_.wait(lock, [&] { return !writing_; });
  while (!queued_.empty() && !failure_) writeQueued(lock);
}

void LineWriter::checksumWriter() {
  std::unique_lock lock(mutex_);
  // Once interrupted, what is queued is the interrupt's to write.
  while (!failure_ && !interrupted_) {
    if (queued_.empty()) {
      if (finishing_) return;
      writerIdle_ = true;
      wake_.wait(lock, [&] { return !queued_.empty() || finishing_ || interrupted_; });
      writerIdle_ = false;
      continue;
    }
    // A small batch waits a moment for company; a full one, or the last, goes at once.
    wake_.wait_until(lock, oldest_ + kMaxDelay,
                     [&] { return queued_.size() >= kBatch || finishing_ || interrupted_; });
    if (!interrupted_) writeQueued(lock);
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
  std::optional<Error> err = write_(batch);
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

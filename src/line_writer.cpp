// The single writer of result lines: batches, the writer thread, the
// outboxes and the interrupt that writes what they hold.

#include "line_writer.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

void LineWriter::Outbox::add(std::string_view line) {
  std::lock_guard lock(mutex_);
  lines_.add(line, 1);
  ++added_;
}

bool LineWriter::Outbox::due() {
  std::lock_guard lock(mutex_);
  return lines_.full();
}

bool LineWriter::Outbox::send() {
  std::lock_guard lock(mutex_);
  if (lines_.empty()) return true;
  if (!writer_.submit(lines_.text(), lines_.count())) return false;
  lines_.clear();
  return true;
}

Result<std::unique_ptr<LineWriter>> LineWriter::start(Write write) {
  std::unique_ptr<LineWriter> writer(new LineWriter(std::move(write)));
  try {
    writer->writer_ = std::thread(&LineWriter::checksumWriter, writer.get());
  } catch (const std::system_error& e) {
    return {nullptr, Error{std::string("start thread: ") + e.what()}};
  }
  return {std::move(writer), {}};
}

LineWriter::~LineWriter() { finish(); }

LineWriter::Outbox& LineWriter::outbox() {
  std::lock_guard lock(mutex_);
  return outboxes_.emplace_back(*this);
}

bool LineWriter::submit(std::string_view lines, std::size_t count) {
  std::unique_lock lock(mutex_);
  drained_.wait(lock, [&] { return failure_ || interrupted_ || queued_.bytes() < kMaxQueued; });
  if (failure_ || interrupted_) return false;
  const bool wasFull = queued_.full();
  queued_.add(lines, count);
  // Waking the writer costs a system call on each side, so it hears of a
  // batch only when it is full; otherwise it sees the lines when it looks.
  if (!wasFull && queued_.full()) wake_.notify_one();
  return true;
}

void LineWriter::finish() {
  std::unique_lock lock(mutex_);
  if (finishing_) return;
  finishing_ = true;
  wake_.notify_one();
  lock.unlock();
  if (writer_.joinable()) writer_.join();
}

std::size_t LineWriter::added() {
  // After finish no outbox is created, so the list is read without the
  // writer's lock (which comes after an outbox's in the lock order).
  std::size_t total = 0;
  for (Outbox& box : outboxes_) {
    std::lock_guard boxLock(box.mutex_);
    total += box.added_;
  }
  return total;
}

void LineWriter::interrupt() {
  std::unique_lock lock(mutex_);
  interrupted_ = true;
  wake_.notify_one();
  drained_.notify_all();  // a worker waiting for room gives up, keeping its lines
  collectOutboxes(lock, true);
  // A write in progress ends first, so that lines stay whole and in order.
  drained_.wait(lock, [&] { return !busy_; });
  while (!queued_.empty() && !failure_) writeQueued(lock);
}

void LineWriter::checksumWriter() {
  std::unique_lock lock(mutex_);
  // Once interrupted, what is queued is the interrupt's to write.
  while (!failure_ && !interrupted_) {
    const auto look = GatheredLines::Clock::now() + kCollect;
    const auto until = queued_.empty() ? look : std::min(look, queued_.deadline());
    wake_.wait_until(lock, until, [&] { return queued_.full() || finishing_ || interrupted_; });
    if (interrupted_) return;
    collectOutboxes(lock, finishing_);  // at the end no worker is sending
    if (queued_.empty()) {
      if (finishing_) return;
    } else if (queued_.due() || finishing_) {
      writeQueued(lock);
    }
  }
}

void LineWriter::collectOutboxes(std::unique_lock<std::mutex>& lock, bool all) {
  std::vector<Outbox*> boxes;
  for (Outbox& box : outboxes_) boxes.push_back(&box);
  lock.unlock();
  // A worker sending holds its outbox's lock, then this one's: the same
  // order here. Lines a worker is sending are in its outbox or queued. The
  // writer passes over an outbox being sent (its worker may be waiting for
  // the room only the writer can make); an interrupt, which has made every
  // sender give up, waits for each.
  for (Outbox* box : boxes) {
    std::unique_lock boxLock(box->mutex_, std::defer_lock);
    if (all)
      boxLock.lock();
    else if (!boxLock.try_lock())
      continue;
    if (box->lines_.empty()) continue;
    lock.lock();
    queued_.takeFrom(box->lines_);
    lock.unlock();
  }
  lock.lock();
}

void LineWriter::writeQueued(std::unique_lock<std::mutex>& lock) {
  busy_ = true;
  queued_.moveTo(writing_);
  lock.unlock();
  std::optional<Error> err = write_(writing_.text());
  lock.lock();
  if (err)
    failure_ = std::move(err);
  else
    written_ += writing_.count();
  writing_.clear();
  busy_ = false;
  drained_.notify_all();
}

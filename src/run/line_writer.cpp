// The single writer of result lines: batches, the writer thread, the
// outboxes and the interrupt that writes what they hold.

#include "run/line_writer.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

void LineWriter::Outbox::add(std::string_view line) {
  std::lock_guard lock(mutex_);
  const bool first = lines_.empty();
  lines_.add(line, 1);
  if (first) {
    const auto due = lines_.deadline().time_since_epoch().count();
    due_.store(due);
    writer_.wakeBy(due);
  }
}

void LineWriter::Outbox::cleared() { due_.store(kNever); }

bool LineWriter::Outbox::full() {
  std::lock_guard lock(mutex_);
  return lines_.full();
}

bool LineWriter::Outbox::send() {
  std::lock_guard lock(mutex_);
  if (lines_.empty()) return true;
  if (!writer_.submit(lines_)) return false;
  cleared();
  return true;
}

Result<std::unique_ptr<LineWriter>> LineWriter::start(Write write, RunState& run) {
  std::unique_ptr<LineWriter> writer(new LineWriter(std::move(write), run));
  try {
    writer->writer_ = std::thread(&LineWriter::checksumWriter, writer.get());
  } catch (const std::system_error& e) {
    return Error{std::string("start thread: ") + e.what()};
  }
  return writer;
}

LineWriter::~LineWriter() { finish(); }

LineWriter::Outbox& LineWriter::outbox() {
  std::lock_guard lock(mutex_);
  return outboxes_.emplace_back(*this);
}

bool LineWriter::submit(GatheredLines& lines) {
  std::unique_lock lock(mutex_);
  drained_.wait(lock, [&] { return failed_ || interrupted_ || queued_.bytes() < kMaxQueued; });
  if (failed_ || interrupted_) return false;
  const bool wasFull = queued_.full();
  queued_.takeFrom(lines);  // the lines keep the due time they had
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

void LineWriter::interrupt() {
  std::unique_lock lock(mutex_);
  interrupted_ = true;
  wake_.notify_one();
  drained_.notify_all();  // a worker waiting for room gives up, keeping its lines
  collectOutboxes(lock, true);
  // A write in progress ends first, so that lines stay whole and in order.
  drained_.wait(lock, [&] { return !busy_; });
  while (!queued_.empty() && !failed_) writeQueued(lock);
}

GatheredLines::Clock::time_point LineWriter::due() {
  std::lock_guard lock(mutex_);
  return GatheredLines::Clock::time_point(GatheredLines::Clock::duration(nextDue()));
}

GatheredLines::Clock::rep LineWriter::nextDue() const {
  auto next = queued_.empty() ? kNever : queued_.deadline().time_since_epoch().count();
  for (const Outbox& box : outboxes_) next = std::min(next, box.due_.load());
  return next;
}

void LineWriter::wakeBy(GatheredLines::Clock::rep due) {
  // Both sides store, then load the other's value (sequentially consistent):
  // either the writer's look at the outboxes before it sleeps sees these
  // lines, or this sees when it sleeps until and wakes it under its lock.
  if (sleepsUntil_.load() <= due) return;
  std::lock_guard lock(mutex_);
  wake_.notify_one();
}

void LineWriter::checksumWriter() {
  using Clock = GatheredLines::Clock;
  std::unique_lock lock(mutex_);
  // Once interrupted, what is queued is the interrupt's to write.
  while (!failed_ && !interrupted_) {
    auto until = nextDue();
    sleepsUntil_.store(until);
    until = nextDue();  // lines an outbox got just before the store above
    auto woken = [&] { return queued_.full() || finishing_ || interrupted_ || nextDue() < until; };
    if (until == kNever)
      wake_.wait(lock, woken);
    else
      wake_.wait_until(lock, Clock::time_point(Clock::duration(until)), woken);
    sleepsUntil_.store(0);  // awake: nobody need wake it
    if (interrupted_) return;
    collectOutboxes(lock, finishing_);  // at the end no worker is sending
    // Collecting let go of the lock: an interrupt may have come and be
    // writing now, and its lines are no longer this thread's to write.
    if (interrupted_) return;
    if (queued_.empty()) {
      if (finishing_) return;
    } else if (queued_.due() || finishing_) {
      writeQueued(lock);
    }
  }
}

void LineWriter::collectOutboxes(std::unique_lock<std::mutex>& lock, bool all) {
  const auto now = GatheredLines::Clock::now().time_since_epoch().count();
  std::vector<Outbox*> boxes;
  for (Outbox& box : outboxes_) {
    // An interrupt or the end takes everything; otherwise only lines due.
    if (all || interrupted_ || box.due_.load() <= now) boxes.push_back(&box);
  }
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
    box->cleared();
    lock.unlock();
  }
  lock.lock();
}

void LineWriter::writeQueued(std::unique_lock<std::mutex>& lock) {
  if (busy_ || !writing_.empty()) internalFault("a second write of lines began during one");
  busy_ = true;
  queued_.moveTo(writing_);
  lock.unlock();
  std::optional<Error> err = write_(writing_.text());
  lock.lock();
  if (err) {
    failed_ = true;
    run_.writeFailed(std::move(*err));
  } else {
    written_ += writing_.count();
  }
  writing_.clear();
  busy_ = false;
  drained_.notify_all();
}

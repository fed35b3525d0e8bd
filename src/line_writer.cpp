#include "line_writer.h"

#include <utility>

bool LineWriter::submit(std::string_view line) {
  std::unique_lock lock(mutex_);
  drained_.wait(lock, [&] { return failure_ || queued_.size() < kMaxQueued; });
  if (failure_) return false;
  queued_ += line;
  queued_ += '\n';
  ++queuedLines_;
  if (!writing_) checksumWriter(lock);  // nobody is writing: this thread does
  return !failure_;
}

void LineWriter::checksumWriter(std::unique_lock<std::mutex>& lock) {
  writing_ = true;
  std::string batch;
  // Lines queued while this thread writes are picked up by the next round;
  // the role is given up only with the lock held and nothing queued, so no
  // line is ever left behind.
  while (!queued_.empty() && !failure_) {
    batch.swap(queued_);
    const std::size_t lines = std::exchange(queuedLines_, 0);
    drained_.notify_all();
    lock.unlock();
    std::optional<Error> err = output_.write(batch);
    batch.clear();
    lock.lock();
    if (err) {
      failure_ = std::move(err);
      drained_.notify_all();
    } else {
      written_ += lines;
    }
  }
  writing_ = false;
}

// The devices' schedules and the queues of words that wait for their threads.

#include "run/seeking_devices.h"

#include <algorithm>
#include <system_error>
#include <utility>

SeekingDevices::SeekingDevices(StorageOf storageOf, InMemory inMemory, Claims& claims,
                               DeviceThread thread, std::size_t threads, std::size_t ahead,
                               std::chrono::milliseconds awaitEarlier)
    : storageOf_(std::move(storageOf)),
      inMemory_(std::move(inMemory)),
      claims_(claims),
      thread_(std::move(thread)),
      threads_(threads),
      ahead_(std::max<std::size_t>(ahead, 1)),
      awaitEarlier_(awaitEarlier) {}

std::optional<Claims::Claim> SeekingDevices::claim() {
  std::optional<Claims::Claim> claim = claims_.claim();
  if (claim && noting_.load(std::memory_order_relaxed)) {
    std::lock_guard lock(mutex_);
    onItsWay_.insert(claim->index);
  }
  return claim;
}

void SeekingDevices::settled(std::size_t index) {
  if (!noting_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mutex_);
  arrived(index);
}

void SeekingDevices::arrived(std::size_t index) {
  if (onItsWay_.erase(index) == 0 || holding_ == 0) return;
  for (auto& [id, device] : devices_) device->changed.notify_one();
}

bool SeekingDevices::hasThread(std::uint64_t id, Device& device) {
  if (device.thread.joinable()) return true;
  if (started_ >= threads_) return false;
  try {
    device.thread = std::thread([this, id] {
      thread_(*this, id);
      std::lock_guard lock(mutex_);
      --running_;
      news_.notify_all();
    });
  } catch (const std::system_error&) {
    return false;
  }
  ++started_;
  ++running_;
  noting_.store(true, std::memory_order_relaxed);
  return true;
}

bool SeekingDevices::readsHere(const platform::File& file) const {
  if (!anyReleased_.load(std::memory_order_relaxed)) return false;
  const std::optional<platform::Storage> storage = storageOf_(file);
  if (!storage) return false;
  std::lock_guard lock(mutex_);
  const auto it = devices_.find(storage->id);
  return it != devices_.end() && it->second->released;
}

SeekingDevices::Route SeekingDevices::route(std::size_t index, const platform::File& file) {
  const std::optional<platform::Storage> storage = storageOf_(file);
  std::unique_lock lock(mutex_);
  if (!storage) {
    arrived(index);
    return {};
  }
  auto [it, created] = devices_.try_emplace(storage->id);
  if (created) {
    // The first guess: one at a time where the device says it has a head;
    // where it says nothing, one at a time only if the file is known not to
    // be in memory (Windows routes warm files too, and a seek shows soon
    // enough in reads side by side).
    using Label = platform::Storage::Label;
    const bool serialFirst = storage->label == Label::seeks ||
                             (storage->label == Label::unknown && platform::tellsWhatMemoryHolds());
    it->second = std::make_unique<Device>(serialFirst);
  }
  Device& device = *it->second;
  std::optional<platform::FileId> id;  // what the word's file is, once it is to wait
  for (;;) {
    if (stopped_) return {true, nullptr};  // the run stops: the word takes no line
    // Once the pool's workers are done no new thread is started: what is
    // left is read by whoever holds it.
    if (device.released || finishing_ || !device.medium.serial() ||
        !hasThread(storage->id, device)) {
      arrived(index);
      return {false, device.released || !device.medium.open() ? nullptr : &device.medium};
    }
    if (device.waiting.size() >= ahead_) {
      room_.wait(lock);
      continue;
    }
    if (id) break;
    // The device's thread opens the word again, and reads it only if it is
    // still this file. Asked without the lock (on a share each question is
    // a request to its server), then the device is looked at anew; a file
    // that cannot say which it is stays here.
    lock.unlock();
    id = file.id();
    lock.lock();
    if (!id) {
      arrived(index);
      return {false, nullptr};
    }
  }
  device.waiting.emplace(index, *id);
  arrived(index);
  device.changed.notify_one();
  return {true, nullptr};
}

bool SeekingDevices::earlierOnItsWay(const Device& device) const {
  const auto after = device.last ? onItsWay_.upper_bound(*device.last) : onItsWay_.begin();
  return after != onItsWay_.end() && *after < device.waiting.begin()->first;
}

std::optional<Claims::Opened> SeekingDevices::next(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  Device& device = *devices_.at(id);  // made before its thread, never dropped after
  const auto over = [&] { return stopped_ || device.released; };
  device.changed.wait(lock, [&] { return !device.waiting.empty() || finishing_ || over(); });
  if (device.waiting.empty() || over()) return std::nullopt;
  // Two workers hand their words over in whatever order they get to it: a
  // word before this one may still come here, and reading it after this one
  // would cost the disk a seek there and back.
  ++holding_;
  device.changed.wait_for(lock, awaitEarlier_, [&] {
    return over() || finishing_ || device.waiting.size() >= ahead_ || !earlierOnItsWay(device);
  });
  --holding_;
  if (over()) return std::nullopt;
  const auto [index, file] = *device.waiting.begin();
  if (device.waiting.size() == ahead_) room_.notify_all();
  device.waiting.erase(device.waiting.begin());
  device.last = index;
  return Claims::Opened{index, file};
}

bool SeekingDevices::readAlone(std::uint64_t id, const Medium::Alone& reads) {
  std::lock_guard lock(mutex_);
  Device& device = *devices_.at(id);
  if (device.released) return true;
  if (!device.medium.readAlone(reads)) return false;
  // Parallel for good: what waits goes back to the workers.
  device.released = true;
  anyReleased_.store(true, std::memory_order_relaxed);
  std::vector<Claims::Opened> words;
  for (const auto& [index, file] : device.waiting) words.push_back({index, file});
  claims_.giveBack(words);
  ++givenBack_;
  device.waiting.clear();
  room_.notify_all();
  news_.notify_all();
  return true;
}

void SeekingDevices::giveBack(const Claims::Opened& word) {
  std::lock_guard lock(mutex_);
  claims_.giveBack({word});
  ++givenBack_;
  news_.notify_all();
}

void SeekingDevices::giveUp() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  for (auto& [id, device] : devices_) device->changed.notify_one();
  room_.notify_all();
}

void SeekingDevices::finish(const std::function<void()>& help) {
  std::vector<std::thread*> threads;
  {
    std::unique_lock lock(mutex_);
    finishing_ = true;  // from here no thread is started
    for (auto& [id, device] : devices_) {
      device->changed.notify_one();
      threads.push_back(&device->thread);
    }
    // The pool's workers are gone: words a device gives back from now on
    // would be left to its own thread alone, one core of the machine's. A
    // worker returns at once once the run stops, so it is run once for each
    // time words are given back, not while some wait.
    for (std::size_t helped = 0;;) {
      if (help && helped < givenBack_ && !stopped_) {
        helped = givenBack_;
        lock.unlock();
        help();
        lock.lock();
        continue;
      }
      if (running_ == 0) break;
      news_.wait(lock);
    }
  }
  for (std::thread* thread : threads)
    if (thread->joinable()) thread->join();
}

// The devices' schedules and the queues of words that wait for their threads.

#include "run/seeking_devices.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace {
// Set on a device's thread: where it claims words as a worker, it never
// waits for room on a device, whose thread may be waiting in turn, or be it.
thread_local bool onDeviceThread = false;
}  // namespace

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

std::optional<Claims::Claim> SeekingDevices::claimOnTrial(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::vector<Claims::Opened>& words = devices_.at(id)->tryHere;
  if (words.empty()) return std::nullopt;
  const Claims::Opened word = words.front();
  words.erase(words.begin());
  onItsWay_.insert(word.index);
  return Claims::Claim{word.index, claims_.word(word.index), word.id};
}

void SeekingDevices::settled(std::size_t index) {
  if (!noting_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mutex_);
  arrived(index);
  trialWordDone(index);
}

void SeekingDevices::ended(std::size_t index) {
  if (!noting_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mutex_);
  arrived(index);
  trialWordDone(index);
  if (readAhead_ == 0) return;
  for (auto& [id, device] : devices_) {
    if (device->ahead.erase(index) > 0) --readAhead_;
  }
}

bool SeekingDevices::readsAhead(std::uint64_t id, const Claims::Opened& word, std::uint64_t size) {
  std::lock_guard lock(mutex_);
  Device& device = *devices_.at(id);
  std::uint64_t bytes = size;  // with the files read ahead not yet ended, a few at most
  for (const auto& [index, each] : device.ahead) bytes += each;
  if (!device.medium.readsAhead() || bytes > kAheadBytes) return false;
  device.ahead.emplace(word.index, size);
  ++readAhead_;
  handBack({word});
  return true;
}

bool SeekingDevices::moreReadAhead() const {
  std::lock_guard lock(mutex_);
  return std::any_of(devices_.begin(), devices_.end(), [](const auto& entry) {
    const Device& device = *entry.second;
    return device.medium.readsAhead() && device.hasWords();
  });
}

void SeekingDevices::trialWordDone(std::size_t index) {
  if (onTrial_ == 0) return;
  for (auto& [id, device] : devices_)
    if (device->trial.erase(index) > 0 && device->trial.empty()) trialWordsDone(*device);
}

void SeekingDevices::trialWordsDone(Device& device) {
  --onTrial_;
  if (!device.medium.endTrial(!device.waiting.empty())) tryNext(device);
  device.changed.notify_all();
}

void SeekingDevices::tryNext(Device& device) {
  // Spread over what waits: three small files in order looked like a gain
  // on a disk with a head, and the whole pool then sought between them.
  const std::vector<Claims::Opened> words = device.waiting.takeSpread(Medium::kTrialFiles);
  for (const Claims::Opened& word : words) device.trial.insert(word.index);
  if (words.empty()) return;
  ++onTrial_;
  if (!device.triesItself) return handBack(words);
  device.tryHere.insert(device.tryHere.end(), words.begin(), words.end());
  device.changed.notify_all();
  room_.notify_all();  // workers waiting for its room go on: on trial it takes them all
}

void SeekingDevices::handBack(const std::vector<Claims::Opened>& words) {
  claims_.giveBack(words);
  room_.notify_all();
  news_.notify_all();
  for (auto& [id, device] : devices_) device->changed.notify_all();  // those gone parallel claim too
}

bool SeekingDevices::readSide(Medium& medium, const Medium::Read& read) {
  bool trialEnds = false;
  const bool serial = medium.readSide(read, &trialEnds);
  if (trialEnds) {
    std::lock_guard lock(mutex_);
    for (auto& [id, device] : devices_)
      if (&device->medium == &medium && !device->trial.empty()) {
        device->trial.clear();
        --onTrial_;
        device->changed.notify_all();
      }
  }
  return serial;
}

void SeekingDevices::arrived(std::size_t index) {
  if (onItsWay_.erase(index) == 0 || holding_ == 0) return;
  for (auto& [id, device] : devices_) device->changed.notify_one();
}

bool SeekingDevices::readsUnasked(const platform::Storage& storage, const Device& device) {
  // A device with a thread was serial once: now parallel, it turned so on its reads.
  return !device.medium.serial() && (device.thread.joinable() || !storage.memoryTold);
}

bool SeekingDevices::hasThread(std::uint64_t id, Device& device) {
  if (device.thread.joinable()) return true;
  if (started_ >= threads_) return false;
  try {
    device.thread = std::thread([this, id] {
      onDeviceThread = true;
      thread_(*this, id);
    });
  } catch (const std::system_error&) {
    return false;
  }
  ++started_;
  noting_.store(true, std::memory_order_relaxed);
  return true;
}

std::optional<Medium*> SeekingDevices::readsHere(std::size_t index,
                                                 const platform::File& file) const {
  if (!unasked_.load(std::memory_order_relaxed)) return std::nullopt;
  const std::optional<platform::Storage> storage = storageOf_(file, claims_.word(index));
  if (!storage) return std::nullopt;
  std::lock_guard lock(mutex_);
  const auto it = devices_.find(storage->id);
  if (it == devices_.end() || !readsUnasked(*storage, *it->second)) return std::nullopt;
  Medium& medium = it->second->medium;
  return medium.timed() ? &medium : nullptr;
}

SeekingDevices::Route SeekingDevices::route(std::size_t index, const platform::File& file) {
  const std::optional<platform::Storage> storage = storageOf_(file, claims_.word(index));
  std::unique_lock lock(mutex_);
  if (!storage) {
    arrived(index);
    return {};
  }
  auto [it, created] = devices_.try_emplace(storage->id);
  if (created) {
    // The first guess: one at a time where the device says it has a head;
    // where it says nothing, one at a time only if the file is known not to
    // be in memory (Windows and overlayfs route warm files too, and a seek
    // shows soon enough in reads side by side).
    using Label = platform::Storage::Label;
    const bool serialFirst = storage->label == Label::seeks ||
                             (storage->label == Label::unknown && storage->memoryTold);
    it->second = std::make_unique<Device>(serialFirst, ahead_);
  }
  Device& device = *it->second;
  std::optional<platform::FileId> id;  // what the word's file is, once it is to wait
  for (;;) {
    if (stopped_) return {true, nullptr};  // the run stops: the word takes no line
    // Once the pool's workers are done no new thread is started: what is
    // left is read by whoever holds it.
    // A word given back on trial is read here side by side, timed.
    const bool onTrial = device.medium.schedule() == Medium::Schedule::trying;
    const bool tried = onTrial && device.trial.count(index) > 0;
    // So is a word its thread reads ahead, behind its reads.
    if (finishing_ || !device.medium.serial() || tried || device.ahead.count(index) > 0 ||
        !hasThread(storage->id, device)) {
      arrived(index);
      if (readsUnasked(*storage, device)) unasked_.store(true, std::memory_order_relaxed);
      const Route here{false, device.medium.timed() ? &device.medium : nullptr};
      lock.unlock();
      // A file on trial is read whole: its start is asked for at once, so
      // that a disk with a head reaches it with one seek, not one more for
      // each read-ahead window (200 KiB files: 24 ms a trial against 48),
      // and a cloud disk's requests for it go out together.
      if (tried) file.willNeedStart(kTrialStart);
      return here;
    }
    // A device on trial takes no word until its words on trial are done
    // with: the workers that would wait for its room are the ones to read them.
    if (device.waiting.full() && !onTrial && !onDeviceThread) {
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
  device.waiting.add({index, *id});
  arrived(index);
  device.changed.notify_one();
  return {true, nullptr};
}

std::optional<Claims::Opened> SeekingDevices::next(std::uint64_t id,
                                                   const std::function<bool()>& meanwhile,
                                                   const std::function<bool()>& tries) {
  std::unique_lock lock(mutex_);
  Device& device = *devices_.at(id);  // made before its thread, never dropped after
  device.holds = false;
  device.triesItself = static_cast<bool>(tries);
  if (device.waiting.empty()) news_.notify_all();  // perhaps the last thing workers wait for
  const auto over = [&] { return stopped_; };
  for (;;) {
    if (over()) return std::nullopt;
    // Turned parallel by reads side by side since its thread last looked.
    if (!device.medium.serial()) giveBackWaiting(device, device.waiting.size());
    const bool trying = device.medium.schedule() == Medium::Schedule::trying;
    const std::function<bool()>* work =
        meanwhile && !device.medium.serial() && !claims_.exhausted() ? &meanwhile
        : tries && !device.tryHere.empty() ? &tries
                                           : nullptr;
    if (work) {
      if (work == &tries) device.medium.batchStarts();
      ++working_;
      lock.unlock();
      const bool goesOn = (*work)();
      lock.lock();
      --working_;
      news_.notify_all();  // perhaps the last thing workers wait for
      if (!goesOn) return std::nullopt;
      continue;
    }
    if (!device.waiting.empty() && !trying) break;
    if (finishing_ && device.waiting.empty() && device.tryHere.empty()) return std::nullopt;
    device.changed.wait(lock);
  }
  // Two workers hand their words over in whatever order they get to it: a
  // word before this one may still come here, and reading it after this one
  // would cost the disk a seek there and back.
  ++holding_;
  device.changed.wait_for(lock, awaitEarlier_, [&] {
    return over() || finishing_ || device.waiting.full() ||
           !device.waiting.earlierOnItsWay(onItsWay_);
  });
  --holding_;
  if (over()) return std::nullopt;
  if (device.waiting.full()) room_.notify_all();
  device.holds = true;
  return device.waiting.take();
}

bool SeekingDevices::readAlone(std::uint64_t id, const Medium::Alone& reads,
                               const Claims::Opened* startsOver) {
  std::lock_guard lock(mutex_);
  Device& device = *devices_.at(id);
  const std::optional<Medium::Schedule> turned = device.medium.readAlone(reads);
  if (turned == Medium::Schedule::trying) {
    // None waiting, none to try: the trial ends at once.
    tryNext(device);
    if (device.trial.empty()) (void)device.medium.endTrial(false);
  }
  if (device.medium.serial()) return false;
  // Parallel, turned so here or since the thread last told (a trial that
  // passed while it read a large file): what waits goes back to the
  // workers, after the word read here, if it starts over.
  unasked_.store(true, std::memory_order_relaxed);
  std::vector<Claims::Opened> words = device.waiting.takeFirst(device.waiting.size());
  if (startsOver) words.insert(words.begin(), *startsOver);
  if (!words.empty()) handBack(words);
  return true;
}

void SeekingDevices::giveBackWaiting(Device& device, std::size_t count) {
  if (count == 0) return;
  handBack(device.waiting.takeFirst(count));
}

bool SeekingDevices::devicesIdle() const {
  return working_ == 0 && std::all_of(devices_.begin(), devices_.end(),
                                      [](const auto& entry) { return !entry.second->hasWords(); });
}

void SeekingDevices::workerStarts() {
  std::lock_guard lock(mutex_);
  ++workers_;
}

bool SeekingDevices::moreWords() {
  std::unique_lock lock(mutex_);
  ++idle_;
  for (;;) {
    if (stopped_ || quiet_) break;
    if (!claims_.exhausted()) {
      --idle_;
      return true;
    }
    if (idle_ >= workers_ && devicesIdle()) {
      quiet_ = true;
      break;
    }
    news_.wait(lock);
  }
  news_.notify_all();
  return false;
}

void SeekingDevices::giveUp() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  for (auto& [id, device] : devices_) device->changed.notify_one();
  room_.notify_all();
  news_.notify_all();
}

void SeekingDevices::finish() {
  std::vector<std::thread*> threads;
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;  // from here no thread is started
    for (auto& [id, device] : devices_) {
      device->changed.notify_one();
      threads.push_back(&device->thread);
    }
  }
  for (std::thread* thread : threads)
    if (thread->joinable()) thread->join();
}

// The queues of files that wait for the seeking devices' threads.

#include "run/seeking_devices.h"

#include <system_error>
#include <utility>


bool SeekingDevices::take(std::uint64_t device, std::size_t index, const std::string& path,
                          platform::File& file) {
  std::lock_guard lock(mutex_);
  if (stopped_) {
    (void)file.close();  // the run stops: the file takes no line
    return true;
  }
  onItsWay_.erase(index);
  auto [it, created] = devices_.try_emplace(device);
  if (created) {
    noting_.store(true, std::memory_order_relaxed);
    it->second = std::make_unique<Device>();
    try {
      it->second->thread = std::thread(thread_, std::ref(*this), device);
    } catch (const std::system_error&) {
      devices_.erase(it);
      return false;
    }
  }
  Device& d = *it->second;
  d.files.emplace(index, Waiting{path, std::move(file)});
  ++waiting_;
  d.changed.notify_one();
  return true;
}

bool SeekingDevices::full() const {
  std::lock_guard lock(mutex_);
  return waiting_ >= ahead_ && !stopped_;
}

void SeekingDevices::waitForRoom() {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return waiting_ < ahead_ || stopped_; });
}

void SeekingDevices::finish() {
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;
    for (auto& [id, device] : devices_) device->changed.notify_one();
  }
  // Threads are only added by workers, which have all returned by now.
  for (auto& [id, device] : devices_)
    if (device->thread.joinable()) device->thread.join();
}

void SeekingDevices::giveUp() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  for (auto& [id, device] : devices_) device->changed.notify_one();
  room_.notify_all();
}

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
  if (onItsWay_.erase(index) == 0) return;
  for (auto& [id, device] : devices_) device->changed.notify_one();
}

bool SeekingDevices::earlierOnItsWay(const Device& device) const {
  const auto after = device.last ? onItsWay_.upper_bound(*device.last) : onItsWay_.begin();
  return after != onItsWay_.end() && *after < device.files.begin()->first;
}

std::optional<SeekingDevices::Waiting> SeekingDevices::next(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  Device& device = *devices_.at(id);  // made before its thread, never dropped after
  device.changed.wait(lock, [&] { return !device.files.empty() || finishing_ || stopped_; });
  if (device.files.empty() || stopped_) return std::nullopt;
  // Two workers hand their files over in whatever order they get to it: a
  // word before this one may still come here, and reading it after this one
  // would cost the disk a seek there and back.
  device.changed.wait_for(lock, awaitEarlier_, [&] {
    return stopped_ || finishing_ || waiting_ >= ahead_ || !earlierOnItsWay(device);
  });
  if (stopped_) return std::nullopt;
  auto first = device.files.begin();
  device.last = first->first;
  Waiting waiting = std::move(first->second);
  device.files.erase(first);
  if (waiting_-- == ahead_) room_.notify_all();
  return waiting;
}

// The status line of a long run: its text, and the thread that draws it.

#include "progress.h"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

std::string binarySize(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // 1023.96 KiB would print as "1024.0 KiB": that is already 1.0 MiB.
  while (value >= 1023.95 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

namespace {

std::string oneDecimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// "m:ss", or "h:mm:ss" from an hour on.
std::string duration(double seconds) {
  // Rounded by hand: the tool links no maths library, whose load would cost
  // every run's start.
  // At most a million hours: a rate near nothing must not overflow the cast.
  const auto total = static_cast<std::uint64_t>(std::clamp(seconds, 0.0, 3.6e9) + 0.5);
  char text[32];
  if (total < 3600)
    std::snprintf(text, sizeof text, "%u:%02u", static_cast<unsigned>(total / 60),
                  static_cast<unsigned>(total % 60));
  else
    std::snprintf(text, sizeof text, "%llu:%02u:%02u",
                  static_cast<unsigned long long>(total / 3600),
                  static_cast<unsigned>(total / 60 % 60), static_cast<unsigned>(total % 60));
  return text;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string line;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (!line.empty()) line += ", ";
    line += part;
  }
  return line;
}

}  // namespace

std::string percentDone(const Progress& p) {
  if (!p.totalBytes || *p.totalBytes == 0) return "";
  const double share = static_cast<double>(p.bytes) / static_cast<double>(*p.totalBytes);
  return oneDecimal(100 * std::min(1.0, share)).append("%");
}

std::string progressLine(const Progress& p, std::size_t width) {
  const std::string percent = percentDone(p);
  const bool sized = !percent.empty();
  std::string files = std::to_string(p.files);
  if (p.totalFiles) files.append("/").append(std::to_string(*p.totalFiles));
  files.append(" files");
  std::string bytes = binarySize(p.bytes);
  if (sized) bytes.append(" of ").append(binarySize(*p.totalBytes)).append(" (").append(percent).append(")");
  const double rate = p.seconds > 0 ? static_cast<double>(p.bytes) / p.seconds : 0;
  const std::string speed = rate > 0 ? binarySize(static_cast<std::uint64_t>(rate)).append("/s") : "";
  std::string left;
  if (sized && rate > 0 && p.bytes < *p.totalBytes)
    left = duration(static_cast<double>(*p.totalBytes - p.bytes) / rate).append(" left");
  // The widest form that fits, the least needed parts dropped first.
  const std::string forms[] = {
      joined({files, bytes, speed, left}),
      joined({files, bytes, speed}),
      joined({bytes, speed}),
      bytes,
      percent,
  };
  for (const std::string& form : forms)
    if (form.size() < width) return form;
  return "";
}

std::unique_ptr<ProgressDisplay> ProgressDisplay::start(
    std::unique_ptr<platform::StatusScreen> screen, Count count, Total total) {
  std::unique_ptr<ProgressDisplay> display(
      new ProgressDisplay(std::move(screen), std::move(count), std::move(total)));
  try {
    display->thread_ = std::thread(&ProgressDisplay::draw, display.get());
  } catch (const std::system_error&) {
    return nullptr;  // a run without its status line is still a run
  }
  return display;
}

ProgressDisplay::~ProgressDisplay() { stop(); }

void ProgressDisplay::aside(const std::function<void()>& write) {
  std::lock_guard lock(mutex_);
  erase();  // the thread draws it again at its next turn
  write();
}

void ProgressDisplay::stop() {
  std::unique_lock lock(mutex_);
  if (!stopped_) {
    stopped_ = true;
    erase();
    screen_->title({});
    wake_.notify_one();
  }
  lock.unlock();
  // The run's end and an interrupt's handler may both stop it: one joins.
  std::call_once(joined_, [&] {
    if (thread_.joinable()) thread_.join();
  });
}

void ProgressDisplay::draw() {
  std::unique_lock lock(mutex_);
  if (wake_.wait_until(lock, begun_ + kFirst, [&] { return stopped_; })) return;
  lock.unlock();
  const auto totals = total_();  // a query per file: not while output waits
  lock.lock();
  totals_ = totals;
  while (!stopped_) {
    show();
    wake_.wait_for(lock, kEvery, [&] { return stopped_; });
  }
}

void ProgressDisplay::erase() {
  if (shown_ == 0) return;
  std::string blank(shown_ + 2, ' ');
  blank.front() = blank.back() = '\r';
  screen_->write(blank);
  shown_ = 0;
}

void ProgressDisplay::show() {
  Progress p = count_();
  if (totals_) {
    p.totalFiles = totals_->first;
    p.totalBytes = totals_->second;
  }
  p.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun_).count();
  const std::string line = progressLine(p, screen_->width());
  // Spaces cover what is left of a longer line before it.
  std::string text("\r");
  text.append(line);
  if (shown_ > line.size()) text.append(shown_ - line.size(), ' ');
  screen_->write(text);
  shown_ = std::max(shown_, line.size());
  if (const std::string percent = percentDone(p); !percent.empty())
    screen_->title(percent + " - checksum");
}

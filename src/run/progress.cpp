// The status line of a long run: its text, and the thread that draws it.

#include "run/progress.h"

#include "common/error.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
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

namespace {

// One writer at a time at the screen, and a bounded wait for one who cannot
// wait long: std::timed_mutex would do, but ThreadSanitizer cannot see its
// timed lock, and reports every unlock after one as a fault.
class ScreenTurn {
 public:
  /// Waits for the screen, at most `limit` where one is given; true when
  /// this caller has it, until give().
  bool take(std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    std::unique_lock lock(mutex_);
    const auto free = [&] { return !busy_; };
    if (!limit)
      free_.wait(lock, free);
    else if (!free_.wait_for(lock, *limit, free))
      return false;
    busy_ = true;
    return true;
  }
  void give() {
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
    }
    free_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  bool busy_ = false;
};

/// The screen, held from construction while `taken`.
class HeldScreen {
 public:
  explicit HeldScreen(ScreenTurn& turn,
                      std::optional<std::chrono::milliseconds> limit = std::nullopt)
      : turn_(turn), taken_(turn.take(limit)) {}
  ~HeldScreen() {
    if (taken_) turn_.give();
  }
  HeldScreen(const HeldScreen&) = delete;
  HeldScreen& operator=(const HeldScreen&) = delete;
  bool taken() const { return taken_; }

 private:
  ScreenTurn& turn_;
  const bool taken_;
};

}  // namespace

// What the display and its drawing thread share: the thread holds it too, so
// that stop() never has to wait for the thread to end.
struct ProgressDisplay::Shared {
  Shared(std::unique_ptr<platform::StatusScreen> on, Count done,
         std::span<const std::string_view> over, SizeOf sizes)
      : screen(std::move(on)), count(std::move(done)), words(over), sizeOf(std::move(sizes)) {}

  void draw();  // the thread
  void size(std::chrono::steady_clock::time_point until);
  bool show();   // with the screen held; false once stopped
  void erase();  // with the screen held
  void mark(const Progress& p);  // the share on the title and the button, until unmark()
  // The window's own title back and the taskbar's mark gone, for good.
  void unmark() {
    std::lock_guard lock(marking);
    if (unmarked) return;
    unmarked = true;
    screen->title({});
    screen->taskbar(std::nullopt);
  }

  static constexpr auto kFirst = std::chrono::seconds(1);
  static constexpr auto kEvery = std::chrono::milliseconds(250);

  const std::unique_ptr<platform::StatusScreen> screen;
  const Count count;
  const std::span<const std::string_view> words;
  const SizeOf sizeOf;
  const std::chrono::steady_clock::time_point begun = std::chrono::steady_clock::now();

  // Guards stopped, and with it every call of count and look at words.
  std::mutex mutex;
  std::condition_variable wake;
  bool stopped = false;

  // Held while the screen is written: a console can block a write for as
  // long as a selection lasts, so no one waits for it for long but the
  // drawing thread and aside's writes to the same screen.
  ScreenTurn turn;
  std::atomic<std::size_t> shown{0};  // characters of the line on screen
  // The process is ending (eraseStatusLineNow): nothing is drawn again. A
  // draw checks it after raising `drawing`, and the ending waits while
  // `drawing` is up, so a line is either never drawn or drawn before the
  // erasure, never after it.
  std::atomic<bool> ended{false};
  std::atomic<bool> drawing{false};

  // Held while the title or the taskbar's mark changes. A selection holds
  // up no such change, so stop() waits for one under way, and the window
  // keeps no share once it returns, even while a line's write is stuck.
  std::mutex marking;
  bool unmarked = false;

  // The sizes found so far; the drawing thread's alone.
  std::size_t sized = 0;  // words asked
  std::pair<std::uint64_t, std::uint64_t> totals{0, 0};
};

std::atomic<ProgressDisplay::Shared*> ProgressDisplay::onScreen_{nullptr};

namespace {

// Covers `n` characters of a line with spaces between carriage returns.
// Composed on the stack: this may run in a signal handler, or with no
// memory left.
void writeBlank(platform::StatusScreen& screen, std::size_t n) {
  char blank[512];
  n = std::min(n + 2, sizeof blank);
  std::fill_n(blank, n, ' ');
  blank[0] = blank[n - 1] = '\r';
  screen.write(std::string_view(blank, n));
}

}  // namespace

std::unique_ptr<ProgressDisplay> ProgressDisplay::start(
    std::unique_ptr<platform::StatusScreen> screen, Count count,
    std::span<const std::string_view> words, SizeOf sizeOf) {
  auto shared =
      std::make_shared<Shared>(std::move(screen), std::move(count), words, std::move(sizeOf));
  try {
    std::thread(&Shared::draw, shared).detach();
  } catch (const std::system_error&) {
    return nullptr;  // a run without its status line is still a run
  }
  onScreen_.store(shared.get());
  setLastWords(eraseStatusLineNow);
  return std::unique_ptr<ProgressDisplay>(new ProgressDisplay(std::move(shared)));
}

ProgressDisplay::~ProgressDisplay() { stop(); }

void ProgressDisplay::aside(const std::function<void()>& write) {
  const HeldScreen held(shared_->turn);
  shared_->erase();  // the thread draws it again at its next turn
  write();
}

void ProgressDisplay::stop() {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopped) return;
    shared_->stopped = true;
  }
  shared_->wake.notify_all();
  Shared* mine = shared_.get();
  onScreen_.compare_exchange_strong(mine, nullptr);
  // A write under way that takes longer is stuck; the thread erases the line
  // once it returns.
  {
    const HeldScreen held(shared_->turn, Shared::kEvery);
    if (held.taken()) shared_->erase();
  }
  shared_->unmark();
}

void ProgressDisplay::Shared::draw() {
  {
    std::unique_lock lock(mutex);
    if (wake.wait_until(lock, begun + kFirst, [&] { return stopped; })) return;
  }
  for (;;) {
    const auto next = std::chrono::steady_clock::now() + kEvery;
    {
      const HeldScreen held(turn);
      if (!show()) break;
    }
    // The sizes take a query per file, and one can hang (a share gone
    // quiet): a slice of them after each line, which shows totals once all
    // are in.
    if (sized < words.size()) size(next);
    std::unique_lock lock(mutex);
    if (wake.wait_until(lock, next, [&] { return stopped; })) break;
  }
  const HeldScreen held(turn);
  erase();  // stop() has unmarked the window already
}

void ProgressDisplay::Shared::size(std::chrono::steady_clock::time_point until) {
  do {
    std::string path;
    {
      std::lock_guard lock(mutex);
      if (stopped) return;
      path = words[sized];
    }
    if (const auto bytes = sizeOf(path)) {
      ++totals.first;
      totals.second += *bytes;
    }
  } while (++sized < words.size() && std::chrono::steady_clock::now() < until);
}

bool ProgressDisplay::Shared::show() {
  Progress p;
  {
    std::lock_guard lock(mutex);
    if (stopped) return false;
    p = count();
  }
  // A job in the background leaves the terminal to the one in front.
  if (!screen->inForeground()) return true;
  if (sized == words.size()) {
    p.totalFiles = totals.first;
    // A FIFO's size says nothing of what it brings: what was hashed is
    // never more than the whole.
    p.totalBytes = std::max(totals.second, p.bytes);
  }
  p.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  const std::string line = progressLine(p, screen->width());
  // Spaces cover what is left of a longer line before it.
  const std::size_t before = shown.load();
  std::string text("\r");
  text.append(line);
  if (before > line.size()) text.append(before - line.size(), ' ');
  shown.store(std::max(before, line.size()));
  drawing.store(true);
  if (ended.load()) {
    drawing.store(false);
    return true;
  }
  screen->write(text);
  drawing.store(false);
  mark(p);
  return true;
}

void ProgressDisplay::Shared::mark(const Progress& p) {
  const std::string percent = percentDone(p);
  if (percent.empty()) return;
  std::lock_guard lock(marking);
  if (unmarked) return;
  screen->title(percent + " - checksum");
  const double share = static_cast<double>(p.bytes) / static_cast<double>(*p.totalBytes);
  screen->taskbar(TaskbarMark{static_cast<unsigned>(100 * std::min(1.0, share)), p.failed});
}

void ProgressDisplay::Shared::erase() {
  const std::size_t n = shown.load();
  if (n == 0 || !screen->inForeground()) return;
  writeBlank(*screen, n);
  shown.store(0);
}

void eraseStatusLineNow() {
  ProgressDisplay::Shared* const display = ProgressDisplay::onScreen_.exchange(nullptr);
  if (!display) return;
  // A draw under way ends first (a quarter of a second at most: a terminal
  // held by flow control would hold it for ever), so that no line it draws
  // outlives the erasure: the process ends as soon as this returns.
  display->ended.store(true);
  for (int waited = 0; waited < 250 && display->drawing.load(); ++waited) {
    const timespec ms{0, 1000000};
    nanosleep(&ms, nullptr);
  }
  const std::size_t n = display->shown.exchange(0);
  if (n > 0 && display->screen->inForeground()) writeBlank(*display->screen, n);
  // Past the marking lock, which a thread of this failing process may hold.
  display->screen->title({});
  display->screen->taskbar(std::nullopt);
}

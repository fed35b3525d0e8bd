// The status line's text (sizes as people read them, and the parts a
// terminal of each width gets) and its drawing thread, on a fake screen.

#include "run/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"

namespace {

TEST(Progress, BinarySizes) {
  const struct {
    std::uint64_t bytes;
    const char* text;
  } rows[] = {
      {0, "0 B"},           {1023, "1023 B"},           {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},    {1048524, "1023.9 KiB"},    {1048575, "1.0 MiB"},
      {3ull << 30, "3.0 GiB"}, {(5ull << 40) / 2, "2.5 TiB"}, {~0ull, "16.0 EiB"},
  };
  for (const auto& row : rows) EXPECT_EQ(binarySize(row.bytes), row.text) << row.bytes;
}

TEST(Progress, LineForEachWidth) {
  Progress sized;
  sized.files = 12;
  sized.totalFiles = 40;
  sized.bytes = 1288490189;  // 1.2 GiB
  sized.totalBytes = 3758096384;  // 3.5 GiB
  sized.seconds = 6;  // 204.8 MiB/s, 11.5 s left
  Progress early = sized;  // before the sizes are known
  early.totalFiles.reset();
  early.totalBytes.reset();
  Progress done = sized;  // a file that grew: never past 100 %, no time left
  done.bytes = 4000000000;
  Progress hour = sized;
  hour.seconds = 2000;  // 0.6 MiB/s: over an hour left
  Progress stalled = sized;  // a byte in an age: the time left is capped
  stalled.bytes = 1;
  stalled.seconds = 1e15;
  const struct {
    const char* when;
    const Progress& progress;
    std::size_t width;
    const char* line;
  } rows[] = {
      {"wide", sized, 80, "12/40 files, 1.2 GiB of 3.5 GiB (34.3%), 204.8 MiB/s, 0:11 left"},
      {"the time left would touch the last column", sized, 63,
       "12/40 files, 1.2 GiB of 3.5 GiB (34.3%), 204.8 MiB/s"},
      {"no room for the files", sized, 50, "1.2 GiB of 3.5 GiB (34.3%), 204.8 MiB/s"},
      {"no room for the rate", sized, 30, "1.2 GiB of 3.5 GiB (34.3%)"},
      {"the share alone", sized, 10, "34.3%"},
      {"too narrow for anything", sized, 5, ""},
      {"sizes not yet known", early, 80, "12 files, 1.2 GiB, 204.8 MiB/s"},
      {"sizes not yet known, narrow", early, 20, "1.2 GiB"},
      {"past its size", done, 80, "12/40 files, 3.7 GiB of 3.5 GiB (100.0%), 635.8 MiB/s"},
      {"over an hour left", hour, 80,
       "12/40 files, 1.2 GiB of 3.5 GiB (34.3%), 629.1 KiB/s, 1:03:53 left"},
      {"a rate near nothing", stalled, 80,
       "12/40 files, 1 B of 3.5 GiB (0.0%), 0 B/s, 1000000:00:00 left"},
  };
  for (const auto& row : rows) {
    const std::string line = progressLine(row.progress, row.width);
    EXPECT_EQ(line, row.line) << row.when;
    EXPECT_LT(line.size(), row.width) << row.when << ": a line that fills the width wraps";
  }
}

/// What a fake screen was asked, and the gates a test holds it at.
struct ScreenLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> writes;
  std::vector<std::string> titles;
  std::vector<std::optional<TaskbarMark>> marks;
  int foregroundAsked = 0;
  bool foreground = true;
  bool holdWrites = false;  // a write waits while set, as in a console with a selection
  bool writing = false;     // a write is held
  bool holdCount = false;   // the run's count waits while set
  bool counting = false;    // the count is held
  bool gone = false;        // the display let go of the screen

  /// Waits until `ready` holds.
  template <class Ready>
  void await(Ready ready) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return ready(); });
  }
  void set(bool& flag, bool value) {
    std::lock_guard lock(mutex);
    flag = value;
    changed.notify_all();
  }
  /// Whether the screen's row shows anything now, as a terminal would
  /// have it after every write: a carriage return goes back to its start.
  bool showsLine() {
    std::lock_guard lock(mutex);
    std::string row;
    std::size_t column = 0;
    for (const std::string& text : writes)
      for (char c : text) {
        if (c == '\r') {
          column = 0;
          continue;
        }
        if (column == row.size()) row += c;
        else row[column] = c;
        ++column;
      }
    return row.find_first_not_of(' ') != std::string::npos;
  }
};

class FakeScreen final : public platform::StatusScreen {
 public:
  explicit FakeScreen(std::shared_ptr<ScreenLog> log) : log_(std::move(log)) {}
  ~FakeScreen() override { log_->set(log_->gone, true); }
  std::size_t width() override { return 80; }
  void write(std::string_view text) override {
    std::unique_lock lock(log_->mutex);
    log_->writing = true;
    log_->changed.notify_all();
    log_->changed.wait(lock, [&] { return !log_->holdWrites; });
    log_->writing = false;
    log_->writes.emplace_back(text);
    log_->changed.notify_all();
  }
  void title(std::string_view text) override {
    std::lock_guard lock(log_->mutex);
    log_->titles.emplace_back(text);
  }
  void taskbar(std::optional<TaskbarMark> mark) override {
    std::lock_guard lock(log_->mutex);
    log_->marks.push_back(mark);
  }
  bool inForeground() override {
    std::lock_guard lock(log_->mutex);
    ++log_->foregroundAsked;
    log_->changed.notify_all();
    return log_->foreground;
  }
  bool showsStandardOutput() override { return false; }

 private:
  std::shared_ptr<ScreenLog> log_;
};

/// A display on a fake screen over `words`, whose sizes come from `sizeOf`;
/// `counted` tells how often the run's count was asked.
struct Displayed {
  std::shared_ptr<ScreenLog> log = std::make_shared<ScreenLog>();
  std::atomic<int> counted{0};
  std::atomic<bool> failed{false};  // what the run's count says of failures
  std::unique_ptr<ProgressDisplay> display;

  Displayed(std::span<const std::string_view> words, ProgressDisplay::SizeOf sizeOf) {
    display = ProgressDisplay::start(
        std::make_unique<FakeScreen>(log),
        [this] {
          ++counted;
          std::unique_lock lock(log->mutex);
          log->counting = true;
          log->changed.notify_all();
          log->changed.wait(lock, [&] { return !log->holdCount; });
          log->counting = false;
          Progress p;
          p.files = 1;
          p.bytes = 100;
          p.failed = failed;
          return p;
        },
        words, std::move(sizeOf));
  }
  /// Stops the display, failing where stop() does not return: it must not
  /// wait on the screen or a size.
  void stop() {
    auto stopped = std::async(std::launch::async, [this] { display->stop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::minutes(1)), std::future_status::ready)
        << "stop() waited for the drawing thread";
  }
  /// Lets go of the display and waits until its thread has let go of the screen.
  void end() {
    display.reset();
    log->await([&] { return log->gone; });
  }
};

TEST(ProgressDisplay, StopsWithoutWaitingForASizeUnderWay) {
  const std::string_view words[] = {"a", "slow", "c"};
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> asked;
  bool release = false;
  Displayed shown(words, [&](const std::string& path) -> std::optional<std::uint64_t> {
    std::unique_lock lock(mutex);
    asked.push_back(path);
    changed.notify_all();
    if (path == "slow") changed.wait(lock, [&] { return release; });  // a share that hangs
    return 10;
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return asked.size() == 2; });
  }
  shown.stop();
  const int counted = shown.counted;
  {
    std::lock_guard lock(mutex);
    release = true;
    changed.notify_all();
  }
  shown.end();
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "slow"})) << "a word asked after stop()";
  EXPECT_EQ(shown.counted, counted) << "the run's count asked after stop()";
}

TEST(ProgressDisplay, AScreenThatHoldsItsWritesHoldsUpNothing) {
  const std::string_view words[] = {"a"};
  Displayed shown(words, [](const std::string&) { return std::optional<std::uint64_t>(1000); });
  shown.log->set(shown.log->holdWrites, true);
  shown.log->await([&] { return shown.log->writing; });  // the first line, held
  shown.stop();
  const int counted = shown.counted;
  shown.log->set(shown.log->holdWrites, false);
  shown.end();
  EXPECT_EQ(shown.counted, counted);
  // The line went out once the screen took it, then its erasure.
  ASSERT_EQ(shown.log->writes.size(), 2u);
  EXPECT_EQ(shown.log->writes[0].rfind("\r1 files, 100 B, ", 0), 0u)  // before the sizes
      << shown.log->writes[0];
  std::string blank(shown.log->writes[0].size() + 1, ' ');  // the line's width, between returns
  blank.front() = blank.back() = '\r';
  EXPECT_EQ(shown.log->writes[1], blank);
  EXPECT_EQ(shown.log->titles.back(), "") << "the window's own title back";
}

TEST(ProgressDisplay, TheWindowHasItsTitleBackOnceStopReturns) {
  // The process may end as soon as stop() returns, with the drawing thread
  // still held in a screen write (a selection, or a console slow to answer
  // under emulation): the share must not stay in the window's title or on
  // its taskbar button after the run.
  const std::string_view words[] = {"a"};
  Displayed shown(words, [](const std::string&) { return std::optional<std::uint64_t>(1000); });
  shown.log->await([&] { return !shown.log->marks.empty(); });  // a share shown
  shown.log->set(shown.log->holdWrites, true);
  shown.log->await([&] { return shown.log->writing; });  // the next line, held
  shown.stop();
  {
    std::lock_guard lock(shown.log->mutex);
    EXPECT_EQ(shown.log->titles.back(), "") << "the share left in the title";
    EXPECT_EQ(shown.log->marks.back(), std::nullopt) << "the share left on the button";
  }
  // The held line goes out once the screen takes it, and marks nothing.
  shown.log->set(shown.log->holdWrites, false);
  shown.end();
  EXPECT_EQ(shown.log->titles.back(), "");
  EXPECT_EQ(shown.log->marks.back(), std::nullopt);
  EXPECT_FALSE(shown.log->showsLine());
}

TEST(ProgressDisplay, DrawsOnlyInTheForeground) {
  const std::string_view words[] = {"a"};
  Displayed shown(words, [](const std::string&) { return std::optional<std::uint64_t>(1000); });
  shown.log->set(shown.log->foreground, false);
  shown.log->await([&] { return shown.log->foregroundAsked >= 2 || !shown.log->writes.empty(); });
  EXPECT_TRUE(shown.log->writes.empty()) << "a job in the background drew";
  shown.log->set(shown.log->foreground, true);
  shown.log->await([&] { return !shown.log->writes.empty(); });
  // Sent to the background again: no erasure either, which would stop the job.
  shown.log->set(shown.log->foreground, false);
  shown.stop();
  shown.end();
  EXPECT_EQ(shown.log->writes.size(), 1u);
}

// A FIFO's size says nothing of what it brings: the bytes it brought are
// never shown as more than the whole.
TEST(ProgressDisplay, BytesNeverShowPastTheTotal) {
  const std::string_view words[] = {"fifo"};  // the count says 100 B hashed
  Displayed shown(words, [](const std::string&) { return std::optional<std::uint64_t>(2); });
  // Drawn until the total is in.
  const auto sized = [&] {
    for (const std::string& w : shown.log->writes)
      if (w.find(" of ") != std::string::npos) return true;
    return false;
  };
  shown.log->await(sized);
  shown.stop();
  shown.end();
  for (const std::string& w : shown.log->writes)
    if (w.find(" of ") != std::string::npos) {
      EXPECT_NE(w.find("1/1 files, 100 B of 100 B (100.0%)"), std::string::npos) << w;
    }
}

TEST(ProgressDisplay, MarksTheTaskbarRedOnceAFileFailedAndClearsIt) {
  const std::string_view words[] = {"a"};
  Displayed shown(words, [](const std::string&) { return std::optional<std::uint64_t>(1000); });
  const auto marked = [&](bool failed) {
    const auto& marks = shown.log->marks;
    return !marks.empty() && marks.back() && marks.back()->failed == failed;
  };
  shown.log->await([&] { return marked(false); });  // once the sizes are in
  EXPECT_EQ(shown.log->marks.back()->percent, 10u);
  shown.failed = true;
  shown.log->await([&] { return marked(true); });
  shown.stop();
  shown.end();
  EXPECT_EQ(shown.log->marks.back(), std::nullopt) << "the mark left on the button";
}

TEST(ProgressDisplay, LastWordsEraseTheLineAtOnce) {
  const std::string_view words[] = {"a"};
  Displayed shown(words, [](const std::string&) { return std::optional<std::uint64_t>(1000); });
  shown.log->await([&] { return !shown.log->writes.empty(); });
  // A fault while the drawing thread is busy (here in the run's count, with
  // every lock of the display held): the erasure takes none.
  shown.log->set(shown.log->holdCount, true);
  shown.log->await([&] { return shown.log->counting; });
  ASSERT_TRUE(shown.log->showsLine());
  sayLastWords();
  EXPECT_FALSE(shown.log->showsLine());
  EXPECT_EQ(shown.log->titles.back(), "");
  // The drawing thread goes on (the process ends a moment later, by the
  // signal or the abort): it draws no line after the erasure.
  const int counted = shown.counted;
  shown.log->set(shown.log->holdCount, false);
  shown.log->await([&] { return shown.counted > counted + 1; });
  EXPECT_FALSE(shown.log->showsLine()) << "a line drawn after the last words";
  shown.stop();
  shown.end();
  EXPECT_FALSE(shown.log->showsLine());
}

/// Standard error as the screen, where a death test sees what it shows.
class ErrorScreen final : public platform::StatusScreen {
 public:
  explicit ErrorScreen(std::atomic<bool>& drawn) : drawn_(drawn) {}
  std::size_t width() override { return 80; }
  void write(std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    drawn_.store(true);
    drawn_.notify_all();
  }
  void title(std::string_view) override {}
  void taskbar(std::optional<TaskbarMark>) override {}
  bool inForeground() override { return true; }
  bool showsStandardOutput() override { return false; }

 private:
  std::atomic<bool>& drawn_;
};

TEST(ProgressDisplayDeathTest, AFaultsMessageStartsOnAnErasedRow) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string_view words[] = {"a"};
  EXPECT_DEATH(
      {
        std::atomic<bool> drawn{false};
        auto display = ProgressDisplay::start(
            std::make_unique<ErrorScreen>(drawn), [] { return Progress{}; }, words,
            [](const std::string&) { return std::optional<std::uint64_t>(1000); });
        drawn.wait(false);
        internalFault("a fault");
      },
      "\r +\rpanic: internal: a fault\n");
}

}  // namespace

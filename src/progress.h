#pragma once

// The status line a long run shows on a terminal: what it says, and the
// thread that draws it and erases it before anything else is printed there.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "platform.h"

/// How far a run has got, as the status line shows it.
struct Progress {
  std::uint64_t files = 0;       ///< files whose line is out
  std::uint64_t bytes = 0;       ///< bytes hashed
  std::optional<std::uint64_t> totalFiles;  ///< once the sizes are known
  std::optional<std::uint64_t> totalBytes;
  double seconds = 0;            ///< since the run began
};

/// A size in binary units with one decimal ("512 B", "1.5 KiB", "3.0 GiB").
std::string binarySize(std::uint64_t bytes);

/// The share of the bytes hashed, as "34.3%" (never past 100), or empty
/// while the total is not known.
std::string percentDone(const Progress& progress);

/// The status line for `progress`, at most `width - 1` characters so that a
/// terminal never wraps it: files, bytes with a percentage, rate and time
/// left, dropping the least needed parts first where it is narrow.
std::string progressLine(const Progress& progress, std::size_t width);

/// Draws the status line on a terminal from a thread of its own, from a
/// second after it starts and four times a second at most; other output to
/// that terminal goes through aside().
class ProgressDisplay {
 public:
  /// What the run has done so far (files and bytes); called from the
  /// drawing thread.
  using Count = std::function<Progress()>;
  /// The sizes of the files to hash (files, bytes), worked out on the
  /// drawing thread once the line is first due, so that a short run never
  /// pays for them.
  using Total = std::function<std::pair<std::uint64_t, std::uint64_t>()>;

  /// Starts drawing on `screen`; null (nothing drawn) when no thread could
  /// be had.
  static std::unique_ptr<ProgressDisplay> start(std::unique_ptr<platform::StatusScreen> screen,
                                                Count count, Total total);
  /// Stops and erases the line.
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  /// Runs `write` with the line erased; the thread draws it again at its
  /// next turn.
  void aside(const std::function<void()>& write);
  /// Erases the line and draws no more; safe to call more than once, and
  /// from two threads at a time.
  void stop();

 private:
  ProgressDisplay(std::unique_ptr<platform::StatusScreen> screen, Count count, Total total)
      : screen_(std::move(screen)), count_(std::move(count)), total_(std::move(total)) {}
  void draw();   // the thread
  void erase();  // with mutex_ held
  void show();   // with mutex_ held

  static constexpr auto kFirst = std::chrono::seconds(1);
  static constexpr auto kEvery = std::chrono::milliseconds(250);

  std::unique_ptr<platform::StatusScreen> screen_;
  Count count_;
  Total total_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
  std::size_t shown_ = 0;  // characters of the line on screen
  std::optional<std::pair<std::uint64_t, std::uint64_t>> totals_;
  std::chrono::steady_clock::time_point begun_ = std::chrono::steady_clock::now();
  std::once_flag joined_;
  std::thread thread_;
};

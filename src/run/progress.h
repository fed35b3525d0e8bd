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

#include "os/platform.h"

/// How far a run has got, as the status line shows it.
struct Progress {
  std::uint64_t files = 0;       ///< files whose line is out
  std::uint64_t bytes = 0;       ///< bytes hashed
  std::optional<std::uint64_t> totalFiles;  ///< once the sizes are known
  std::optional<std::uint64_t> totalBytes;
  double seconds = 0;            ///< since the run began
  bool failed = false;           ///< a file has failed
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
/// that terminal goes through aside(). Neither a slow query of a file's size
/// nor a screen that blocks its writes ever holds up stop().
class ProgressDisplay {
 public:
  /// What the run has done so far (files and bytes); called from the
  /// drawing thread, never once stop() has returned.
  using Count = std::function<Progress()>;
  /// The size of the file at a path (nullopt: no file), asked of each word
  /// on the drawing thread between draws, so that a short run never pays
  /// for it.
  using SizeOf = std::function<std::optional<std::uint64_t>(const std::string&)>;

  /// Starts drawing on `screen` the run over `words`, which stay valid until
  /// stop() returns; null (nothing drawn) when no thread could be had.
  static std::unique_ptr<ProgressDisplay> start(std::unique_ptr<platform::StatusScreen> screen,
                                                Count count,
                                                std::span<const std::string_view> words,
                                                SizeOf sizeOf);
  /// Stops and erases the line.
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  /// Runs `write` with the line erased; the thread draws it again at its
  /// next turn.
  void aside(const std::function<void()>& write);
  /// Draws no more, erases the line and gives the window its own title and
  /// an unmarked taskbar button back; safe to call more than once, and from
  /// two threads. Waits a quarter of a second at most for a screen write
  /// under way (the drawing thread erases the line once that returns), but
  /// for the whole of a change of title or mark under way, which no
  /// selection holds up.
  void stop();

 private:
  struct Shared;
  explicit ProgressDisplay(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<Shared> shared_;  // with the drawing thread, which may outlive this
  // The display whose line is on screen, for eraseStatusLineNow.
  static std::atomic<Shared*> onScreen_;
  friend void eraseStatusLineNow();
};

/// Erases the status line on screen, if any, at once and without taking a
/// lock: for a process about to end by a fault or a reader gone away.
void eraseStatusLineNow();

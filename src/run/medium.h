#pragma once

// What the reads of one storage device show: whether its files not in memory
// are read one at a time, decided from how its reads went rather than from
// what the device says of itself.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

/// One device's schedule: its files read one at a time (serial) or side by
/// side with the rest (parallel). It starts from a first guess and changes
/// on what the reads show, twice at most, so that it never swings to and fro:
/// - read one at a time, a device whose files come quicker than a head
///   could reach them (data from memory, a fast disk that says it rotates),
///   or that delivers faster than one stream hashes while reaching its files
///   quicker than a seek, goes parallel, where the lanes and every core take
///   its data; a disk that streams fast but seeks to each file stays serial;
/// - read side by side, a device that spends a seek's time on each read
///   (a disk with a head, moving between the files) goes serial.
/// Thread-safe: the device's thread and the workers report to it.
class Medium {
 public:
  using Clock = std::chrono::steady_clock;

  /// Reads side by side that cost a device this long each, or more, show a
  /// head moving between them: flash and memory answer in well under this,
  /// a seek on any disk with a head takes several times as long.
  static constexpr auto kSeek = std::chrono::microseconds(1000);
  /// A file read alone within this, on average, came from memory or flash:
  /// a disk's head, even on the next track, takes longer to reach it.
  static constexpr auto kQuick = std::chrono::microseconds(100);
  /// Reads that decide: this many files read alone, or this many reads side by side.
  static constexpr std::size_t kFilesToJudge = 8;
  static constexpr std::size_t kReadsToJudge = 8;
  /// Bytes read alone that decide on their own, however few the files.
  static constexpr std::uint64_t kBytesToJudge = 4 << 20;
  /// Changes of schedule a device may make in one run.
  static constexpr int kChanges = 2;

  /// `serialFirst`: the first guess, from what the device says of itself.
  explicit Medium(bool serialFirst) : serial_(serialFirst) {}

  /// Whether the device's files not in memory go one at a time.
  bool serial() const {
    std::lock_guard lock(mutex_);
    return serial_;
  }
  /// Whether the schedule can still change: reports are worth making.
  bool open() const {
    std::lock_guard lock(mutex_);
    return changes_ < kChanges;
  }

  /// What a device's thread saw of its reads alone since it last told: of
  /// files whose data memory held none of.
  struct Alone {
    std::size_t files = 0;       ///< files ended (none, for part of a large one)
    std::uint64_t bytes = 0;     ///< bytes read
    Clock::duration waited{};    ///< waiting for the device: opens and reads
    Clock::duration total{};     ///< waiting and hashing
    std::size_t reached = 0;     ///< files whose first data came
    Clock::duration reaching{};  ///< from the start of their opens to their first data
    Alone& operator+=(const Alone& more) {
      files += more.files;
      bytes += more.bytes;
      waited += more.waited;
      total += more.total;
      reached += more.reached;
      reaching += more.reaching;
      return *this;
    }
  };
  /// Reads alone, on the device's thread. True when this turns the device
  /// parallel.
  bool readAlone(const Alone& reads) {
    std::lock_guard lock(mutex_);
    if (!serial_ || changes_ >= kChanges) return false;
    alone_ += reads;
    all_ += reads;
    if (alone_.files < kFilesToJudge && alone_.bytes < kBytesToJudge) return false;
    // Files that come quicker than a head could reach them; or a device
    // that has brought what it read faster than it was hashed and reached
    // its files quicker than a seek, both over all it has served alone, not
    // one window (a disk that streams faster than one stream hashes seeks
    // to its first file, then reaches the next ones laid after it at once:
    // side by side, it would seek at every read).
    const bool quick = alone_.waited < kQuick * static_cast<long>(alone_.files);
    const bool outruns = 2 * all_.waited < all_.total && all_.reached > 0 &&
                         all_.reaching < kSeek * static_cast<long>(all_.reached);
    alone_ = {};
    if (quick || outruns) change();
    return quick || outruns;
  }

  /// A read side by side with others of the pool's starts, or ends.
  void readStarts(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (side_.inFlight++ == 0) side_.busySince = now;
  }
  /// True when this turns the device serial.
  bool readEnds(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (side_.inFlight == 0) return false;  // started before the last change
    if (--side_.inFlight == 0) side_.busy += now - side_.busySince;
    ++side_.reads;
    if (serial_ || changes_ >= kChanges || side_.reads < kReadsToJudge) return false;
    // The time the device was busy, per read: what one read costs it.
    const auto busy = side_.busy + (side_.inFlight ? now - side_.busySince : Clock::duration{});
    const bool seeks = busy >= kSeek * side_.reads;
    const std::size_t inFlight = side_.inFlight;
    side_ = {};
    side_.inFlight = inFlight;
    side_.busySince = now;
    if (seeks) change();
    return seeks;
  }

 private:
  void change() {
    serial_ = !serial_;
    ++changes_;
  }

  mutable std::mutex mutex_;
  bool serial_;
  int changes_ = 0;
  Alone alone_;  // files read alone since the last judgement
  Alone all_;    // every file read alone
  struct {
    std::size_t inFlight = 0, reads = 0;
    Clock::time_point busySince{};
    Clock::duration busy{};
  } side_;  // reads side by side since the last judgement
};

#pragma once

// What the reads of one storage device show: whether its files not in memory
// are read one at a time, decided from how its reads went rather than from
// what the device says of itself.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

/// One device's schedule: its files read one at a time (serial) or side by
/// side with the rest (parallel). It starts from a first guess and changes
/// on what the reads show, a few times at most, so that it never swings to
/// and fro:
/// - read one at a time, a device whose files come quicker than a head
///   could reach them (data from memory, a fast disk that says it rotates),
///   or that delivers faster than one stream hashes while reaching its files
///   quicker than a seek, goes parallel, where the lanes and every core take
///   its data; a disk that streams fast but seeks to each file stays serial,
///   its thread reading its files in order for the workers to hash where
///   hashing them itself would hold it back;
/// - one whose time alone goes to reaching its files rather than streaming
///   them (a cloud disk's or a share's latency, or a seek) is tried, once:
///   its thread waits while its next few files are read side by side, and it
///   goes parallel only if those came clearly quicker than they would have
///   alone, each reached and streamed at the pace its files alone were;
/// - read side by side, a device that spends a seek's time on each read
///   (a disk with a head, moving between the files), or that went parallel
///   on trial and no longer comes quicker than alone, goes serial.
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
  /// Reads that decide: this many files read alone, or this many reads
  /// side by side: many, since files started at once (as when a device
  /// turns parallel) keep any device busy while they are reached and their
  /// read-ahead starts (here a virtual disk took 1-2 ms a read for the
  /// first 30 or so, then 30 µs; a cloud disk, a request's latency for
  /// each file's first).
  static constexpr std::size_t kFilesToJudge = 8;
  static constexpr std::size_t kReadsToJudge = 128;
  /// Bytes read alone that decide on their own, however few the files:
  /// while a device's thread reads one large file alone, the other cores
  /// wait for its verdict (a fast device that says it rotates idled them
  /// 13 ms over 4 MiB, 2.4 ms over 1 MiB).
  static constexpr std::uint64_t kBytesToJudge = 1 << 20;
  /// Files read side by side on trial at a time, whole (a file's first
  /// read pays for reaching it, the rest show how it streams), until
  /// kTrialReads of their reads are in, or, however far their files are,
  /// kReadsToJudge reads or kStreamedToTell past their first reads: enough
  /// for requests to overlap (a worker's last two files go on one after the
  /// other, so two showed a cloud disk at 1.2-1.3 times its pace alone,
  /// three at 1.9-2.9), few enough that a disk with a head pays a few seeks
  /// for the trial.
  static constexpr std::size_t kTrialFiles = 3;
  static constexpr std::size_t kTrialReads = 4;
  /// How much more a second reads side by side must bring than reads
  /// alone to be worth it: more than the noise of a few reads (a cloud disk
  /// showed 1.2-2.9 times over three files, a disk with a head far less).
  static constexpr double kGain = 1.1;
  /// How much less a second reads on trial may bring than reads alone
  /// before the trial ends at once: first reads pay for reaching their
  /// files, which a file alone spreads over all its bytes.
  static constexpr double kHopeless = 4;
  /// The most a file's reach alone is weighed at against reads side by
  /// side: a disk's first files alone pay for its folders and inode tables
  /// too (7-18 ms each on the model disk, against 6-7 side by side, where
  /// they share them), while files a head moves between cost it a seek
  /// each, several times kSeek; a cloud disk's or a share's requests take
  /// 1-2 ms.
  static constexpr auto kReachAtMost = 3 * kSeek;
  /// Bytes past their files' first reads that, read alone, tell how fast
  /// the device streams: fewer, and small files show only how fast it
  /// reaches them.
  static constexpr std::uint64_t kStreamedToTell = 1 << 20;
  /// Bytes a second a device's files alone are taken to stream at where
  /// they streamed too little to tell (kStreamedToTell): a fast stream, so
  /// that a disk with a head does not look quicker side by side for
  /// streaming a large file on trial after small files alone.
  static constexpr double kStreamUntold = 1e9;
  /// Changes of schedule a device may make in one run: a wrong first guess
  /// put right, a trial and its outcome, and a way back.
  static constexpr int kChanges = 4;

  /// How the device's files not in memory are read.
  enum class Schedule {
    serial,    ///< one at a time, in the order of their words, on the device's thread
    trying,    ///< kTrialFiles of them side by side, timed, while its thread waits
    parallel,  ///< side by side with the rest, where they are claimed
  };

  /// `serialFirst`: the first guess, from what the device says of itself.
  explicit Medium(bool serialFirst)
      : schedule_(serialFirst ? Schedule::serial : Schedule::parallel) {}

  Schedule schedule() const {
    std::lock_guard lock(mutex_);
    return schedule_;
  }
  /// Whether the device's thread takes its files, in order (serial or trying).
  bool serial() const { return schedule() != Schedule::parallel; }
  /// Whether reads side by side are worth timing: the device reads side by
  /// side, or tries to, and the schedule can still change.
  bool timed() const {
    std::lock_guard lock(mutex_);
    return schedule_ == Schedule::trying ||
           (schedule_ == Schedule::parallel && changes_ < kChanges);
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
    std::uint64_t reachedBytes = 0;  ///< of `bytes`, what that first data was
    /// Whether the thread hashed what it read, `total` counting that; else
    /// it read the files into memory for the workers to hash. Not summed.
    bool hashed = true;
    Alone& operator+=(const Alone& more) {
      files += more.files;
      bytes += more.bytes;
      waited += more.waited;
      total += more.total;
      reached += more.reached;
      reaching += more.reaching;
      reachedBytes += more.reachedBytes;
      return *this;
    }
  };
  /// Reads alone, on the device's thread. The schedule this turns the device
  /// to, if it does.
  std::optional<Schedule> readAlone(const Alone& reads) {
    std::lock_guard lock(mutex_);
    if (schedule_ != Schedule::serial || changes_ >= kChanges) return std::nullopt;
    alone_ += reads;
    // The first file a device serves also pays for what the file system
    // reads first (its folder, its inode table) while the workers open
    // the rest: a trial compares with the files after it.
    if (all_.files > 0) later_ += reads;
    all_ += reads;
    if (reads.hashed) hashed_ += reads;
    if (alone_.files < kFilesToJudge && alone_.bytes < kBytesToJudge) return std::nullopt;
    // Files that come quicker than a head could reach them; or a device
    // that has brought what it read faster than it was hashed and reached
    // its files quicker than a seek, both over all it has served alone, not
    // one window (a disk that streams faster than one stream hashes seeks
    // to its first file, then reaches the next ones laid after it at once:
    // side by side, it would seek at every read).
    const bool quick = alone_.waited < kQuick * static_cast<long>(alone_.files);
    const bool outruns = outrunsHashing() && all_.reached > 0 &&
                         all_.reaching < kSeek * static_cast<long>(all_.reached);
    // A device that spends a good part of its time reaching its files, not
    // streaming them (a quarter: a file of two requests in turn spends half),
    // each a request's latency away, not the next track's (a disk with a
    // head reaches small files laid in order in 0.1-0.3 ms, and a trial of a
    // few of them in order shows nothing of the seeks the whole pool would
    // make): many requests in flight at once may hide that time (a cloud
    // disk, a share), or cost a seek each (a disk with a head), which only
    // reading side by side tells.
    const bool trial = !tried_ && later_.reached + 1 >= kFilesToJudge &&
                       4 * later_.reaching >= later_.waited &&
                       2 * later_.reaching >= kSeek * static_cast<long>(later_.reached);
    outran_ = outrunsHashing();
    alone_ = {};
    if (quick || outruns) {
      fromTrial_ = false;
      return change(Schedule::parallel);
    }
    if (!trial) return std::nullopt;
    tried_ = true;
    return change(Schedule::trying);
  }
  /// Whether the device's thread reads its next files into memory in order
  /// for the workers to hash, rather than hashing them itself: read one at a
  /// time, it brought its files faster than half what one stream hashes
  /// (its thread, reading ahead while it hashed, waited less than half its
  /// time), so that on one core the hashing holds the device back, and the
  /// next file's seek waits for the last one's hashing. Asked of what the
  /// last judgement saw, not of the reads since: between two, a fast disk
  /// whose thread had only just come to wait less than half its time was
  /// found to read ahead before the next judgement found it parallel.
  bool readsAhead() const {
    std::lock_guard lock(mutex_);
    return schedule_ == Schedule::serial && outran_;
  }
  /// The files on trial are done with: where their reads are too few to
  /// judge on and `more` files can be tried, the trial goes on with them;
  /// else it ends on what the reads showed, unless they ended it already.
  /// The schedule it turns the device to, if it does.
  std::optional<Schedule> endTrial(bool more) {
    std::lock_guard lock(mutex_);
    if (schedule_ != Schedule::trying) return std::nullopt;
    if (more && side_.reads < kTrialReads) return std::nullopt;
    return verdict();
  }

  /// The device's thread starts on the files on trial itself, at `now`:
  /// the trial is timed from then, unless a read of it is in already, not
  /// from its start. A trial can start while the thread reads a large file,
  /// which it finishes first: that time is the file's, not the trial's.
  void batchStarts(Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mutex_);
    if (schedule_ == Schedule::trying && side_.reads == 0) since_ = now;
  }

  /// A read side by side with others of the pool's.
  struct Read {
    Clock::time_point start, end;  ///< while it kept the device busy
    std::uint64_t bytes = 0;
    bool first = false;  ///< its file's first read here
  };
  /// A read side by side. True when the device's files now go one at a
  /// time (it turned serial, here or since the read started): the reader
  /// may hand its file to the device's thread. `trialEnds` is set when this
  /// read ends a trial.
  bool readSide(const Read& read, bool* trialEnds = nullptr) {
    std::lock_guard lock(mutex_);
    if (schedule_ == Schedule::serial) return true;
    side_.add(read);
    // A head moving between files side by side pays a seek at every read;
    // a file's first read pays for reaching it on any device, and many
    // files starting at once (as when a device turns parallel) pay that at
    // once.
    if (!read.first) further_.add(read);
    if (fromTrial_ && schedule_ == Schedule::parallel) {
      // The trial read a few files in their order; the whole pool reads
      // many, in whatever order the workers take them, and a head would
      // seek between them at once: far slower than alone, it goes back
      // without waiting for a window.
      sinceParallel_.add(read);
      if (sinceParallel_.reads >= kFilesToJudge && changes_ < kChanges &&
          slower(sinceParallel_, sinceParallel_.lastEnd - since_, kHopeless)) {
        change(Schedule::serial);
        return true;
      }
    }
    if (schedule_ == Schedule::trying) {
      // A head sent between the files on trial shows at their first reads,
      // far slower than alone: the trial ends there, its seeks few. Once
      // its files have streamed enough to tell a stream, the trial has
      // shown how they are reached side by side: a large file's stream
      // tells nothing more of that, and weighed against a stream its files
      // alone never showed, it would only bury what the reaches told.
      if (side_.reads < kReadsToJudge && side_.bytes - side_.reachedBytes < kStreamedToTell &&
          !(side_.reads >= 2 && slower(side_, side_.busy, kHopeless)))
        return false;
      if (trialEnds) *trialEnds = true;
      return verdict() == Schedule::serial;
    }
    if (side_.reads < kReadsToJudge) return false;
    const bool seeks =
        further_.reads > 0 && further_.busy >= kSeek * static_cast<long>(further_.reads);
    further_.restart();
    if (fromTrial_) {
      fold();
    } else {
      side_.restart();
    }
    if (changes_ >= kChanges) return false;
    // Parallel on trial: no quicker than alone, over all its
    // reads side by side (one seek in a window may be worth the rest);
    // else a seek's worth per read.
    if (fromTrial_ ? !gains() : seeks) {
      change(Schedule::serial);
      return true;
    }
    return false;
  }

 private:
  /// Reads side by side: how many, their bytes, and the device's busy time.
  struct Side {
    std::size_t reads = 0;
    std::size_t files = 0;  ///< of them, their files' first reads here
    std::uint64_t bytes = 0;
    std::uint64_t reachedBytes = 0;  ///< of `bytes`, what those first reads brought
    Clock::duration busy{};
    Clock::time_point lastEnd{};
    Clock::time_point dataEnd{};     ///< of its reads that brought data
    Clock::time_point reachedEnd{};  ///< of its files' first reads
    /// The time the device was busy: reads overlap, and end in about the
    /// order they started.
    void add(const Read& read) {
      const Clock::time_point from = std::max(read.start, lastEnd);
      if (read.end > from) busy += read.end - from;
      lastEnd = std::max(lastEnd, read.end);
      if (read.bytes > 0) dataEnd = std::max(dataEnd, read.end);
      if (read.first) reachedEnd = std::max(reachedEnd, read.end);
      ++reads;
      files += read.first;
      bytes += read.bytes;
      if (read.first) reachedBytes += read.bytes;
    }
    /// Counts afresh; a read after this one overlaps it no more than before.
    void restart() { *this = Side{.lastEnd = lastEnd}; }
  };
  /// Whether, over enough files the thread hashed alone, it waited for the
  /// device less than half its time. With mutex_ held.
  bool outrunsHashing() const {
    return (hashed_.files >= kFilesToJudge || hashed_.bytes >= kBytesToJudge) &&
           2 * hashed_.waited < hashed_.total;
  }
  static double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
  /// Whether the files read alone after the first streamed enough past
  /// their first reads to tell how fast the device streams.
  bool streamTold() const { return later_.bytes - later_.reachedBytes >= kStreamedToTell; }
  /// Whether the reads side by side since the trial began came clearly
  /// quicker, in the device's busy time, than they would have alone.
  bool gains() const { return sideAll_.bytes > 0 && !slower(sideAll_, sideAll_.busy, 1 / kGain); }
  /// Whether `reads` side by side, in `time`, came `times` times slower
  /// than the files alone after the first would have: each file's first
  /// read the time alone took to reach one (kReachAtMost at most), each
  /// further byte the time alone took to stream one. Files of one size
  /// come out as the bytes a second alone; a few small files on trial weigh
  /// against small files alone, not against a large file streamed alone
  /// before them, and large files against what a file alone streamed.
  bool slower(const Side& reads, Clock::duration time, double times) const {
    const double reachEach = std::min(
        later_.reached > 0 ? seconds(later_.reaching) / static_cast<double>(later_.reached) : 0,
        seconds(kReachAtMost));
    // Where files alone streamed too little to tell, a fast stream stands
    // for it: files on trial then gain only where they were reached sooner.
    const double streamEach =
        streamTold() ? seconds(std::max(later_.waited - later_.reaching, Clock::duration{})) /
                           static_cast<double>(later_.bytes - later_.reachedBytes)
                     : 1 / kStreamUntold;
    const double alone = static_cast<double>(reads.files) * reachEach +
                         static_cast<double>(reads.bytes - reads.reachedBytes) * streamEach;
    return seconds(time) > times * alone;
  }
  /// The reads side by side since the last judgement join those since the trial began.
  void fold() {
    sideAll_.reads += side_.reads;
    sideAll_.files += side_.files;
    sideAll_.reachedBytes += side_.reachedBytes;
    sideAll_.bytes += side_.bytes;
    sideAll_.busy += side_.busy;
    side_.restart();
  }
  /// The trial's outcome, on what its reads side by side showed, over the
  /// time from its start to the end of its last read that brought data:
  /// while a worker opens the next file on trial, its reads go on, and the
  /// time it waited for them alone showed a head's seeks as nothing (timed
  /// from each file's first read, a disk with a head passed now and then).
  /// Not to a file's end found by a last read, which costs the device
  /// nothing and came when the worker got round to asking: a cloud disk's
  /// three small files were in within 2 ms and their ends 4 ms later.
  /// Where files alone streamed too little to tell a stream
  /// (kStreamedToTell), the trial tells only how its files are reached side
  /// by side, and is judged on their first reads: a large file's stream on
  /// trial, weighed against a pace no file alone showed, buried what the
  /// reaches told (the cloud model at 0.5 ms a request, small files then a
  /// 32 MiB file on trial, stayed serial in two or three runs of 20).
  Schedule verdict() {
    const Clock::duration time = (streamTold() ? side_.dataEnd : side_.reachedEnd) - since_;
    fold();
    Side judged = sideAll_;
    if (!streamTold()) judged.bytes = judged.reachedBytes;
    // Reads that came before the trial's clock started (none should) show no gain.
    fromTrial_ = judged.files > 0 && time > Clock::duration{} && !slower(judged, time, 1 / kGain);
    return change(fromTrial_ ? Schedule::parallel : Schedule::serial);
  }
  Schedule change(Schedule to) {
    schedule_ = to;
    ++changes_;
    since_ = Clock::now();
    side_.restart();
    further_.restart();
    sinceParallel_.restart();
    if (to == Schedule::trying) sideAll_ = {};
    return to;
  }

  mutable std::mutex mutex_;
  Schedule schedule_;
  int changes_ = 0;
  bool tried_ = false;            // it was tried side by side once
  bool fromTrial_ = false;        // parallel on trial: judged on what it gains
  bool outran_ = false;           // at its last judgement alone, it outran the hashing (readsAhead)
  Clock::time_point since_ = Clock::now();  // the last change
  Alone alone_;  // files read alone since the last judgement
  Alone all_;    // every file read alone
  Alone later_;  // every file read alone after the first
  Alone hashed_;  // every file read alone that its thread hashed too
  Side side_;     // reads side by side since the last judgement
  Side further_;  // reads after a file's first, since the last judgement of them
  Side sinceParallel_;  // since it went parallel on trial
  Side sideAll_;  // since the trial began
};

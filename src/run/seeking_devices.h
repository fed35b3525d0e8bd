#pragma once

// Files not in memory, shared out by the storage they are read from: a
// device whose reads show that files side by side cost it (a disk with a
// head) takes its files one after another on a thread of its own, lowest
// word first, so that it streams and several such disks go in parallel;
// every other device's files stay with the pool, and the workers wait for
// words a device gives back until none can come.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "os/platform.h"
#include "run/claims.h"
#include "run/medium.h"
#include "run/word_queue.h"

/// The run's storage devices, each with its schedule (a Medium); those read
/// one at a time have a thread each that takes their words in order.
class SeekingDevices {
 public:
  /// The storage an open file, opened by the given name, is read from:
  /// platform::storageOf, or a test's fake.
  using StorageOf =
      std::function<std::optional<platform::Storage>(const platform::File&, std::string_view)>;
  /// Whether memory holds all of an open file, asked without a read:
  /// platform::inMemory, or a test's fake.
  using InMemory = std::function<std::optional<platform::Held>(const platform::File&)>;
  /// What a device's thread runs: it takes the device's words by next()
  /// until there are none (the pool's hashing, or a test's); while the
  /// device reads side by side, next() waits for it to turn serial again.
  using DeviceThread = std::function<void(SeekingDevices& devices, std::uint64_t device)>;

  /// Bytes of a file on trial asked for at once, as it is routed: all of a
  /// small file, the start of a large one.
  static constexpr std::uint64_t kTrialStart = 1 << 20;
  /// Words waiting on one device, beyond which a worker waits for room: a
  /// word is an index, so this bounds memory, not open files.
  static constexpr std::size_t kAhead = 1024;
  /// Devices with a thread of their own at most; further devices' files are
  /// read by the workers.
  static constexpr std::size_t kThreads = 16;
  /// How long a device holds its next word back while a word before it is
  /// on its way (claimed, not yet handed over or settled): at most what a
  /// seek costs, and it would take two, there and back.
  static constexpr auto kAwaitEarlier = std::chrono::milliseconds(10);

  /// Workers claim from `claims`; each serial device's words go to a
  /// `thread` of its own, `threads` such threads at most, `ahead` words
  /// waiting on each at most. `awaitEarlier`: kAwaitEarlier, or a test's.
  SeekingDevices(StorageOf storageOf, InMemory inMemory, Claims& claims, DeviceThread thread,
                 std::size_t threads = kThreads, std::size_t ahead = kAhead,
                 std::chrono::milliseconds awaitEarlier = kAwaitEarlier);

  /// See InMemory.
  std::optional<platform::Held> inMemory(const platform::File& file) const { return inMemory_(file); }
  /// Whether memory holds all of the open `file`; nullopt where it cannot tell.
  std::optional<bool> allInMemory(const platform::File& file) const {
    const std::optional<platform::Held> held = inMemory_(file);
    if (!held) return std::nullopt;
    return *held == platform::Held::all;
  }
  /// Waits for every device's thread, as finish() does.
  ~SeekingDevices() { finish(); }
  SeekingDevices(const SeekingDevices&) = delete;
  SeekingDevices& operator=(const SeekingDevices&) = delete;

  /// Claims the next word for a worker, noting it as on its way until
  /// settled: a device holds its later words back for a moment meanwhile.
  std::optional<Claims::Claim> claim();
  /// For the `device`'s thread: the next of its words on trial that it
  /// reads itself (see next()), or nullopt where none waits.
  std::optional<Claims::Claim> claimOnTrial(std::uint64_t device);
  /// The `index`-th word goes to no device, or is done with (a word on
  /// trial, read or kept by a worker); safe to call more than once.
  void settled(std::size_t index);
  /// The `index`-th word has its line, or takes none: settled, and no
  /// longer among the files read ahead for the workers.
  void ended(std::size_t index);

  /// Files found in memory in a row, beyond which a file's first read asks
  /// memory alone instead of asking without a read.
  static constexpr int kWarmInARow = 64;
  /// Whether a file's memory is asked without a read (two calls a file)
  /// rather than by a first read of memory alone (free, riding on a read made
  /// anyway): while files are not found in memory, since such a read starts
  /// the device on what is missing, a disk's head sent to every file in flight.
  bool askMemoryFirst() const { return warm_.load(std::memory_order_relaxed) < kWarmInARow; }
  /// A file was found in memory, or not; no shared write once files are warm.
  void foundInMemory(bool held) {
    if (held) {
      if (askMemoryFirst()) warm_.fetch_add(1, std::memory_order_relaxed);
    } else if (warm_.load(std::memory_order_relaxed) != 0) {
      warm_.store(0, std::memory_order_relaxed);
    }
  }

  /// Whether the open `file` of the `index`-th word is read where it was
  /// claimed whatever memory holds, its device reading side by side having
  /// turned so on what its reads showed, or memory being no use to ask of
  /// its files (overlayfs counts none of their pages): then memory need not
  /// be asked, which costs two system calls a file against one here. If
  /// so, the schedule its reads are timed for (null while that can no
  /// longer change). Nullopt at no cost while no device reads so.
  std::optional<Medium*> readsHere(std::size_t index, const platform::File& file) const;

  /// Where the open `file` of the `index`-th word, not in memory, is read.
  struct Route {
    /// A device's thread takes the word (the caller closes the file), or
    /// the run stopped and it is dropped; else the caller reads it.
    bool queued = false;
    /// Where the caller reads it: the schedule its timed reads report to,
    /// while the device reads side by side and that can still change.
    Medium* medium = nullptr;
  };
  /// Routes a word by its device's schedule, waiting while that device has
  /// `ahead` words waiting; the word is settled either way. A word queued
  /// takes a line whatever comes of its file; a word on trial has its
  /// file's first kTrialStart bytes asked for.
  Route route(std::size_t index, const platform::File& file);

  /// For the `device`'s thread, done with the word it took before (if
  /// any): its next word, lowest first, with the file it was opened as,
  /// once it is due; nullopt once finish() is called and none is left, or
  /// the run stops. While the device reads side by side and words wait to
  /// be claimed, it runs `meanwhile` (a worker's loop, which returns once
  /// none is left to claim, false once the run stops: then nullopt); while
  /// words of its trial wait for it, `tries` (such a loop over those words
  /// alone, by claimOnTrial: given, its words on trial stay with it rather
  /// than go back to the workers, who may be busy with files of their own,
  /// and it reads them side by side at once, or routes them again once the
  /// trial has ended); else waits.
  std::optional<Claims::Opened> next(std::uint64_t device,
                                     const std::function<bool()>& meanwhile = {},
                                     const std::function<bool()>& tries = {});
  /// Whether the `device`'s files go one at a time.
  bool serial(std::uint64_t device) const {
    std::lock_guard lock(mutex_);
    return devices_.at(device)->medium.serial();
  }
  /// A read side by side of a file read here whose device's schedule
  /// wants it timed (see Medium::readSide). True when the device's files
  /// now go one at a time; the end of a trial wakes the device's thread.
  bool readSide(Medium& medium, const Medium::Read& read);
  /// For the `device`'s thread: reads alone (see Medium::readAlone). A
  /// device put on trial puts its next Medium::kTrialFiles words out to be
  /// read side by side (by its thread, see next(), or by the workers), and
  /// takes no other word until they are done with or their reads decide.
  /// True while the device reads side by side: its waiting words have gone
  /// back to the claims, and later ones stay with the workers until it
  /// turns serial again. `startsOver`: the word the
  /// thread reads, if it is to start over with the others should the device
  /// read side by side (turned so by these reads, or by a trial since): it
  /// goes back first, with the waiting words at once, so that the workers
  /// share them all (a file given back on its own went to one who had
  /// claimed the rest already, and was hashed alone).
  bool readAlone(std::uint64_t device, const Medium::Alone& reads,
                 const Claims::Opened* startsOver = nullptr);

  /// Bytes of files read ahead for the workers and not yet hashed, beyond
  /// which a device's thread hashes its next file itself: memory holds them
  /// meanwhile (the OS's cache, not this process's), and a file larger than
  /// this is hashed as it is read, not read to its end first. Enough for a
  /// worker's lanes to take several large files at once: at 64 MiB, a
  /// cloud disk's 32 MiB files went one to each worker, on one stream.
  static constexpr std::uint64_t kAheadBytes = 256 << 20;
  /// For the `device`'s thread, with the `word` it took open, of `size`
  /// bytes: whether it reads the file into memory, in order, for a worker
  /// to hash, its device bringing data faster than its thread would hash
  /// it (Medium::readsAhead), within kAheadBytes with the files so read not
  /// yet ended. If so, the word goes back to the claims at once: whoever
  /// claims it reads it where it claimed it, whatever memory holds, behind
  /// this thread's reads.
  bool readsAhead(std::uint64_t device, const Claims::Opened& word, std::uint64_t size);
  /// Whether more words will come back read ahead: some device's thread
  /// reads its files ahead for the workers and holds or queues words still.
  bool moreReadAhead() const;

  /// A worker of the pool starts: until it waits in moreWords(), words may
  /// yet come from it to a device and back.
  void workerStarts();
  /// For a worker that found no word to claim: waits until words are given
  /// back to claim (true), or none can be any more (false): every worker
  /// started waits here and no device holds or queues a word, or the run stops.
  bool moreWords();
  /// The run stops: every device's thread ends at its next(), words routed
  /// later are dropped, and whoever waits for room or words is let go.
  void giveUp();
  /// Lets every device's thread end once its words are taken (or the run
  /// stops), and waits for them all. Call once the pool's workers have returned.
  void finish();

 private:
  struct Device {
    Device(bool serialFirst, std::size_t room) : medium(serialFirst), waiting(room) {}
    Medium medium;
    WordQueue<Claims::Opened> waiting;  // its words, and the files they opened
    bool holds = false;                 // its thread holds a word it took
    std::set<std::size_t> trial;       // its words out on trial, read side by side
    std::vector<Claims::Opened> tryHere;  // of them, those its thread is to claim
    bool triesItself = false;             // its thread reads its words on trial
    std::map<std::size_t, std::uint64_t> ahead;  // its words read ahead for the workers, and their sizes
    std::condition_variable changed;
    std::thread thread;
    /// Whether it has words left: waiting, kept for its trial or held by its thread.
    bool hasWords() const { return !waiting.empty() || !tryHere.empty() || holds; }
  };

  /// Whether the device's files are read here whatever memory holds: it
  /// reads side by side, and turned so on its reads, or memory cannot be
  /// asked of its files (they are routed warm or cold). With mutex_ held.
  static bool readsUnasked(const platform::Storage& storage, const Device& device);
  /// Starts the device's thread if it has none; false where none can be
  /// had. With mutex_ held.
  bool hasThread(std::uint64_t id, Device& device);
  /// The word is no longer on its way; wakes devices holding back for one.
  /// With mutex_ held.
  void arrived(std::size_t index);
  /// True when no device holds or queues a word; with mutex_ held.
  bool devicesIdle() const;
  /// Gives the device's first `count` waiting words back to the claims;
  /// with mutex_ held.
  void giveBackWaiting(Device& device, std::size_t count);
  /// `words` go back to the claims, and whoever may claim them is woken;
  /// with mutex_ held.
  void handBack(const std::vector<Claims::Opened>& words);
  /// The word is done with, if it was out on trial; the trial ends once
  /// none is. With mutex_ held.
  void trialWordDone(std::size_t index);
  /// The device's words out on trial are all done with: the trial goes on
  /// with its next words, or ends and its thread goes on. With mutex_ held.
  void trialWordsDone(Device& device);
  /// The device's next Medium::kTrialFiles waiting words go out on trial,
  /// read side by side by its thread where it reads them itself, else by
  /// the workers. With mutex_ held.
  void tryNext(Device& device);

  const StorageOf storageOf_;
  const InMemory inMemory_;
  Claims& claims_;
  const DeviceThread thread_;
  const std::size_t threads_;
  const std::size_t ahead_;
  const std::chrono::milliseconds awaitEarlier_;

  mutable std::mutex mutex_;
  std::condition_variable room_;  // workers waiting for room on a device
  std::condition_variable news_;  // workers waiting for words given back, or for the end
  std::size_t workers_ = 0;       // workers started
  std::size_t idle_ = 0;          // of them, waiting in moreWords()
  bool quiet_ = false;            // no word can come back any more
  std::size_t working_ = 0;       // device threads claiming words as workers
  std::map<std::uint64_t, std::unique_ptr<Device>> devices_;
  std::size_t started_ = 0;  // device threads started
  // Words claimed and not yet settled, noted once the first device thread
  // starts, so that a run with none pays nothing.
  std::atomic<bool> noting_{false};
  std::set<std::size_t> onItsWay_;
  std::atomic<int> warm_{0};  // files found in memory in a row
  std::atomic<bool> unasked_{false};  // some device's files are read here whatever memory holds
  std::size_t holding_ = 0;  // device threads holding back for a word on its way
  std::size_t onTrial_ = 0;  // devices with words out on trial
  std::size_t readAhead_ = 0;  // words read ahead for the workers, not yet ended
  bool finishing_ = false;
  bool stopped_ = false;  // the run stops: the devices' threads have ended or will
};

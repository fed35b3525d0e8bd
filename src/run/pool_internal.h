#pragma once

// What the pool's own files share and the rest of the run does not use:
// where an open file is read (Placement, which both loops ask), a worker's
// share of the run, the loop that keeps files in flight on an
// engine's lanes, and what a worker's and a device's threads run. Tests
// drive a worker here with engines and devices of their own.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/byte_buffer.h"
#include "hashing/digest.h"
#include "hashing/sha384_lanes.h"
#include "os/platform.h"
#include "run/claims.h"
#include "run/file_checksum.h"
#include "run/line_format.h"
#include "run/line_writer.h"
#include "run/medium.h"
#include "run/outcome.h"
#include "run/pool.h"
#include "run/run_state.h"
#include "run/seeking_devices.h"

/// Decides where each open file is read, from what memory holds of it and
/// its device's schedule (SeekingDevices), and settles the words it keeps
/// here, so that no device waits for them. Without devices every file is
/// read here.
class Placement {
 public:
  /// Where a file is read.
  struct Decision {
    enum class Where {
      here,       ///< by the worker that claimed it
      device,     ///< on its device's thread (or dropped, the run stopping): the caller closes it
      firstRead,  ///< not known yet: its first read, of memory alone, tells (see afterFirstRead)
    };
    Where where = Where::here;
    /// Here: the schedule its reads are timed for, while that can still change.
    Medium* medium = nullptr;
  };

  explicit Placement(SeekingDevices* devices) : devices_(devices) {}

  /// Where the open `file` of the `index`-th word is read, decided before
  /// any read where that can be: a file whose device turned parallel on its
  /// reads is read here unasked; while files are not found in memory and
  /// the OS can tell without a read, one all in memory is read here and one
  /// that is not is routed by its device; else its first read tells.
  Decision opened(std::size_t index, const platform::File& file) const;

  /// Where the open `file` of the `index`-th word is read, its first read of
  /// memory alone having found nothing (`filledBuffer` nullopt), a short read
  /// (false: the file's end, or a read that failed and fails again here to
  /// say why) or a full buffer (true: the rest asked without a read, and
  /// taken as in memory where the OS cannot tell). Only a file memory holds
  /// not all of is routed by its device.
  Decision afterFirstRead(std::size_t index, const platform::File& file,
                          std::optional<bool> filledBuffer) const;

  /// Where the open `file` of the `index`-th word is read, not all of it in
  /// memory: by its device's schedule. Only with devices. A word read here
  /// is settled when its line is (a word out on trial is done with then).
  Decision routed(std::size_t index, const platform::File& file) const;

 private:
  /// Read here: no device waits for the word.
  Decision here(std::size_t index, Medium* medium = nullptr) const;

  SeekingDevices* devices_;
};

/// One worker's share of a run: the words it claims, the digest provider,
/// its own digest and buffer for a file at a time, how lines look, the
/// outbox its lines leave by, its counts and the run's stop, and where files
/// on seeking devices go (none: every file is read here).
struct Worker {
  Claims& claims;
  const Sha384Provider& provider;
  Sha384& hash;
  std::span<std::byte> buffer;
  const LineFormat& format;
  LineWriter::Outbox& outbox;
  RunState::Tally& tally;
  SeekingDevices* devices = nullptr;
  /// Claims only this device's words on trial (its own thread trying them).
  std::optional<std::uint64_t> triesOf{};

  /// Whether the open `file` at `path`, read to `outcome`, takes a line:
  /// unless a failed read says it is a folder the run does not hash.
  bool takesLine(std::string_view path, const platform::File& file, const Outcome& outcome) const {
    return outcome.ok() || claims.takesLineAfterFailedRead(path, file);
  }
  /// Adds the line for `path`'s outcome to the outbox, and counts it.
  void report(std::string_view path, const Outcome& outcome) const {
    tally.line(!outcome.ok());
    outbox.add(format.line(path, outcome));
  }
  /// Whether the open `file` of the claim goes to its device's thread
  /// (true: the caller closes it), as Placement decides; where its first
  /// read of memory alone must tell, that read goes into `buffer` and is
  /// hashed, a start the file takes along if it goes. A file kept here
  /// that its device's schedule wants timed sets `medium`.
  bool handOver(const Claims::Claim& claim, platform::File& file, Medium*& medium) const {
    const Placement placement(devices);
    using Where = Placement::Decision::Where;
    Placement::Decision decision = placement.opened(claim.index, file);
    if (decision.where == Where::firstRead) {
      std::size_t read = 0;
      const auto first = file.readFromMemory(buffer);
      if (first.ok() && *first) {
        read = **first;
        hash.update(buffer.first(read));
        tally.hashed(read);
      }
      // A failed read is taken as memory's: it fails again here, and says why.
      const std::optional<bool> filled =
          first.failed() || *first ? std::optional(read == buffer.size()) : std::nullopt;
      decision = placement.afterFirstRead(claim.index, file, filled);
      if (decision.where == Where::device && read) {  // its start goes with it, read again there
        (void)hash.finish();
        tally.forget(read);
      }
    }
    medium = decision.medium;
    return decision.where == Where::device;
  }
  /// The next word to hash, noted as on its way to the seeking devices.
  std::optional<Claims::Claim> claim() const {
    if (triesOf) return devices->claimOnTrial(*triesOf);
    return devices ? devices->claim() : claims.claim();
  }
  /// Whether more words will come back read ahead by a device's thread.
  bool moreReadAhead() const { return devices && devices->moreReadAhead(); }
  /// The `index`-th word has its line, or takes none.
  void ended(std::size_t index) const {
    if (devices) devices->ended(index);
  }
};

/// The reads of a file read here side by side with others, told to its
/// device's schedule as they go, once `medium` is set.
struct ReadsTold {
  explicit ReadsTold(SeekingDevices* devices) : devices_(devices) {
    times.progress = [this](const ReadTimes& now) {
      tell(now);
      return true;
    };
  }
  Medium* medium = nullptr;
  /// The file was read before (on the lanes): none of its reads here is
  /// its first, which pays for reaching it.
  bool readBefore = false;
  ReadTimes times;  ///< for hashRest: each chunk is told
  /// The clock a read's end is taken from (a test's fake, else the real one).
  Medium::Clock::time_point (*clock)() = &Medium::Clock::now;
  ReadsTold(const ReadsTold&) = delete;
  ReadsTold& operator=(const ReadsTold&) = delete;
  /// Tells what was read since the last chunk told.
  void tellRest() { tell(times); }

 private:
  void tell(const ReadTimes& now) {
    if (!medium || !devices_ || now.bytes == told_.bytes) return;
    const auto end = clock();
    (void)devices_->readSide(
        *medium, {end - (now.waited - told_.waited), end, now.bytes - told_.bytes,
                  told_.bytes == 0 && !readBefore});
    told_.bytes = now.bytes;
    told_.waited = now.waited;
  }
  SeekingDevices* devices_;
  ReadTimes told_;
};

/// One worker's files, one per lane of the engine: their opens and reads
/// queued together on a FileBatch, their data hashed on the lanes, each
/// reported as it ends; the last `finishSinglyAt` go on singly, reading ahead
/// (where the engine cannot hand a file over, from its start if that is sooner).
template <Sha384Engine Engine>
class FilesInFlight {
 public:
  /// `io` (of at least engine.lanes() slots) is waited on before this object goes.
  FilesInFlight(const Worker& worker, std::unique_ptr<platform::FileBatch> io, Engine& engine,
                std::size_t finishSinglyAt)
      : worker_(worker),
        slots_(engine.lanes()),
        io_(std::move(io)),
        engine_(engine),
        finishSinglyAt_(finishSinglyAt) {}

  /// Runs until every word is claimed and every claimed file has its line
  /// in the outbox, sent on. Returns false once the run stops.
  bool run() {
    for (;;) {
      // Once the run stops no file is started, and each in flight stops
      // after the chunk it has (the requests in flight end as this object goes).
      if (worker_.tally.stopping()) return false;
      claimWords();
      // The last files go on singly once the reads in flight are in; no
      // more are asked for them here but each one's first. Not while a
      // device's thread reads files ahead for the workers: the next ones
      // come back soon, and join them on the lanes (each file alone on one
      // stream hashed a cloud disk's 32 MiB files at a fifth of the lanes' pace).
      const std::size_t held = claimed();
      const bool last =
          exhausted_ && (held == 0 || (held <= finishSinglyAt_ && !worker_.moreReadAhead()));
      const bool waiting = requestReads(!last);
      if (last && !waiting) return finishSingly();
      if (worker_.outbox.full() && !worker_.outbox.send()) return false;
      done_.clear();
      waitFrom_ = Medium::Clock::now();
      io_->wait(done_);
      waitTo_ = Medium::Clock::now();
      for (platform::FileBatch::Done& d : done_) handle(d);
      engine_.step();
      for (std::size_t lane = 0; lane < slots_.size(); ++lane)
        if (engine_.done(lane)) report(lane, engine_.collect(lane));
    }
  }

 private:
  /// Where a slot's word is on its way.
  enum class Phase {
    free,      // holds no word, or its line is added
    opening,   // its open is in flight
    unplaced,  // open, where it is read not decided: its first read, of memory alone, tells
    probing,   // that read is in flight
    placed,    // read here, no read asked yet
    reading,   // read here, a read in flight
    supplied,  // read here, its last read's data with the lane
  };

  struct Slot {
    std::size_t index = 0;  // of its word
    std::string path;
    platform::File file;
    Phase phase = Phase::free;
    Medium* medium = nullptr;  // not in memory: its reads are timed for its device
    std::optional<Medium::Clock::time_point> timedSince;  // a timed read in flight, started then
    std::uint64_t read = 0;  // bytes read so far
    ByteBuffer buffer{kBufferSize};
  };

  /// Fills every free slot with the next word, queueing its open;
  /// `exhausted_` says whether a claim found none (words given back later
  /// are claimed on a later call).
  void claimWords() {
    exhausted_ = false;
    for (std::size_t lane = 0; lane < slots_.size() && !exhausted_; ++lane) {
      Slot& slot = slots_[lane];
      if (slot.phase != Phase::free) continue;
      const std::optional<Claims::Claim> claim = worker_.claim();
      if (!claim) {
        exhausted_ = true;
        break;
      }
      slot.index = claim->index;
      slot.path = std::string(claim->word);
      slot.medium = nullptr;
      slot.read = 0;
      if (claim->opened) {
        reopen(lane, *claim->opened);
        continue;
      }
      slot.phase = Phase::opening;
      io_->open(lane, slot.path);
    }
  }

  /// A word given back after its file was opened once: opened again here,
  /// at once, and read only if its name still leads to that file; else it
  /// has the line of a file that cannot be opened.
  void reopen(std::size_t lane, const platform::FileId& id) {
    Slot& slot = slots_[lane];
    auto file = platform::File::reopen(slot.path, id);
    if (file.ok()) return opened(lane, std::move(file).value());
    slot.phase = Phase::free;
    worker_.ended(slot.index);
    worker_.report(slot.path, Failure{Failure::Step::open, {}});
  }

  /// Queues a read for every lane that has used up its data, if `more`, and
  /// the first read of every new file in any case; true when some request
  /// is in flight.
  bool requestReads(bool more) {
    bool waiting = false;
    for (std::size_t lane = 0; lane < slots_.size(); ++lane) {
      Slot& slot = slots_[lane];
      const bool first = slot.phase == Phase::unplaced || slot.phase == Phase::placed;
      if ((first || (more && slot.phase == Phase::supplied)) && engine_.needsData(lane)) {
        // Where it is not decided, a file's first read says whether its
        // data is in memory, at no cost of its own.
        const bool probe = slot.phase == Phase::unplaced;
        slot.phase = probe ? Phase::probing : Phase::reading;
        if (slot.medium && !probe) slot.timedSince = Medium::Clock::now();
        io_->read(lane, slot.file, slot.buffer.span(), probe);
      }
      waiting = waiting || slot.phase == Phase::opening || slot.phase == Phase::probing ||
                slot.phase == Phase::reading;
    }
    return waiting;
  }

  std::size_t claimed() const {
    std::size_t n = 0;
    for (const Slot& slot : slots_) n += slot.phase != Phase::free;
    return n;
  }

  /// Takes in one finished request.
  void handle(platform::FileBatch::Done& done) {
    using Kind = platform::FileBatch::Done::Kind;
    Slot& slot = slots_[done.slot];
    const bool probe = slot.phase == Phase::probing;
    if (slot.phase != Phase::opening) slot.phase = Phase::supplied;
    // A device turned serial while its file was read here side by side.
    // The read kept the device busy, as far as this worker can tell, while
    // the worker waited for it: one that came while the lanes hashed cost
    // nothing, whenever it ended.
    bool serialNow = false;
    if (const auto since = std::exchange(slot.timedSince, std::nullopt))
      serialNow = worker_.devices->readSide(
          *slot.medium, {std::max(*since, waitFrom_), waitTo_,
                         done.kind == Kind::data ? done.bytes : 0, slot.read == 0});
    switch (done.kind) {
      case Kind::openFailed:
        slot.phase = Phase::free;
        worker_.ended(slot.index);
        if (worker_.claims.takesLineAfterFailedOpen(slot.path))
          worker_.report(slot.path, Failure{Failure::Step::open, {}});
        break;
      case Kind::opened:
        opened(done.slot, std::move(done.file));
        break;
      case Kind::readFailed:
        engine_.abandon(done.slot);
        report(done.slot, Failure{Failure::Step::read, *done.err});
        break;
      case Kind::notInMemory:
        place(done.slot, placement().afterFirstRead(slot.index, slot.file, std::nullopt));
        break;
      case Kind::data:
        if (probe) {
          if (!place(done.slot, placement().afterFirstRead(slot.index, slot.file,
                                                          done.bytes == kBufferSize)))
            break;
        } else if (serialNow && handsBack(done.slot)) {
          break;
        }
        engine_.supply(done.slot, slot.buffer.span().first(done.bytes));
        worker_.tally.hashed(done.bytes);
        slot.read += done.bytes;
        break;
      case Kind::endOfFile:
        // Asked of memory alone, a FIFO whose writer has not come yet (the
        // batch opens one without waiting) reads as ended: ask again, waiting.
        if (probe && !slot.file.size()) break;
        if (engine_.canDetach() && engine_.withinOneBlock(done.slot)) {
          // A message shorter than a block would take a pass of the lanes
          // of its own, mostly empty: the single-stream digest is cheaper.
          engine_.detach(done.slot, worker_.hash);
          report(done.slot, worker_.hash.finish());
        } else {
          engine_.finishInput(done.slot);
        }
        break;
    }
  }

  /// A lane's file is open: the lane starts on it, and goes where
  /// Placement decides, if it can before a read.
  void opened(std::size_t lane, platform::File file) {
    Slot& slot = slots_[lane];
    slot.file = std::move(file);
    engine_.start(lane);
    const Placement::Decision decision = placement().opened(slot.index, slot.file);
    slot.phase = decision.where == Placement::Decision::Where::firstRead ? Phase::unplaced
                                                                          : Phase::placed;
    place(lane, decision);
  }

  /// A lane's file goes where `decision` says: read here, its reads timed
  /// for `decision.medium` (true), or to its device's thread, freeing the
  /// lane (false).
  bool place(std::size_t lane, const Placement::Decision& decision) {
    Slot& slot = slots_[lane];
    if (decision.where != Placement::Decision::Where::device) {
      slot.medium = decision.medium;
      return true;
    }
    engine_.abandon(lane);
    io_->close(std::move(slot.file));
    slot.phase = Phase::free;
    return false;
  }

  Placement placement() const { return Placement(worker_.devices); }

  /// A lane's file, read here side by side from a device that has since
  /// turned serial, goes to the device's thread, to be read there from its
  /// start, if most of it is still to read (true); the bytes it had count again there.
  bool handsBack(std::size_t lane) {
    Slot& slot = slots_[lane];
    const std::optional<std::uint64_t> size = slot.file.size();
    const std::uint64_t read = slot.read;
    if (!size || read >= *size / 2 || place(lane, placement().routed(slot.index, slot.file)))
      return false;
    worker_.tally.forget(read);
    return true;
  }

  /// The last files, one by one: each lane's file is finished on the lanes
  /// if its input is complete, else goes on alone, reading ahead.
  bool finishSingly() {
    for (std::size_t lane = 0; lane < slots_.size(); ++lane) {
      if (!engine_.active(lane)) continue;
      while (!engine_.needsData(lane) && !engine_.done(lane)) engine_.step();
      if (engine_.done(lane)) {
        report(lane, engine_.collect(lane));
        continue;
      }
      const std::optional<Outcome> outcome = finishAlone(lane);
      if (!outcome) return false;  // the run stopped
      report(lane, *outcome);
    }
    return worker_.outbox.send();
  }

  /// A needy lane's file, the only work left: detached and hashed on alone;
  /// where the engine cannot detach, hashed anew from its start on one
  /// stream when that is sooner than a lane alone, else on its lane;
  /// nullopt once the run stops.
  std::optional<Outcome> finishAlone(std::size_t lane) {
    Slot& slot = slots_[lane];
    slot.file.awaitWriter();  // read here from now on, not through the batch
    if (engine_.canDetach()) {
      engine_.detach(lane, worker_.hash);
    } else if (startsOver(slot) && slot.file.rewind()) {
      engine_.abandon(lane);
      worker_.tally.forget(slot.read);
    } else {
      return finishOnLane(lane);
    }
    // Timed as its reads on the lanes were.
    ReadsTold reads(worker_.devices);
    reads.medium = slot.medium;
    reads.readBefore = slot.read > 0;
    auto outcome = hashRest(slot.file, worker_.hash, worker_.buffer, true, &worker_.tally, &reads.times);
    reads.tellRest();
    return outcome;
  }

  /// Whether a slot's file is hashed sooner anew on one stream than on its
  /// lane alone, which runs at well under half one stream's speed (a whole
  /// group of lanes' time for one message): while half of it is still to read.
  static bool startsOver(const Slot& slot) {
    const std::optional<std::uint64_t> size = slot.file.size();
    return size && slot.read <= *size / 2;
  }

  /// A needy lane's file read to its end here and hashed on its lane;
  /// nullopt once the run stops.
  std::optional<Outcome> finishOnLane(std::size_t lane) {
    Slot& slot = slots_[lane];
    for (;;) {
      while (!engine_.needsData(lane) && !engine_.done(lane)) engine_.step();
      if (engine_.done(lane)) return engine_.collect(lane);
      if (worker_.tally.stopping()) {
        engine_.abandon(lane);
        return std::nullopt;
      }
      const auto n = slot.file.read(slot.buffer.span());
      if (n.failed()) {
        engine_.abandon(lane);
        return Failure{Failure::Step::read, n.error()};
      }
      if (*n == 0) {
        engine_.finishInput(lane);
        continue;
      }
      engine_.supply(lane, slot.buffer.span().first(*n));
      worker_.tally.hashed(*n);
    }
  }

  /// A slot's file is finished: closes it, frees the slot and reports it,
  /// if it takes a line.
  void report(std::size_t lane, const Outcome& outcome) {
    Slot& slot = slots_[lane];
    const bool takesLine = worker_.takesLine(slot.path, slot.file, outcome);
    io_->close(std::move(slot.file));
    slot.phase = Phase::free;
    worker_.ended(slot.index);
    if (takesLine) worker_.report(slot.path, outcome);
  }

  const Worker& worker_;
  std::vector<Slot> slots_;
  // Declared after the slots, so destroyed first: requests in flight end
  // before the buffers and paths they use go.
  const std::unique_ptr<platform::FileBatch> io_;
  Engine& engine_;
  const std::size_t finishSinglyAt_;
  std::vector<platform::FileBatch::Done> done_;
  Medium::Clock::time_point waitFrom_, waitTo_;  // the last wait for requests
  bool exhausted_ = false;                       // the last claim found no word
};

/// A worker's whole job: claims words until none is left and hashes each by
/// `plan`, its line sent on through the outbox. False once the run stops
/// (a write failed, or the run is interrupted).
bool checksumFiles(const Worker& worker, const WorkerPlan& plan);

/// A pool worker's part of the run: checksumFiles, then again for every
/// word a device gives back, until no word is left and none can come back
/// (true), or the run stops (false: the devices and the other workers stop too).
bool workerRuns(const Worker& worker, const WorkerPlan& plan);

/// A serial device's thread: hashes the words the device gives it, one
/// after another, each opened here and read ahead from its start, their
/// lines sent on through an outbox of its own, and tells the device how its
/// reads went; while the device reads side by side, claims words as a
/// worker by `plan` does until it turns serial again or the run ends.
/// Gives the devices up once the run stops.
void hashOnDevice(const Job& job, const WorkerPlan& plan, SeekingDevices& devices,
                  std::uint64_t device);

#pragma once

// What the pool's own files share and the rest of the run does not use: a
// worker's share of the run, the loop that keeps files in flight on an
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
  /// (true: the caller closes it). With devices to hand files to, memory is
  /// asked first (see memoryHolds), unless the file's device turned
  /// parallel on its reads: a file in memory, all of it, stays here, its
  /// start perhaps already in `hash`; one that is not is routed by its
  /// device. A file kept here that its device's schedule wants timed sets
  /// `medium`.
  bool handOver(const Claims::Claim& claim, platform::File& file, Medium*& medium) const {
    if (!devices) return false;
    std::size_t read = 0;
    if (devices->askMemoryFirst()) {
      if (const std::optional<Medium*> here = devices->readsHere(claim.index, file)) {
        medium = *here;
        devices->settled(claim.index);  // kept here: no device waits for it
        return false;
      }
    }
    if (memoryHolds(file, read)) {
      devices->settled(claim.index);
      return false;
    }
    const SeekingDevices::Route route = devices->route(claim.index, file);
    if (route.queued && read) {  // its start goes with it, to be read again there
      (void)hash.finish();
      tally.forget(read);
    }
    medium = route.medium;
    return route.queued;
  }
  /// Whether memory holds all of the open `file`: asked without a read
  /// while files are not found in memory (SeekingDevices::askMemoryFirst)
  /// and the OS can tell, else by a first read of memory alone into
  /// `buffer`, its `read` bytes hashed (then where that filled the buffer,
  /// the rest asked without a read, and taken as in memory where the OS
  /// cannot tell).
  bool memoryHolds(platform::File& file, std::size_t& read) const {
    if (devices->askMemoryFirst()) {
      if (const std::optional<bool> held = devices->allInMemory(file)) {
        devices->foundInMemory(*held);
        return *held;
      }
    }
    auto first = file.readFromMemory(buffer);
    if (first.failed()) return true;  // the read here fails again and says why
    devices->foundInMemory(first->has_value());
    if (!*first) return false;
    read = **first;
    hash.update(buffer.first(read));
    tally.hashed(read);
    return read < buffer.size() || devices->allInMemory(file).value_or(true);
  }
  /// The next word to hash, noted as on its way to the seeking devices.
  std::optional<Claims::Claim> claim() const {
    return devices ? devices->claim() : claims.claim();
  }
  /// The `index`-th word is done with, as far as the seeking devices wait for it.
  void settled(std::size_t index) const {
    if (devices) devices->settled(index);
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
  ReadTimes times;  ///< for hashRest: each chunk read ahead is told
  ReadsTold(const ReadsTold&) = delete;
  ReadsTold& operator=(const ReadsTold&) = delete;
  /// Tells what was read since the last chunk told.
  void tellRest() { tell(times); }

 private:
  void tell(const ReadTimes& now) {
    if (!medium || !devices_ || now.bytes == told_.bytes) return;
    const auto end = Medium::Clock::now();
    (void)devices_->readSide(
        *medium, {end - (now.waited - told_.waited), end, now.bytes - told_.bytes, told_.bytes == 0});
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
      // more are asked for them here but each one's first.
      const bool last = exhausted_ && claimed() <= finishSinglyAt_;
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
  struct Slot {
    std::size_t index = 0;  // of its word
    std::string path;
    platform::File file;
    bool claimed = false;    // holds a word whose line is not yet added
    bool waiting = false;    // a request of its is in flight
    bool probed = false;     // its first read was asked (of memory alone, with devices)
    bool probing = false;    // that read is in flight
    bool asked = false;      // memory was asked without a read instead, or need not be
    Medium* medium = nullptr;  // not in memory: its reads are timed for its device
    std::optional<Medium::Clock::time_point> timedSince;  // a timed read in flight, started then
    std::uint64_t read = 0;  // bytes read so far
    ByteBuffer buffer{kBufferSize};
  };

  /// Fills every free slot with the next word, queueing its open.
  void claimWords() {
    for (std::size_t lane = 0; lane < slots_.size() && !exhausted_; ++lane) {
      Slot& slot = slots_[lane];
      if (slot.claimed) continue;
      const std::optional<Claims::Claim> claim = worker_.claim();
      if (!claim) {
        exhausted_ = true;
        break;
      }
      slot.index = claim->index;
      slot.path = std::string(claim->word);
      slot.claimed = true;
      slot.probed = slot.asked = false;
      slot.medium = nullptr;
      slot.read = 0;
      if (claim->opened) {
        reopen(lane, *claim->opened);
        continue;
      }
      slot.waiting = true;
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
    slot.claimed = false;
    worker_.settled(slot.index);
    worker_.report(slot.path, Failure{Failure::Step::open, {}});
  }

  /// Queues a read for every lane that has used up its data, if `more`, and
  /// the first read of every new file in any case; true when some request
  /// is in flight.
  bool requestReads(bool more) {
    bool waiting = false;
    for (std::size_t lane = 0; lane < slots_.size(); ++lane) {
      Slot& slot = slots_[lane];
      if ((more || !slot.probed) && engine_.needsData(lane) && !slot.waiting) {
        // With seeking devices to hand it to, a file's first read says
        // whether its data is in memory, at no cost of its own.
        slot.probing = worker_.devices && !slot.probed && !slot.asked;
        slot.probed = true;
        if (slot.medium && !slot.probing) slot.timedSince = Medium::Clock::now();
        io_->read(lane, slot.file, slot.buffer.span(), slot.probing);
        slot.waiting = true;
      }
      waiting = waiting || slot.waiting;
    }
    return waiting;
  }

  std::size_t claimed() const {
    std::size_t n = 0;
    for (const Slot& slot : slots_) n += slot.claimed;
    return n;
  }

  /// Takes in one finished request.
  void handle(platform::FileBatch::Done& done) {
    using Kind = platform::FileBatch::Done::Kind;
    Slot& slot = slots_[done.slot];
    slot.waiting = false;
    const bool probe = std::exchange(slot.probing, false);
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
        slot.claimed = false;
        worker_.settled(slot.index);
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
        worker_.devices->foundInMemory(false);
        handOver(done.slot);  // else the next read waits for the device
        break;
      case Kind::data:
        if (probe) {
          worker_.devices->foundInMemory(true);
          // A full first read may be all memory holds of a larger file.
          if (done.bytes == kBufferSize && !worker_.devices->allInMemory(slot.file).value_or(true) &&
              handOver(done.slot))
            break;
          worker_.settled(slot.index);  // kept here: no device waits for it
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

  /// A lane's file is open: the lane starts on it, and where memory is to
  /// be asked without a read (see SeekingDevices::askMemoryFirst) and the
  /// OS can tell, a file not all in memory is routed by its device at once;
  /// one whose device turned parallel on its reads is read here, unasked,
  /// its reads timed.
  void opened(std::size_t lane, platform::File file) {
    Slot& slot = slots_[lane];
    slot.file = std::move(file);
    engine_.start(lane);
    if (!worker_.devices || !worker_.devices->askMemoryFirst()) return;
    if (const std::optional<Medium*> here = worker_.devices->readsHere(slot.index, slot.file)) {
      slot.asked = true;
      slot.medium = *here;
      worker_.settled(slot.index);  // kept here: no device waits for it
      return;
    }
    const std::optional<bool> held = worker_.devices->allInMemory(slot.file);
    slot.asked = held.has_value();
    if (!held) return;
    worker_.devices->foundInMemory(*held);
    if (*held)
      worker_.settled(slot.index);
    else
      handOver(lane);
  }

  /// Routes a lane's file, none of it hashed and not all in memory, by its
  /// device: to the device's thread, freeing the lane (true), or read here,
  /// its reads timed for the device while its schedule may change.
  bool handOver(std::size_t lane) {
    Slot& slot = slots_[lane];
    const SeekingDevices::Route route = worker_.devices->route(slot.index, slot.file);
    if (!route.queued) {
      slot.medium = route.medium;
      return false;
    }
    engine_.abandon(lane);
    io_->close(std::move(slot.file));
    slot.claimed = false;
    return true;
  }

  /// A lane's file, read here side by side from a device that has since
  /// turned serial, goes to the device's thread, to be read there from its
  /// start, if most of it is still to read (true); the bytes it had count again there.
  bool handsBack(std::size_t lane) {
    Slot& slot = slots_[lane];
    const std::optional<std::uint64_t> size = slot.file.size();
    const std::uint64_t read = slot.read;
    if (!size || read >= *size / 2 || !handOver(lane)) return false;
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
    slot.claimed = false;
    worker_.settled(slot.index);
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
  bool exhausted_ = false;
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

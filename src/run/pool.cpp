// The ways through many files: the pool, the plan chosen for it, the two
// loops a worker runs, and a seeking device's thread.

#include "run/pool.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/byte_buffer.h"
#include "hashing/sha384_lanes.h"
#include "hashing/single_streams.h"
#include "os/platform.h"
#include "run/file_checksum.h"
#include "run/medium.h"
#include "run/pool_internal.h"

using Where = Placement::Decision::Where;

Placement::Decision Placement::opened(std::size_t index, const platform::File& file) const {
  if (!devices_) return {};
  if (!devices_->askMemoryFirst()) return {Where::firstRead};
  if (const std::optional<Medium*> medium = devices_->readsHere(index, file))
    return here(index, *medium);
  const std::optional<bool> held = devices_->allInMemory(file);
  if (!held) return {Where::firstRead};
  devices_->foundInMemory(*held);
  return *held ? here(index) : routed(index, file);
}

Placement::Decision Placement::afterFirstRead(std::size_t index, const platform::File& file,
                                              std::optional<bool> filledBuffer) const {
  if (!devices_) return {};
  devices_->foundInMemory(filledBuffer.has_value());
  if (!filledBuffer) return routed(index, file);
  if (*filledBuffer && !devices_->allInMemory(file).value_or(true)) return routed(index, file);
  return here(index);
}

Placement::Decision Placement::routed(std::size_t index, const platform::File& file) const {
  const SeekingDevices::Route route = devices_->route(index, file);
  return {route.queued ? Where::device : Where::here, route.medium};
}

Placement::Decision Placement::here(std::size_t index, Medium* medium) const {
  devices_->settled(index);
  return {Where::here, medium};
}

namespace {

// With this many files or fewer in flight and nothing left to claim, the
// lanes would mostly idle: the last files go on singly.
constexpr std::size_t kFinishSinglyAt = 2;

// Files in flight pay only where every worker gets more files than this;
// with fewer, most of their lanes would idle from the start.
constexpr std::size_t kFewFilesPerWorker = 2;

// Open files a slot may hold: one still closing (closes are queued with
// the batch) while the next one opens.
constexpr std::size_t kOpenPerSlot = 2;

// Open files kept for everything else the process holds: the standard
// streams, the log, each worker's batch ring and the like.
constexpr std::size_t kOpenBesides = 16;

/// The files `workers` workers hold open at most, files in flight or one at
/// a time, with kOpenBesides for everything else.
std::size_t heldOpen(std::size_t workers, bool inFlight) {
  return workers * (inFlight ? WorkerPlan::kSlots * kOpenPerSlot : 1) + kOpenBesides;
}

/// How many devices may have a thread of their own: each holds a file open,
/// and one whose device turns parallel claims words as a worker, holding a
/// worker's files; so as many as the limit on open files leaves beside the
/// workers', SeekingDevices::kThreads at most.
std::size_t deviceThreads(std::size_t openFiles, std::size_t workers, const WorkerPlan& plan) {
  const std::size_t held = heldOpen(workers, plan.inFlight);
  const std::size_t each = heldOpen(1, plan.inFlight) - kOpenBesides;
  return std::clamp<std::size_t>(openFiles > held ? (openFiles - held) / each : 0, 1,
                                 SeekingDevices::kThreads);
}

template <Sha384Engine Engine>
bool inFlight(const Worker& worker, std::unique_ptr<platform::FileBatch> io, Engine& engine) {
  return FilesInFlight<Engine>(worker, std::move(io), engine, kFinishSinglyAt).run();
}

bool oneAtATime(const Worker& worker) {
  for (;;) {
    if (worker.tally.stopping()) return false;  // no file is started once the run stops
    const std::optional<Claims::Claim> claim = worker.claim();
    if (!claim) return worker.outbox.send();
    const std::string filepath(claim->word);
    // A file read here from a device that reads side by side has its reads
    // timed for the device's schedule, as the files in flight do.
    ReadsTold reads(worker.devices);
    // With no word left to claim, a core is idle or soon will be: let a
    // helper read ahead while this thread hashes.
    bool handed = false;
    const auto outcome = checksumWord(
        worker.claims, filepath, worker.hash, worker.buffer, worker.claims.exhausted(),
        &worker.tally,
        [&](platform::File& file) {
          return handed = worker.handOver(*claim, file, reads.medium);
        },
        claim->opened, &reads.times);
    reads.tellRest();
    // A word handed over is its device's now: it may even be back already,
    // read ahead there for a worker to hash.
    if (!handed) worker.ended(claim->index);
    if (!outcome) continue;
    worker.report(filepath, *outcome);
    if (worker.outbox.full() && !worker.outbox.send()) return false;
  }
}

/// One worker of the pool: hashes the files it claims, with a digest and a
/// buffer of its own, and hands their lines to the writer through an outbox.
void checksumWorker(const Job& job, const WorkerPlan& plan, SeekingDevices& devices) {
  Sha384 hash(job.provider);
  ByteBuffer buffer{kBufferSize};
  const Worker worker{job.claims, job.provider, hash, buffer.span(), job.format,
                      job.checksumsChan.outbox(), job.state.tally(), &devices};
  // A stop means a failed write or an interrupt, which the driver handles.
  (void)workerRuns(worker, plan);
}

/// `count` workers started on threads of their own, fewer where threads
/// cannot be had (`failure` then says why).
std::vector<std::thread> startWorkers(const Job& job, const WorkerPlan& plan,
                                      SeekingDevices& devices, std::size_t count,
                                      std::string& failure) {
  std::vector<std::thread> workers;
  try {
    while (workers.size() < count)
      workers.emplace_back(checksumWorker, std::cref(job), std::cref(plan), std::ref(devices));
  } catch (const std::system_error& e) {
    failure = e.what();
  }
  return workers;
}

}  // namespace

WorkerPlan choosePlan(std::size_t files, std::size_t workers, std::size_t openFiles,
                      bool osBatches, const LaneKernel* lanes) {
  WorkerPlan plan;
  plan.lanes = lanes;
  plan.batched = osBatches;
  plan.inFlight = files > kFewFilesPerWorker * workers && openFiles >= heldOpen(workers, true) &&
                  (plan.lanes || plan.batched);
  return plan;
}

WorkerPlan withoutBatches(const WorkerPlan& plan) {
  WorkerPlan settled = plan;
  settled.batched = false;
  settled.inFlight = plan.inFlight && plan.lanes;  // one by one pays only on lanes
  return settled;
}

bool checksumFiles(const Worker& worker, const WorkerPlan& plan) {
  if (!plan.inFlight) return oneAtATime(worker);
  auto io = plan.batched ? platform::FileBatch::create(WorkerPlan::kSlots)
                         : platform::FileBatch::oneByOne();
  if (plan.batched && !io->batched()) return checksumFiles(worker, withoutBatches(plan));
  if (plan.lanes) {
    const auto lanes = std::make_unique<Sha384Lanes>(*plan.lanes);
    return inFlight(worker, std::move(io), *lanes);
  }
  const auto streams = std::make_unique<SingleStreams>(worker.provider);
  return inFlight(worker, std::move(io), *streams);
}

bool workerRuns(const Worker& worker, const WorkerPlan& plan) {
  if (!worker.devices) return checksumFiles(worker, plan);
  worker.devices->workerStarts();
  while (checksumFiles(worker, plan))
    if (!worker.devices->moreWords()) return true;
  worker.devices->giveUp();
  return false;
}

namespace {

/// The `word`, hashed alone by `own`, a device's thread, each 1 MiB read
/// told to the device; once the device goes parallel, the word goes back to
/// start over with the others if most of it is still to read. Where the
/// device brings data faster than this thread would hash it, the word goes
/// back to a worker who hashes it, at once or, found so part way, while
/// most of it is still to read, and the file is read here ahead of that
/// worker, in order. A word whose name no longer leads to the file
/// opened for it (gone, or another file put there) has the line of a file
/// that cannot be opened. False once the run stops.
bool hashAlone(const Worker& own, SeekingDevices& devices, std::uint64_t device,
               const Claims::Opened& word) {
  const std::string path(own.claims.word(word.index));
  const auto opening = Medium::Clock::now();
  auto file = platform::File::reopen(path, word.id);
  if (file.failed()) {
    own.report(path, Failure{Failure::Step::open, {}});
    return true;
  }
  // The open waits for the device as its reads do (an inode, an extent
  // tree, a resident file's data): it is timed with them.
  const auto opened = Medium::Clock::now() - opening;
  // Read ahead from the start: the disk streams while this thread hashes.
  file->willReadInOrder();
  // What memory already held of a file (read before, a run interrupted)
  // came without the device: such a file shows nothing of it, and is not told.
  const std::optional<platform::Held> held = devices.inMemory(*file);
  const bool judged = !held || *held == platform::Held::none;
  const std::uint64_t size = file->size().value_or(0);
  bool ahead = devices.readsAhead(device, word, size);
  // How the reads go is told as they go, so that a large file need not
  // end before a fast device's other files go back to the workers.
  ReadTimes times, told;
  times.waited = opened;
  auto since = opening;
  bool parallel = false;
  const auto tell = [&](std::size_t files, const ReadTimes& now, const Claims::Opened* startsOver) {
    const auto at = Medium::Clock::now();
    Medium::Alone reads{files, now.bytes - told.bytes, now.waited - told.waited, at - since};
    reads.hashed = !ahead;
    if (now.first && !told.first) {
      reads.reached = 1;
      reads.reaching = opened + *now.first;
      reads.reachedBytes = now.firstBytes;
    }
    parallel = devices.readAlone(device, reads, startsOver);
    told.bytes = now.bytes;
    told.waited = now.waited;
    told.first = now.first;
    since = at;
  };
  if (!ahead) {
    bool startsOver = false;
    times.progress = [&](const ReadTimes& now) {
      if (!judged || now.bytes - told.bytes < Medium::kBytesToJudge / 4) return true;
      // Where most of it is still to read, it starts over with the others
      // if the device goes parallel, or with a worker if it turns out to
      // bring data faster than this thread hashes it, while this thread
      // reads the rest ahead: what was read comes from memory then.
      const bool mostUnread = now.bytes < size / 2;
      tell(0, now, mostUnread ? &word : nullptr);
      startsOver = parallel && mostUnread;
      ahead = !startsOver && mostUnread && devices.readsAhead(device, word, size);
      return !startsOver && !ahead;
    };
    const std::uint64_t counted = own.tally.bytes();
    const auto outcome = hashRest(*file, own.hash, own.buffer, true, &own.tally, &times);
    // A file that went back counts its bytes again where it starts over.
    if (startsOver || ahead) own.tally.forget(own.tally.bytes() - counted);
    if (startsOver) return true;
    if (!ahead) {
      if (!outcome) return false;
      const bool takesLine = own.takesLine(path, *file, *outcome);
      (void)file->close();
      if (takesLine) own.report(path, *outcome);
      if (judged) tell(1, times, nullptr);
      return true;
    }
  }
  // Read ahead for the worker the word went back to, from where this
  // thread is in the file.
  times.progress = [&](const ReadTimes& now) {
    if (judged && now.bytes - told.bytes >= Medium::kBytesToJudge / 4) tell(0, now, nullptr);
    return !parallel;  // the worker reads the rest, side by side with others
  };
  const bool read = readRest(*file, own.buffer, own.tally, times);
  (void)file->close();
  if (read && judged) tell(1, times, nullptr);
  return !own.tally.stopping();
}

}  // namespace

void hashOnDevice(const Job& job, const WorkerPlan& plan, SeekingDevices& devices,
                  std::uint64_t device) {
  Sha384 hash(job.provider);
  ByteBuffer buffer{kBufferSize};
  const Worker own{job.claims, job.provider, hash, buffer.span(), job.format,
                   job.checksumsChan.outbox(), job.state.tally(), &devices};
  // While the device reads side by side, this thread claims words as a
  // worker does: its core and its requests in flight join the pool's.
  const auto meanwhile = [&] { return checksumFiles(own, plan); };
  // On trial, it reads its words on trial itself, side by side, at once:
  // a worker busy with its own requests took one 4-5 ms late now and then,
  // and a cloud disk then looked no faster side by side. Only where its
  // requests go out together (a batch in flight).
  Worker trying = own;
  trying.triesOf = device;
  const auto tries = [&] { return checksumFiles(trying, plan); };
  const bool triesHere = plan.inFlight && plan.batched;
  while (const std::optional<Claims::Opened> word =
             devices.next(device, meanwhile, triesHere ? tries : std::function<bool()>())) {
    if (!hashAlone(own, devices, device, *word)) break;
    // Its lines go out before it waits: the device may go side by side a while.
    if ((own.outbox.full() || !devices.serial(device)) && !own.outbox.send()) break;
  }
  if (job.state.stopping() || !own.outbox.send()) devices.giveUp();
}

std::optional<Error> checksumPool(const Job& job, std::size_t workers,
                                  const SeekingDevices::StorageOf& storageOf,
                                  const SeekingDevices::InMemory& inMemory) {
  const std::size_t files = job.claims.size();
  const std::size_t openFiles = platform::openFileLimit();
  const LaneKernel* const lanes = widestLaneKernel();
  // Whether the OS takes requests in batches matters only where files in
  // flight could pay; asking costs setting up a batch.
  const WorkerPlan maybe = choosePlan(files, workers, openFiles, true, lanes);
  const bool osBatches =
      maybe.inFlight && platform::FileBatch::create(WorkerPlan::kSlots)->batched();
  const WorkerPlan plan = choosePlan(files, workers, openFiles, osBatches, lanes);
  SeekingDevices devices(
      storageOf, inMemory, job.claims,
      [&job, &plan](SeekingDevices& d, std::uint64_t id) { hashOnDevice(job, plan, d, id); },
      deviceThreads(openFiles, workers, plan));
  std::string failure;
  std::vector<std::thread> pool = startWorkers(job, plan, devices, workers, failure);
  // Fewer workers than hoped still finish the run; none at all cannot.
  std::optional<Error> err;
  if (pool.empty() && workers > 0) err = Error{"start thread: " + failure};
  for (std::thread& worker : pool) worker.join();
  devices.finish();
  return err;
}

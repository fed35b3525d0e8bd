// The ways through many files: the pool, the method chosen for it, and the
// two loops a worker runs.

#include "run/pool.h"

#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/byte_buffer.h"
#include "run/file_checksum.h"
#include "run/files_in_flight.h"
#include "os/platform.h"
#include "hashing/sha384_lanes.h"
#include "hashing/single_streams.h"

namespace {

// With this many files or fewer in flight and nothing left to claim, the
// lanes would mostly idle: the last files go on singly.
constexpr std::size_t kFinishSinglyAt = 2;

template <Sha384Engine Engine>
bool inFlight(const Worker& worker, std::unique_ptr<platform::FileBatch> io, Engine& engine) {
  return FilesInFlight<Engine>(worker, std::move(io), engine, kFinishSinglyAt).run();
}

bool oneAtATime(const Worker& worker) {
  for (;;) {
    if (worker.tally.stopping()) return false;  // no file is started once the run stops
    if (worker.devices) worker.devices->waitForRoom();
    const std::optional<Claims::Claim> claim = worker.claim();
    if (!claim) return worker.outbox.send();
    const std::string filepath(claim->word);
    // With no word left to claim, a core is idle or soon will be: let a
    // helper read ahead while this thread hashes.
    const auto outcome =
        checksumWord(worker.claims, filepath, worker.hash, worker.buffer, worker.claims.exhausted(),
                     &worker.tally,
                     [&](platform::File& file) { return worker.handOver(*claim, file); });
    worker.settled(claim->index);
    if (!outcome) continue;
    worker.report(filepath, *outcome);
    if (worker.outbox.full() && !worker.outbox.send()) return false;
  }
}

}  // namespace

Method chooseMethod(std::size_t files, std::size_t workers, std::size_t openFiles,
                    bool osBatches, const LaneKernel* lanes) {
  Method method;
  method.lanes = lanes;
  method.batched = osBatches;
  method.inFlight = files > 2 * workers && openFiles >= 2 * workers * Method::kSlots + 16 &&
                    (method.lanes || method.batched);
  return method;
}

Method withoutBatches(const Method& method) {
  Method settled = method;
  settled.batched = false;
  settled.inFlight = method.inFlight && method.lanes;  // one by one pays only on lanes
  return settled;
}

bool checksumFiles(const Worker& worker, const Method& method) {
  if (!method.inFlight) return oneAtATime(worker);
  auto io = method.batched ? platform::FileBatch::create(Method::kSlots)
                           : platform::FileBatch::oneByOne();
  if (method.batched && !io->batched()) return checksumFiles(worker, withoutBatches(method));
  if (method.lanes) {
    const auto lanes = std::make_unique<Sha384Lanes>(*method.lanes);
    return inFlight(worker, std::move(io), *lanes);
  }
  const auto streams = std::make_unique<SingleStreams>(worker.provider);
  return inFlight(worker, std::move(io), *streams);
}

namespace {

/// One worker of the pool: hashes the files it claims, with a digest and a
/// buffer of its own, and hands their lines to the writer through an outbox.
void checksumWorker(Claims& claims, const Method& method, const Sha384Provider& provider,
                    const LineFormat& format, LineWriter& checksumsChan, RunState& state,
                    SeekingDevices& devices) {
  Sha384 hash(provider);
  ByteBuffer buffer{kBufferSize};
  const Worker worker{claims, provider,        hash,          buffer.span(), format,
                      checksumsChan.outbox(), state.tally(), &devices};
  // A stop means a failed write or an interrupt, which the driver handles.
  (void)checksumFiles(worker, method);
}

}  // namespace

Result<Method> checksumPool(Claims& claims, std::size_t workers, const Sha384Provider& provider,
                            const LineFormat& format, LineWriter& checksumsChan,
                            RunState& state, const SeekingDevices::DeviceOf& deviceOf) {
  const std::size_t files = claims.size();
  const std::size_t openFiles = platform::openFileLimit();
  const LaneKernel* const lanes = widestLaneKernel();
  // Whether the OS takes requests in batches matters only where files in
  // flight could pay; asking costs setting up a batch.
  const Method maybe = chooseMethod(files, workers, openFiles, true, lanes);
  const bool osBatches =
      maybe.inFlight && platform::FileBatch::create(Method::kSlots)->batched();
  const Method method = chooseMethod(files, workers, openFiles, osBatches, lanes);
  SeekingDevices devices(deviceOf, claims, provider, format, checksumsChan, state);
  std::vector<std::thread> pool;
  std::optional<Error> err;
  try {
    while (pool.size() < workers)
      pool.emplace_back(checksumWorker, std::ref(claims), std::cref(method), std::cref(provider),
                        std::cref(format), std::ref(checksumsChan), std::ref(state),
                        std::ref(devices));
  } catch (const std::system_error& e) {
    // Fewer workers than hoped still finish the run; none at all cannot.
    if (pool.empty()) err = Error{std::string("start thread: ") + e.what()};
  }
  for (std::thread& worker : pool) worker.join();
  devices.finish();
  if (err) return *err;
  return method;
}

// The ways through many files: the pool, the method chosen for it, and the
// two loops a worker runs.

#include "checksum.h"

#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "byte_buffer.h"
#include "file_checksum.h"
#include "files_in_flight.h"
#include "platform.h"
#include "sha384_lanes.h"
#include "single_streams.h"

namespace {

// With this many files or fewer in flight and nothing left to claim, the
// lanes would mostly idle: the last files go on singly.
constexpr std::size_t kFinishSinglyAt = 2;

template <Sha384Engine Engine>
bool inFlight(Claims& claims, std::unique_ptr<platform::FileBatch> io, Engine& engine,
              const Sha384Provider& provider, LineWriter::Outbox& outbox, bool checksumOnly) {
  Sha384 single(provider);
  ByteBuffer buffer{kBufferSize};
  return FilesInFlight<Engine>(claims, std::move(io), engine, single, buffer.span(),
                               kFinishSinglyAt, outbox, checksumOnly)
      .run();
}

bool oneAtATime(Claims& claims, const Sha384Provider& provider, LineWriter::Outbox& outbox,
                bool checksumOnly) {
  Sha384 hash(provider);
  ByteBuffer buffer{kBufferSize};
  const std::atomic<bool>& refusing = outbox.refusing();
  for (;;) {
    if (refusing) return false;  // no file is started once lines are refused
    const std::optional<std::string_view> word = claims.claim();
    if (!word) return outbox.send();
    const std::string filepath(*word);
    // With no word left to claim, a core is idle or soon will be: let a
    // helper read ahead while this thread hashes.
    const auto outcome = checksumWord(filepath, claims.selected, hash, buffer.span(),
                                      claims.exhausted(), outbox.reading());
    if (refusing) return false;  // the outcome may be a file cut short
    if (!outcome) continue;
    outbox.add(resultLine(filepath, *outcome, checksumOnly));
    if (outbox.full() && !outbox.send()) return false;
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

bool checksumFiles(Claims& claims, const Method& method, const Sha384Provider& provider,
                   LineWriter::Outbox& outbox, bool checksumOnly) {
  if (!method.inFlight) return oneAtATime(claims, provider, outbox, checksumOnly);
  auto io = method.batched ? platform::FileBatch::create(Method::kSlots)
                           : platform::FileBatch::oneByOne();
  if (method.batched && !io->batched())
    return checksumFiles(claims, withoutBatches(method), provider, outbox, checksumOnly);
  if (method.lanes) {
    const auto lanes = std::make_unique<Sha384Lanes>(*method.lanes);
    return inFlight(claims, std::move(io), *lanes, provider, outbox, checksumOnly);
  }
  const auto streams = std::make_unique<SingleStreams>(provider);
  return inFlight(claims, std::move(io), *streams, provider, outbox, checksumOnly);
}

namespace {

/// One worker of the pool: hashes the files it claims and hands their lines
/// to the writer through an outbox of its own.
void checksumWorker(Claims& claims, const Method& method, const Sha384Provider& provider,
                    LineWriter& checksumsChan, bool checksumOnly) {
  // A refusal means a failed write or an interrupt, which the driver handles.
  (void)checksumFiles(claims, method, provider, checksumsChan.outbox(), checksumOnly);
}

}  // namespace

Result<Method> checksumPool(Claims& claims, std::size_t workers, const Sha384Provider& provider,
                            LineWriter& checksumsChan, bool checksumOnly) {
  const std::size_t files = claims.words.size();
  const std::size_t openFiles = platform::openFileLimit();
  const LaneKernel* const lanes = widestLaneKernel();
  // Whether the OS takes requests in batches matters only where files in
  // flight could pay; asking costs setting up a batch.
  const Method maybe = chooseMethod(files, workers, openFiles, true, lanes);
  const bool osBatches =
      maybe.inFlight && platform::FileBatch::create(Method::kSlots)->batched();
  const Method method = chooseMethod(files, workers, openFiles, osBatches, lanes);
  std::vector<std::thread> pool;
  std::optional<Error> err;
  try {
    while (pool.size() < workers)
      pool.emplace_back(checksumWorker, std::ref(claims), std::cref(method), std::cref(provider),
                        std::ref(checksumsChan), checksumOnly);
  } catch (const std::system_error& e) {
    // Fewer workers than hoped still finish the run; none at all cannot.
    if (pool.empty()) err = Error{std::string("start thread: ") + e.what()};
  }
  for (std::thread& worker : pool) worker.join();
  return {method, err};
}

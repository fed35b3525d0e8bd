// One file's digest.

#include "run/file_checksum.h"

#include <functional>
#include <memory>

#include "os/read_ahead.h"

namespace {

// A failed or stopped file leaves the digest clean for the next one.
Outcome failed(Sha384& hash, Failure failure) {
  (void)hash.finish();
  return failure;
}
std::optional<Outcome> stopped(Sha384& hash) {
  (void)hash.finish();
  return std::nullopt;
}

// Whether the run has stopped, as far as this reader is told.
bool stopping(const RunState::Tally* tally) { return tally && tally->stopping(); }

// Counts `n` bytes hashed, if there is a tally to count them.
void count(RunState::Tally* tally, std::size_t n) {
  if (tally) tally->hashed(n);
}

// The rest of a file, from the helper `reader` that reads it ahead while
// this thread hashes; nullopt once the run stops.
std::optional<Outcome> hashReadAhead(ReadAhead& reader, Sha384& hash, RunState::Tally* tally,
                                     ReadTimes* times) {
  const auto waitedBefore = times ? times->waited : std::chrono::steady_clock::duration{};
  for (;;) {
    if (stopping(tally)) return stopped(hash);
    auto chunk = reader.next();
    if (chunk.failed()) return failed(hash, {Failure::Step::read, chunk.error()});
    if (times) {
      times->bytes += chunk->size();
      times->waited = waitedBefore + reader.waited();
      if (times->progress && !times->progress(*times)) return stopped(hash);
    }
    if (chunk->empty()) return hash.finish();
    hash.update(*chunk);
    count(tally, chunk->size());
  }
}

// One read of `f` into `buffer`, timed into `times` where given.
Result<std::size_t> timedRead(platform::File& f, std::span<std::byte> buffer, ReadTimes* times) {
  if (!times) return f.read(buffer);
  const auto since = std::chrono::steady_clock::now();
  auto n = f.read(buffer);
  const auto waited = std::chrono::steady_clock::now() - since;
  times->waited += waited;
  if (n.ok()) times->bytes += *n;
  if (!times->first) {
    times->first = waited;
    times->firstBytes = n.ok() ? *n : 0;
  }
  return n;
}

}  // namespace

std::optional<Outcome> hashRest(platform::File& f, Sha384& hash, std::span<std::byte> buffer,
                                bool readAhead, RunState::Tally* tally, ReadTimes* times) {
  std::uint64_t read = 0;
  std::uint64_t told = 0;  // what `times` told its progress
  for (;;) {
    if (stopping(tally)) return stopped(hash);
    const auto n = timedRead(f, buffer, times);
    if (n.failed()) return failed(hash, {Failure::Step::read, n.error()});
    if (*n == 0) return hash.finish();
    hash.update(buffer.first(*n));
    count(tally, *n);
    read += *n;
    // Progress is told a chunk at a time, as a helper tells it.
    if (times && times->progress && read - told >= ReadAhead::kChunk) {
      told = read;
      if (!times->progress(*times)) return stopped(hash);
    }
    // Without a helper thread to be had, the file goes on here.
    if (readAhead && *n == buffer.size() && read >= kReadAheadFrom) {
      auto reader = ReadAhead::start(f, ReadAhead::kChunk);
      if (reader.ok()) return hashReadAhead(**reader, hash, tally, times);
      readAhead = false;
    }
  }
}

bool readRest(platform::File& f, std::span<std::byte> buffer, const RunState::Tally& tally,
              ReadTimes& times) {
  for (;;) {
    if (tally.stopping()) return false;
    const auto n = timedRead(f, buffer, &times);
    if (n.failed()) return false;
    if (times.progress && !times.progress(times)) return false;
    if (*n == 0) return true;
  }
}

Outcome calculateChecksum(const std::string& filepath, Sha384& hash, std::span<std::byte> buffer,
                          bool readAhead) {
  auto file = platform::File::openRead(filepath);
  if (file.failed()) return Failure{Failure::Step::open, {}};
  return *hashRest(*file, hash, buffer, readAhead);  // with no tally it never stops
}

std::optional<Outcome> checksumWord(const Claims& claims, const std::string& word, Sha384& hash,
                                    std::span<std::byte> buffer, bool readAhead,
                                    RunState::Tally* tally,
                                    const std::function<bool(platform::File&)>& handOver,
                                    const std::optional<platform::FileId>& opened,
                                    ReadTimes* times) {
  auto file = opened ? platform::File::reopen(word, *opened) : platform::File::openRead(word);
  if (file.failed()) {
    if (!opened && !claims.takesLineAfterFailedOpen(word)) return std::nullopt;
    return Failure{Failure::Step::open, {}};
  }
  if (handOver && handOver(*file)) return std::nullopt;
  std::optional<Outcome> outcome = hashRest(*file, hash, buffer, readAhead, tally, times);
  if (outcome && outcome->failed() && outcome->error().step == Failure::Step::read &&
      !claims.takesLineAfterFailedRead(word, *file))
    return std::nullopt;
  return outcome;
}

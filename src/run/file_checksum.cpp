// One file's digest.

#include "run/file_checksum.h"

#include <memory>

#include "os/read_ahead.h"

namespace {

// A failed or stopped file leaves the digest clean for the next one.
Outcome failed(Sha384& hash, Failure failure) {
  (void)hash.finish();
  return failure;
}

// The rest of a file read on a helper while this thread hashes; nullopt
// when no helper thread could be had.
std::optional<Outcome> hashReadAhead(platform::File& f, Sha384& hash, const Reading& reading) {
  auto reader = ReadAhead::start(f, ReadAhead::kChunk);
  if (reader.failed()) return std::nullopt;
  for (;;) {
    if (reading.stopped()) return failed(hash, {Failure::Step::stopped, {}});
    auto chunk = (*reader)->next();
    if (chunk.failed()) return failed(hash, {Failure::Step::read, chunk.error()});
    if (chunk->empty()) return hash.finish();
    hash.update(*chunk);
    reading.count(chunk->size());
  }
}

}  // namespace

Outcome hashRest(platform::File& f, Sha384& hash, std::span<std::byte> buffer, bool readAhead,
                 const Reading& reading) {
  for (;;) {
    if (reading.stopped()) return failed(hash, {Failure::Step::stopped, {}});
    const auto n = f.read(buffer);
    if (n.failed()) return failed(hash, {Failure::Step::read, n.error()});
    if (*n == 0) return hash.finish();
    hash.update(buffer.first(*n));
    reading.count(*n);
    // A full first buffer means a file worth overlapping reads with hashing.
    if (readAhead && *n == buffer.size()) {
      if (auto outcome = hashReadAhead(f, hash, reading)) return std::move(*outcome);
      readAhead = false;
    }
  }
}

Outcome calculateChecksum(const std::string& filepath, Sha384& hash, std::span<std::byte> buffer,
                          bool readAhead) {
  auto file = platform::File::openRead(filepath);
  if (file.failed()) return Failure{Failure::Step::open, {}};
  return hashRest(*file, hash, buffer, readAhead);
}

std::optional<Outcome> checksumWord(const Claims& claims, const std::string& word, Sha384& hash,
                                    std::span<std::byte> buffer, bool readAhead,
                                    const Reading& reading,
                                    const std::function<bool(platform::File&)>& handOver) {
  auto file = platform::File::openRead(word);
  if (file.failed()) {
    if (!claims.takesLineAfterFailedOpen(word)) return std::nullopt;
    return Failure{Failure::Step::open, {}};
  }
  if (handOver && handOver(*file)) return std::nullopt;
  Outcome outcome = hashRest(*file, hash, buffer, readAhead, reading);
  if (outcome.failed() && outcome.error().step == Failure::Step::read &&
      !claims.takesLineAfterFailedRead(word, *file))
    return std::nullopt;
  return outcome;
}

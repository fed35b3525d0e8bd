// A file's checksum and its result line, and the worker's loops over the
// words it claims: one file at a time, or eight in flight (files_in_flight.h).

#include "checksum.h"

#include <memory>

#include "byte_buffer.h"
#include "files_in_flight.h"
#include "platform.h"
#include "read_ahead.h"
#include "sha384_lanes.h"

namespace {
constexpr std::string_view kOpenFailure = "Unable to open file ";
}

std::string toHex(std::span<const std::byte> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto b = std::to_integer<unsigned>(bytes[i]);
    hex[2 * i] = kDigits[b >> 4];
    hex[2 * i + 1] = kDigits[b & 0xf];
  }
  return hex;
}

namespace fileparts {

Error openFailure(std::string_view filepath) {
  return Error{std::string(kOpenFailure) + std::string(filepath)};
}

Error readFailure(std::string_view filepath, const Error& reason) {
  return Error{"read " + std::string(filepath) + ": " + reason.text};
}

bool takesLine(const std::string& word, bool selected) {
  return selected || platform::statPath(word) == platform::PathKind::file;
}

Result<std::string> hashRest(const std::string& filepath, platform::File& f, Sha384& hash,
                             std::span<std::byte> buffer, bool readAhead) {
  auto failed = [&](const Error& err) -> Result<std::string> {
    (void)hash.finish();  // leave the digest clean for the next file
    return {{}, readFailure(filepath, err)};
  };
  for (;;) {
    auto [n, err] = f.read(buffer);
    if (err) return failed(*err);
    if (n == 0) break;
    hash.update(buffer.first(n));
    // A full first buffer means a file worth overlapping reads with hashing.
    if (readAhead && n == buffer.size()) {
      auto [reader, startErr] = ReadAhead::start(f, ReadAhead::kChunk);
      if (startErr) continue;  // no helper thread to be had: read here
      for (;;) {
        auto [chunk, readErr] = reader->next();
        if (readErr) return failed(*readErr);
        if (chunk.empty()) break;
        hash.update(chunk);
      }
      break;
    }
  }
  return {toHex(hash.finish()), {}};
}

}  // namespace fileparts

Result<std::string> calculateChecksum(const std::string& filepath, Sha384& hash,
                                      std::span<std::byte> buffer, bool readAhead) {
  // A selected word always takes a line.
  return *checksumWord(filepath, true, hash, buffer, readAhead);
}

std::optional<Result<std::string>> checksumWord(const std::string& word, bool selected,
                                                Sha384& hash, std::span<std::byte> buffer,
                                                bool readAhead) {
  // The open does the selecting: only when it fails is the file system asked
  // what the word names, so that a file to hash costs no separate query.
  auto [file, err] = platform::File::openRead(word);
  if (err) {
    if (!fileparts::takesLine(word, selected)) return std::nullopt;
    return Result<std::string>{{}, fileparts::openFailure(word)};
  }
  Result<std::string> outcome = fileparts::hashRest(word, file, hash, buffer, readAhead);
  // Some systems open a directory, and reading it then fails: no line.
  if (outcome.err && !selected && file.isDirectory()) return std::nullopt;
  return outcome;
}

void appendResultLine(std::string& out, std::string_view filepath,
                      const Result<std::string>& checksum, bool checksumOnly) {
  if (checksum.err) {
    out += checksum.err->text;
  } else {
    out += checksum.value;
    if (!checksumOnly) {
      out += " - ";
      out += filepath;
    }
  }
  out += '\n';
}

namespace {

// Eight messages on the single-stream digest, in the multi-lane engine's
// interface: each piece is hashed as it is supplied.
class SingleStreams {
 public:
  explicit SingleStreams(const Sha384Provider& provider)
      : hashes_{Sha384(provider), Sha384(provider), Sha384(provider), Sha384(provider),
                Sha384(provider), Sha384(provider), Sha384(provider), Sha384(provider)} {}
  void start(std::size_t lane) { lanes_[lane] = {true, false, {}}; }
  bool active(std::size_t lane) const { return lanes_[lane].active; }
  bool needsData(std::size_t lane) const { return active(lane) && !lanes_[lane].done; }
  void supply(std::size_t lane, std::span<const std::byte> data) { hashes_[lane].update(data); }
  void finishInput(std::size_t lane) { lanes_[lane] = {true, true, hashes_[lane].finish()}; }
  bool step() { return false; }
  bool done(std::size_t lane) const { return lanes_[lane].active && lanes_[lane].done; }
  bool withinOneBlock(std::size_t) const { return false; }  // nothing to gain here
  Sha384::Digest collect(std::size_t lane) {
    lanes_[lane].active = false;
    return lanes_[lane].digest;
  }
  void detach(std::size_t lane, Sha384& hash) {
    hashes_[lane].swap(hash);
    lanes_[lane].active = false;
  }
  void abandon(std::size_t lane) {
    (void)hashes_[lane].finish();
    lanes_[lane].active = false;
  }

 private:
  struct Lane {
    bool active = false;
    bool done = false;
    Sha384::Digest digest{};
  };
  Sha384 hashes_[Sha384Lanes::kLanes];
  Lane lanes_[Sha384Lanes::kLanes];
};
static_assert(Sha384Engine<SingleStreams>);

// With this many files or fewer in flight and nothing left to claim, the
// lanes would mostly idle: the last files go on alone.
constexpr std::size_t kGoAlone = 2;

template <Sha384Engine Engine>
bool inFlight(Claims& claims, std::unique_ptr<platform::FileBatch> io, Engine& engine,
              const Sha384Provider& provider, LineWriter::Outbox& outbox, bool checksumOnly) {
  Sha384 alone(provider);
  ByteBuffer buffer{kBufferSize};
  return FilesInFlight<Engine>(claims, std::move(io), engine, alone, buffer.span(), kGoAlone,
                               outbox, checksumOnly)
      .run();
}

bool oneAtATime(Claims& claims, const Sha384Provider& provider, LineWriter::Outbox& outbox,
                bool checksumOnly) {
  Sha384 hash(provider);
  ByteBuffer buffer{kBufferSize};
  std::string line;
  while (const std::optional<std::string_view> word = claims.claim()) {
    const std::string filepath(*word);
    // With no word left to claim, a core is idle or soon will be: let a
    // helper read ahead while this thread hashes.
    const auto outcome =
        checksumWord(filepath, claims.selected, hash, buffer.span(), claims.exhausted());
    if (!outcome) continue;
    line.clear();
    appendResultLine(line, filepath, *outcome, checksumOnly);
    outbox.add(line);
    if (outbox.due() && !outbox.send()) return false;
  }
  return outbox.send();
}

}  // namespace

Method chooseMethod(std::size_t files, std::size_t workers, std::size_t openFiles) {
  Method method;
  method.lanes = Sha384Lanes::supported();
  method.inFlight =
      files > 2 * workers && openFiles >= 2 * workers * Sha384Lanes::kLanes + 16;
  return method;
}

bool checksumFiles(Claims& claims, const Method& method, const Sha384Provider& provider,
                   LineWriter::Outbox& outbox, bool checksumOnly) {
  if (method.inFlight) {
    auto io = method.batched ? platform::FileBatch::create(Sha384Lanes::kLanes)
                             : platform::FileBatch::oneByOne();
    if (method.lanes) {
      const auto lanes = std::make_unique<Sha384Lanes>();
      return inFlight(claims, std::move(io), *lanes, provider, outbox, checksumOnly);
    }
    // Without lanes, eight files in flight pay only where the OS takes their
    // requests together; one by one, they would take turns and lose the
    // read-ahead of large files.
    if (io->batched()) {
      const auto streams = std::make_unique<SingleStreams>(provider);
      return inFlight(claims, std::move(io), *streams, provider, outbox, checksumOnly);
    }
  }
  return oneAtATime(claims, provider, outbox, checksumOnly);
}

#include "checksum.h"

#include <chrono>
#include <memory>
#include <vector>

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

Error openFailure(std::string_view filepath) {
  // The OS's reason is dropped on purpose: the line names the path only.
  return Error{std::string(kOpenFailure) + std::string(filepath)};
}

Error readFailure(std::string_view filepath, const Error& reason) {
  return Error{"read " + std::string(filepath) + ": " + reason.text};
}

Result<std::string> calculateChecksum(const std::string& filepath, Sha384& hash,
                                      std::span<std::byte> buffer, bool readAhead) {
  // A selected word always takes a line.
  return *checksumWord(filepath, true, hash, buffer, readAhead);
}

OpenedWord openWord(const std::string& word, bool selected) {
  auto [f, err] = platform::File::openRead(word);
  if (!err) return {OpenedWord::Kind::file, std::move(f)};
  return {notOpened(word, selected), {}};
}

OpenedWord::Kind notOpened(const std::string& word, bool selected) {
  if (!selected && platform::statPath(word) != platform::PathKind::file)
    return OpenedWord::Kind::skipped;
  return OpenedWord::Kind::unopenable;
}

bool isSkipped(const platform::File& f, const Result<std::string>& outcome, bool selected) {
  return outcome.err && !selected && f.isDirectory();
}

std::optional<Result<std::string>> checksumWord(const std::string& word, bool selected,
                                                Sha384& hash, std::span<std::byte> buffer,
                                                bool readAhead) {
  OpenedWord opened = openWord(word, selected);
  switch (opened.kind) {
    case OpenedWord::Kind::skipped:
      return std::nullopt;
    case OpenedWord::Kind::unopenable:
      return Result<std::string>{{}, openFailure(word)};
    case OpenedWord::Kind::file:
      break;
  }
  Result<std::string> outcome = hashOpenFile(word, opened.file, hash, buffer, readAhead);
  if (isSkipped(opened.file, outcome, selected)) return std::nullopt;
  return outcome;
}

Result<std::string> hashOpenFile(const std::string& filepath, platform::File& f, Sha384& hash,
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
      auto [reader, startErr] = ReadAhead::start(f, buffer.size());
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
  Sha384::Digest take(std::size_t lane) {
    lanes_[lane].active = false;
    return lanes_[lane].digest;
  }
  void handOver(std::size_t lane, Sha384& hash) {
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

template <class Lanes>
bool hashFiles(std::span<const std::string_view> words, bool selected,
               std::atomic<std::size_t>& nextWord, std::unique_ptr<platform::FileBatch> batch,
               Lanes& lanes, Sha384& hash, std::span<std::byte> buffer, const Report& report) {
  struct Slot {
    std::string path;
    platform::File file;
    bool claimed = false;  // holds a word not yet reported
    bool waiting = false;  // a request of its is in flight
    ByteBuffer buffer{kBufferSize};
  };
  // With this many files or fewer in flight and nothing left to claim, the
  // lanes would mostly idle: the last files go on alone on the single-stream
  // digest.
  constexpr std::size_t kHandOver = 2;
  constexpr std::size_t kLanes = Sha384Lanes::kLanes;
  std::vector<Slot> slots(kLanes);
  // Declared after the slots, so destroyed first: requests in flight end
  // before the buffers and paths they use go.
  const std::unique_ptr<platform::FileBatch> io = std::move(batch);
  std::vector<platform::FileBatch::Done> done;
  bool exhausted = false;

  // Outcomes are handed on together rather than one by one (handing on costs
  // a lock the other workers want too), but never held while this thread may
  // wait on a file, and not for long.
  constexpr std::size_t kMaxUnsent = 64;
  constexpr auto kMaxHold = std::chrono::milliseconds(5);
  std::size_t unsent = 0;
  std::chrono::steady_clock::time_point firstUnsent;
  auto take = [&](const std::string& path, const Result<std::string>& result) {
    if (unsent++ == 0) firstUnsent = std::chrono::steady_clock::now();
    return report.take(path, result);
  };
  auto handOn = [&] { return std::exchange(unsent, 0) == 0 || report.handOn(); };

  auto finished = [&](std::size_t lane, const Result<std::string>& result) {
    Slot& slot = slots[lane];
    const bool skipped = isSkipped(slot.file, result, selected);
    io->close(std::move(slot.file));
    slot.claimed = false;
    return skipped || take(slot.path, result);
  };

  for (;;) {
    // One by one, the opens and reads queued next are carried out at once
    // and may block.
    if (!io->batched() && !handOn()) return false;
    for (std::size_t lane = 0; lane < kLanes && !exhausted; ++lane) {
      Slot& slot = slots[lane];
      if (slot.claimed) continue;
      const std::size_t i = nextWord.fetch_add(1);
      if (i >= words.size()) {
        exhausted = true;
        break;
      }
      slot.path = std::string(words[i]);
      slot.claimed = slot.waiting = true;
      io->open(lane, slot.path);
    }
    std::size_t claimed = 0;
    bool waiting = false;
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      Slot& slot = slots[lane];
      if (lanes.needsData(lane) && !slot.waiting) {
        io->read(lane, slot.file, slot.buffer.span());
        slot.waiting = true;
      }
      claimed += slot.claimed;
      waiting = waiting || slot.waiting;
    }

    if (exhausted && claimed <= kHandOver && !waiting) {
      if (!handOn()) return false;
      for (std::size_t lane = 0; lane < kLanes; ++lane) {
        if (!lanes.active(lane)) continue;
        while (!lanes.needsData(lane) && !lanes.done(lane)) lanes.step();
        Result<std::string> result;
        if (lanes.done(lane)) {
          result.value = toHex(lanes.take(lane));
        } else {
          lanes.handOver(lane, hash);
          result = hashOpenFile(slots[lane].path, slots[lane].file, hash, buffer, true);
        }
        if (!finished(lane, result) || !handOn()) return false;
      }
      return true;
    }

    if (unsent > 0 &&
        (unsent >= kMaxUnsent || !io->ready() ||
         std::chrono::steady_clock::now() - firstUnsent >= kMaxHold) &&
        !handOn())
      return false;
    done.clear();
    io->wait(done);
    for (platform::FileBatch::Done& d : done) {
      Slot& slot = slots[d.slot];
      slot.waiting = false;
      if (d.opened && d.err) {
        slot.claimed = false;
        if (notOpened(slot.path, selected) == OpenedWord::Kind::unopenable &&
            !take(slot.path, {{}, openFailure(slot.path)}))
          return false;
      } else if (d.opened) {
        slot.file = std::move(d.file);
        lanes.start(d.slot);
      } else if (d.err) {
        lanes.abandon(d.slot);
        if (!finished(d.slot, {{}, readFailure(slot.path, *d.err)})) return false;
      } else if (d.bytes == 0 && lanes.withinOneBlock(d.slot)) {
        // A message shorter than a block would take a pass of the lanes of
        // its own, mostly empty: the single-stream digest is cheaper.
        lanes.handOver(d.slot, hash);
        if (!finished(d.slot, {toHex(hash.finish()), {}})) return false;
      } else if (d.bytes == 0) {
        lanes.finishInput(d.slot);
      } else {
        lanes.supply(d.slot, slot.buffer.span().first(d.bytes));
      }
    }
    lanes.step();
    for (std::size_t lane = 0; lane < kLanes; ++lane)
      if (lanes.done(lane) && !finished(lane, {toHex(lanes.take(lane)), {}})) return false;
  }
}

}  // namespace

bool hashMany(std::span<const std::string_view> words, bool selected,
              std::atomic<std::size_t>& nextWord, std::unique_ptr<platform::FileBatch> io,
              Engine engine, const Sha384Provider& provider, Sha384& hash,
              std::span<std::byte> buffer, const Report& report) {
  if (engine == Engine::lanes) {
    auto lanes = std::make_unique<Sha384Lanes>();
    return hashFiles(words, selected, nextWord, std::move(io), *lanes, hash, buffer, report);
  }
  auto streams = std::make_unique<SingleStreams>(provider);
  return hashFiles(words, selected, nextWord, std::move(io), *streams, hash, buffer, report);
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

std::string resultLine(std::string_view filepath, const Result<std::string>& checksum,
                       bool checksumOnly) {
  std::string line;
  appendResultLine(line, filepath, checksum, checksumOnly);
  line.pop_back();
  return line;
}

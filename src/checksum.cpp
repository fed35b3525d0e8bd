#include "checksum.h"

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
  if (!selected && platform::statPath(word) != platform::PathKind::file)
    return {OpenedWord::Kind::skipped, {}};
  return {OpenedWord::Kind::unopenable, {}};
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

bool hashInLanes(std::span<const std::string_view> words, bool selected,
                 std::atomic<std::size_t>& nextWord, Sha384& hash, std::span<std::byte> buffer,
                 const Report& report) {
  struct Slot {
    std::string path;
    platform::File file;
    std::vector<std::byte> buffer = std::vector<std::byte>(kBufferSize);
  };
  // With this many lanes or fewer busy and nothing left to claim, the lanes
  // would mostly idle: the last files go on alone on the single-stream digest.
  constexpr std::size_t kHandOver = 2;
  constexpr std::size_t kLanes = Sha384Lanes::kLanes;
  auto lanes = std::make_unique<Sha384Lanes>();
  std::vector<Slot> slots(kLanes);
  bool exhausted = false;

  // Puts the next word that opens as a file into a free lane; false when a
  // line could not be written.
  auto claim = [&](std::size_t lane) {
    for (;;) {
      const std::size_t i = nextWord.fetch_add(1);
      if (i >= words.size()) {
        exhausted = true;
        return true;
      }
      Slot& slot = slots[lane];
      slot.path = std::string(words[i]);
      OpenedWord opened = openWord(slot.path, selected);
      if (opened.kind == OpenedWord::Kind::skipped) continue;
      if (opened.kind == OpenedWord::Kind::unopenable) {
        if (!report(slot.path, {{}, openFailure(slot.path)})) return false;
        continue;
      }
      slot.file = std::move(opened.file);
      lanes->start(lane);
      return true;
    }
  };
  auto finished = [&](std::size_t lane, const Result<std::string>& result) {
    Slot& slot = slots[lane];
    const bool skipped = isSkipped(slot.file, result, selected);
    (void)slot.file.close();
    return skipped || report(slot.path, result);
  };

  for (;;) {
    for (std::size_t lane = 0; lane < kLanes && !exhausted; ++lane)
      if (!lanes->active(lane) && !claim(lane)) return false;

    std::size_t busy = 0;
    for (std::size_t lane = 0; lane < kLanes; ++lane) busy += lanes->active(lane);
    if (exhausted && busy <= kHandOver) {
      for (std::size_t lane = 0; lane < kLanes; ++lane) {
        if (!lanes->active(lane)) continue;
        while (!lanes->needsData(lane) && !lanes->done(lane)) lanes->step();
        Result<std::string> result;
        if (lanes->done(lane)) {
          result.value = toHex(lanes->take(lane));
        } else {
          lanes->handOver(lane, hash);
          result = hashOpenFile(slots[lane].path, slots[lane].file, hash, buffer, true);
        }
        if (!finished(lane, std::move(result))) return false;
      }
      return true;
    }

    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      if (!lanes->needsData(lane)) continue;
      Slot& slot = slots[lane];
      auto [n, err] = slot.file.read(slot.buffer);
      if (err) {
        lanes->abandon(lane);
        if (!finished(lane, {{}, readFailure(slot.path, *err)})) return false;
      } else if (n == 0) {
        lanes->finishInput(lane);
      } else {
        lanes->supply(lane, std::span(slot.buffer).first(n));
      }
    }
    lanes->step();
    for (std::size_t lane = 0; lane < kLanes; ++lane)
      if (lanes->done(lane) && !finished(lane, {toHex(lanes->take(lane)), {}})) return false;
  }
}

std::string resultLine(std::string_view filepath, const Result<std::string>& checksum,
                       bool checksumOnly) {
  if (checksum.err) return checksum.err->text;
  std::string msg = checksum.value;
  if (!checksumOnly) {
    msg += " - ";
    msg += filepath;
  }
  return msg;
}

// One file's checksum and its result line.

#include "file_checksum.h"

#include <memory>

#include "hex.h"
#include "read_ahead.h"

std::string toHex(std::span<const std::byte> bytes) {
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (std::byte b : bytes) appendHex(hex, std::to_integer<std::uint32_t>(b), 2);
  return hex;
}

Error openFailure(std::string_view filepath) {
  return Error{"Unable to open file " + std::string(filepath)};
}

Error readFailure(std::string_view filepath, const Error& reason) {
  return Error{"read " + std::string(filepath) + ": " + reason.text};
}

bool takesLineAfterFailedOpen(const std::string& word, bool selected) {
  return selected || platform::statPath(word) == platform::PathKind::file;
}

bool takesLineAfterOpen(const Result<std::string>& outcome, bool selected,
                        const platform::File& file) {
  return !outcome.err || selected || !file.isDirectory();
}

namespace {

// What a file whose reading was stopped comes to: no line is added for it.
Result<std::string> gaveUp(Sha384& hash) {
  (void)hash.finish();  // leave the digest clean for the next file
  return {{}, Error{"stopped"}};
}

// The rest of a file read on a helper while this thread hashes.
std::optional<Result<std::string>> hashReadAhead(std::string_view filepath, platform::File& f,
                                                 Sha384& hash, const Reading& reading) {
  auto [reader, startErr] = ReadAhead::start(f, ReadAhead::kChunk);
  if (startErr) return std::nullopt;  // no helper thread to be had: read here
  for (;;) {
    if (reading.stopped()) return gaveUp(hash);
    auto [chunk, readErr] = reader->next();
    if (readErr) {
      (void)hash.finish();  // leave the digest clean for the next file
      return Result<std::string>{{}, readFailure(filepath, *readErr)};
    }
    if (chunk.empty()) return Result<std::string>{toHex(hash.finish()), {}};
    hash.update(chunk);
    reading.count(chunk.size());
  }
}

}  // namespace

Result<std::string> hashRest(std::string_view filepath, platform::File& f, Sha384& hash,
                             std::span<std::byte> buffer, bool readAhead, const Reading& reading) {
  for (;;) {
    if (reading.stopped()) return gaveUp(hash);
    auto [n, err] = f.read(buffer);
    if (err) {
      (void)hash.finish();  // leave the digest clean for the next file
      return {{}, readFailure(filepath, *err)};
    }
    if (n == 0) break;
    hash.update(buffer.first(n));
    reading.count(n);
    // A full first buffer means a file worth overlapping reads with hashing.
    if (readAhead && n == buffer.size()) {
      if (auto outcome = hashReadAhead(filepath, f, hash, reading)) return *outcome;
      readAhead = false;
    }
  }
  return {toHex(hash.finish()), {}};
}

Result<std::string> calculateChecksum(const std::string& filepath, Sha384& hash,
                                      std::span<std::byte> buffer, bool readAhead) {
  return *checksumWord(filepath, true, hash, buffer, readAhead);  // a selected word takes a line
}

std::optional<Result<std::string>> checksumWord(const std::string& word, bool selected,
                                                Sha384& hash, std::span<std::byte> buffer,
                                                bool readAhead, const Reading& reading) {
  // The open does the selecting: only when it fails is the file system asked
  // what the word names, so that a file to hash costs no separate query.
  auto [file, err] = platform::File::openRead(word);
  if (err) {
    if (!takesLineAfterFailedOpen(word, selected)) return std::nullopt;
    return Result<std::string>{{}, openFailure(word)};
  }
  Result<std::string> outcome = hashRest(word, file, hash, buffer, readAhead, reading);
  if (!takesLineAfterOpen(outcome, selected, file)) return std::nullopt;
  return outcome;
}

std::string resultLine(std::string_view filepath, const Result<std::string>& outcome,
                       bool checksumOnly) {
  std::string line;
  if (outcome.err) {
    line = outcome.err->text;
  } else {
    line = outcome.value;
    if (!checksumOnly) {
      line += " - ";
      line += filepath;
    }
  }
  line += '\n';
  return line;
}

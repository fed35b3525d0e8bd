#include "checksum.h"

#include "platform.h"
#include "read_ahead.h"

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

Result<std::string> calculateChecksum(const std::string& filepath, Sha384& hash,
                                      std::span<std::byte> buffer, bool readAhead) {
  // The OS's reason for a failed open is dropped on purpose: the line names the path only.
  auto [f, openErr] = platform::File::openRead(filepath);
  if (openErr) return {{}, Error{std::string(kOpenFailure) + filepath}};

  auto readFailure = [&](const Error& err) -> Result<std::string> {
    (void)hash.finish();  // leave the digest clean for the next file
    return {{}, Error{"read " + filepath + ": " + err.text}};
  };
  for (;;) {
    auto [n, err] = f.read(buffer);
    if (err) return readFailure(*err);
    if (n == 0) break;
    hash.update(buffer.first(n));
    // A full first buffer means a file worth overlapping reads with hashing.
    if (readAhead && n == buffer.size()) {
      auto [reader, startErr] = ReadAhead::start(f, buffer.size());
      if (startErr) continue;  // no helper thread to be had: read here
      for (;;) {
        auto [chunk, readErr] = reader->next();
        if (readErr) return readFailure(*readErr);
        if (chunk.empty()) break;
        hash.update(chunk);
      }
      break;
    }
  }
  return {toHex(hash.finish()), {}};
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

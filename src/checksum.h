#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "digest.h"
#include "error.h"

/// Read buffer size for one file.
inline constexpr std::size_t kBufferSize = 32768;

/// The lowercase hex form of bytes, two digits per byte, high nibble first.
std::string toHex(std::span<const std::byte> bytes);

/// SHA-384 of the file at filepath as 96 lowercase hex digits, streamed through
/// `buffer` with `hash` (both owned by the calling thread). With readAhead, a
/// file larger than the buffer is read on a helper thread while this one
/// hashes, which pays when a core would otherwise be idle. On failure the text
/// is empty and err is "Unable to open file <path>" or "read <path>: <reason>".
Result<std::string> calculateChecksum(const std::string& filepath, Sha384& hash,
                                      std::span<std::byte> buffer, bool readAhead = false);

/// The result line for filepath, without line end.
std::string resultLine(std::string_view filepath, const Result<std::string>& checksum,
                       bool checksumOnly);

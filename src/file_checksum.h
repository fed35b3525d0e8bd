#pragma once

// One file's checksum and its result line: opening it, reading and hashing
// it, the texts of its failures, and which words take a line at all. Every
// way through the files (one file, one at a time, eight in flight) uses this.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "digest.h"
#include "error.h"
#include "platform.h"
#include "reading.h"

/// Read buffer size for one file.
inline constexpr std::size_t kBufferSize = 32768;

/// The lowercase hex form of a digest, two digits per byte, high nibble first.
std::string toHex(std::span<const std::byte> bytes);

/// "Unable to open file <path>": the OS's reason is dropped on purpose.
Error openFailure(std::string_view filepath);
/// "read <path>: <reason>".
Error readFailure(std::string_view filepath, const Error& reason);

/// Whether a word whose open failed takes a line: when it is `selected`
/// (known to name a file) or names a file, as opposed to nothing or a folder.
bool takesLineAfterFailedOpen(const std::string& word, bool selected);
/// Whether a word whose file opened takes a line for `outcome`: not when
/// reading it failed because it is a folder (some systems open one, and
/// reading it then fails), unless it was `selected`.
bool takesLineAfterOpen(const Result<std::string>& outcome, bool selected,
                        const platform::File& file);


/// Hashes what is left of the open file `f` with `hash`, which may go on
/// from an earlier part of it, through `buffer`. With readAhead, once a read
/// fills the buffer (a file worth it), the rest is read on a helper thread
/// while this one hashes. The checksum as 96 hex digits, or a read failure.
/// Once `reading` says stop it gives up between two chunks, with an error
/// that is no file's: its caller, seeing that, adds no line.
Result<std::string> hashRest(std::string_view filepath, platform::File& f, Sha384& hash,
                             std::span<std::byte> buffer, bool readAhead,
                             const Reading& reading = {});

/// SHA-384 of the file at filepath as 96 lowercase hex digits, streamed through
/// `buffer` with `hash` (both owned by the calling thread), read ahead as
/// hashRest does. On failure the text is empty and err is "Unable to open
/// file <path>" or "read <path>: <reason>".
Result<std::string> calculateChecksum(const std::string& filepath, Sha384& hash,
                                      std::span<std::byte> buffer, bool readAhead = false);

/// The outcome for one command-line word, nullopt when it takes no line. A
/// `selected` word is known to name a file; otherwise the open does the
/// selecting, and a word naming nothing or a directory takes no line.
std::optional<Result<std::string>> checksumWord(const std::string& word, bool selected,
                                                Sha384& hash, std::span<std::byte> buffer,
                                                bool readAhead, const Reading& reading = {});

/// The result line for filepath, with its line feed: the error's text, or the
/// checksum followed (unless checksumOnly) by " - " and the path as typed.
std::string resultLine(std::string_view filepath, const Result<std::string>& outcome,
                       bool checksumOnly);

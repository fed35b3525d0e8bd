#pragma once

// A file's SHA-384 checksum and its result line, and a worker's whole job:
// claiming command-line words and turning each into its line.

#include <atomic>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "digest.h"
#include "error.h"
#include "line_writer.h"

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

/// The outcome for one command-line word, nullopt when it takes no line. A
/// `selected` word is known to name a file; otherwise the open does the
/// selecting, and a word naming nothing or a directory takes no line.
std::optional<Result<std::string>> checksumWord(const std::string& word, bool selected,
                                                Sha384& hash, std::span<std::byte> buffer,
                                                bool readAhead);

/// Appends the result line for filepath to `out`, with its line feed: the
/// error's text, or the checksum followed (unless checksumOnly) by " - " and
/// the path as typed.
void appendResultLine(std::string& out, std::string_view filepath,
                      const Result<std::string>& checksum, bool checksumOnly);

/// The words a run's workers share, each claimed by one worker in list order.
struct Claims {
  std::span<const std::string_view> words;
  bool selected = false;  ///< every word is known to name a file
  std::atomic<std::size_t>& next;

  /// The next unclaimed word, or nullopt once none is left.
  std::optional<std::string_view> claim() {
    const std::size_t i = next.fetch_add(1);
    if (i >= words.size()) return std::nullopt;
    return words[i];
  }
  /// True once every word is claimed.
  bool exhausted() const { return next.load() >= words.size(); }
};

/// How a worker goes through the files it claims.
struct Method {
  /// Eight files in flight at once, their opens and reads queued together;
  /// else one file at a time, read ahead on a helper once none is left to claim.
  bool inFlight = false;
  /// Their requests go to the OS in batches where it takes them so (io_uring).
  bool batched = true;
  /// Their data is hashed side by side on the eight-lane engine.
  bool lanes = false;
};

/// The method that pays for `files` files shared by `workers` workers, with
/// at most `openFiles` files open at once: eight in flight when there are
/// files enough for every worker and room for them, on the eight-lane engine
/// where the machine has one. (Eight in flight without OS batching or lanes
/// gains nothing; checksumFiles then takes one at a time.)
Method chooseMethod(std::size_t files, std::size_t workers, std::size_t openFiles);

/// A worker's whole job: claims words until none is left, hashes each file
/// by `method` and adds its line to `outbox`, sent on to the writer as the
/// outbox fills and at the end. Returns false once the writer refuses lines
/// (a write failed, or the run is interrupted).
bool checksumFiles(Claims& claims, const Method& method, const Sha384Provider& provider,
                   LineWriter::Outbox& outbox, bool checksumOnly);

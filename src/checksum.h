#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "byte_buffer.h"
#include "digest.h"
#include "error.h"
#include "platform.h"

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

/// The error for a file that cannot be opened: "Unable to open file <path>".
Error openFailure(std::string_view filepath);

/// The error for a read that failed part way: "read <path>: <reason>".
Error readFailure(std::string_view filepath, const Error& reason);

/// calculateChecksum's work on a file already open, with `hash` possibly
/// resumed from an earlier part of the message.
Result<std::string> hashOpenFile(const std::string& filepath, platform::File& f, Sha384& hash,
                                 std::span<std::byte> buffer, bool readAhead);

/// A command-line word opened for hashing, or why not.
struct OpenedWord {
  enum class Kind {
    file,        ///< Open: hash it.
    unopenable,  ///< A file that would not open: its line is openFailure's text.
    skipped,     ///< Names nothing, or a directory: no line at all.
  } kind;
  platform::File file;
};

/// Opens `word` for hashing. A `selected` word is already known to name a
/// file. Otherwise the open itself does the selecting: only when it fails is
/// the file system asked what the word names, so that a file to hash costs
/// no separate query. A directory that opens is caught on its first read:
/// see isSkipped.
OpenedWord openWord(const std::string& word, bool selected);

/// What an unopenable word is: a line, or (unless `selected`) skipped when
/// it names nothing or a directory.
OpenedWord::Kind notOpened(const std::string& word, bool selected);

/// True when a read of an unselected word's file failed because the word
/// names a directory, which takes no line.
bool isSkipped(const platform::File& f, const Result<std::string>& outcome, bool selected);

/// The outcome for one command-line word, nullopt when it takes no line:
/// openWord, then hashOpenFile.
std::optional<Result<std::string>> checksumWord(const std::string& word, bool selected,
                                                Sha384& hash, std::span<std::byte> buffer,
                                                bool readAhead);

/// Where hashMany's outcomes go. Those taken may be gathered and handed on
/// together: hashMany calls handOn before anything can make it wait on a
/// file, before it returns true, and often enough that none waits long.
struct Report {
  /// Takes a file's outcome; returns false when the run must stop.
  std::function<bool(const std::string& filepath, const Result<std::string>&)> take;
  /// Hands on what take has gathered; returns false when the run must stop.
  std::function<bool()> handOn = [] { return true; };
};

/// What hashMany hashes its files with.
enum class Engine {
  lanes,   ///< side by side on the multi-lane engine (check Sha384Lanes::supported())
  single,  ///< each on the single-stream digest
};

/// Claims words in list order and keeps up to eight of their files in
/// flight, opening and reading them through `io` (which it waits on before
/// returning) with a 32 KiB buffer each, so that many small files cost few
/// system calls; words are selected as openWord does. Reports each file's
/// outcome as it finishes; once nothing is left to claim, the last few files
/// go on alone through `hash` and `buffer`, reading ahead. Returns false as
/// soon as the report says the run must stop.
bool hashMany(std::span<const std::string_view> words, bool selected,
              std::atomic<std::size_t>& nextWord, std::unique_ptr<platform::FileBatch> io,
              Engine engine, const Sha384Provider& provider, Sha384& hash,
              std::span<std::byte> buffer, const Report& report);

/// The result line for filepath, without line end.
std::string resultLine(std::string_view filepath, const Result<std::string>& checksum,
                       bool checksumOnly);
/// Appends the result line for filepath to `out`, with its line feed.
void appendResultLine(std::string& out, std::string_view filepath,
                      const Result<std::string>& checksum, bool checksumOnly);

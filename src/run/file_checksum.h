#pragma once

// One file's digest: opening it, reading and hashing it. Every way through
// the files (one file, one at a time, eight in flight) uses this.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "run/claims.h"
#include "hashing/digest.h"
#include "run/outcome.h"
#include "os/platform.h"
#include "run/run_state.h"

/// Read buffer size for one file.
inline constexpr std::size_t kBufferSize = 32768;

/// What a file brings through the read buffer before the rest is read ahead
/// on a helper thread: below it, the OS's read-ahead overlaps reads with
/// hashing as well, and a helper's start costs more than it brings.
inline constexpr std::uint64_t kReadAheadFrom = 1 << 20;

/// How a file's reads went: the bytes read and the time spent waiting for
/// them, told to `progress` (if set) a chunk (256 KiB) at a time, read
/// ahead or not; progress returning false gives the file up there, as a
/// stop does.
struct ReadTimes {
  std::uint64_t bytes = 0;
  std::chrono::steady_clock::duration waited{};
  std::optional<std::chrono::steady_clock::duration> first;  ///< the first read's wait
  std::uint64_t firstBytes = 0;  ///< what the first read brought
  std::function<bool(const ReadTimes&)> progress;
};

/// Hashes the rest of the open file `f` into `hash` (which may hold its start)
/// through `buffer`, with readAhead on a helper once full buffers have
/// brought kReadAheadFrom,
/// counting what it hashes into `tally` and, if given, how its reads went
/// into `times`; nullopt, given up between two chunks, once the tally's run
/// stops. Leaves `hash` ready for reuse.
std::optional<Outcome> hashRest(platform::File& f, Sha384& hash, std::span<std::byte> buffer,
                                bool readAhead, RunState::Tally* tally = nullptr,
                                ReadTimes* times = nullptr);

/// Reads the rest of the open file `f` through `buffer` and drops it, to
/// bring it into memory for another thread to hash, its reads timed into
/// `times` and told to its progress as hashRest's are; false once a read
/// fails (the thread that hashes it says why), progress gives it up, or
/// the tally's run stops.
bool readRest(platform::File& f, std::span<std::byte> buffer, const RunState::Tally& tally,
              ReadTimes& times);

/// The SHA-384 digest of the file at filepath, streamed through `buffer`
/// with `hash` (both owned by the calling thread) and read ahead as hashRest
/// does; or the failure to open or read it.
Outcome calculateChecksum(const std::string& filepath, Sha384& hash, std::span<std::byte> buffer,
                          bool readAhead = false);

/// The outcome for one claimed word, or nullopt when, by `claims`' rule, it
/// takes no line (it names nothing, or a folder), `handOver` took the open
/// file to hash elsewhere, or the run stopped (see hashRest). The open does
/// the selecting, so a file to hash costs no separate query. A word whose
/// file was `opened` before takes a line whatever comes, and is read only
/// if its name still leads to that file. Its reads are timed into `times`, if given.
std::optional<Outcome> checksumWord(const Claims& claims, const std::string& word, Sha384& hash,
                                    std::span<std::byte> buffer, bool readAhead,
                                    RunState::Tally* tally = nullptr,
                                    const std::function<bool(platform::File&)>& handOver = {},
                                    const std::optional<platform::FileId>& opened = std::nullopt,
                                    ReadTimes* times = nullptr);

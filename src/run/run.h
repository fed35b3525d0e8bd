#pragma once

// The run: which words are hashed, where their lines go, and the two ways
// through the files (one on this thread; many on a pool with one writer).

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "run/settings.h"

namespace run {

/// Where a run writes: its lines' destination (standard output or the log),
/// and standard output itself for a run with nothing to hash. The process's
/// are the platform's files; a test's record what they are given, or fail.
class Destination {
 public:
  virtual ~Destination() = default;
  /// Opens what the settings name: standard output, or the log for
  /// appending, created when missing. The OS's reason on failure.
  virtual std::optional<Error> open(const Settings& settings) = 0;
  /// Writes whole lines to the open destination, from one thread at a time.
  virtual std::optional<Error> write(std::string_view lines) = 0;
  /// Closes the log; standard output stays open.
  virtual std::optional<Error> close() = 0;
  /// Writes `text` to standard output, wherever the lines go.
  virtual std::optional<Error> writeStandardOutput(std::string_view text) = 0;
};

/// The process's own standard output and log.
std::unique_ptr<Destination> processDestination();

/// The run: selects the files among `words`, opens the destination, writes a
/// line for each file and each `unlistable` pattern, and closes it. Returns
/// the error the run must end on, or nothing.
std::optional<Error> main(const Settings& settings, std::vector<std::string_view> words,
                          std::span<const std::string_view> unlistable, Destination& destination);

}  // namespace run

#pragma once

// How a run's lines look: one unit, made once from the settings, turns what
// each file came to into its line.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "run/outcome.h"
#include "run/settings.h"

/// The lowercase hex form of a digest, two digits per byte, high nibble first.
std::string toHex(std::span<const std::byte> bytes);

/// The lines of a run, as its settings ask for them.
class LineFormat {
 public:
  explicit LineFormat(const Settings& settings) : checksumOnly_(settings.checksumOnly) {}

  /// The line for the file `path` (as typed), with its line feed: the digest
  /// in hex followed, unless checksums only, by " - " and the path; or
  /// "Unable to open file <path>"; or "read <path>: <reason>".
  std::string line(std::string_view path, const Outcome& outcome) const;

  /// What a run with no file to hash says on standard output.
  static constexpr std::string_view kNoFiles = "No valid files specified\n";

 private:
  bool checksumOnly_;
};

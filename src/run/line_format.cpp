// How a run's lines look.

#include "run/line_format.h"

#include <cstdint>

#include "common/hex.h"

// Turns what a file came to into one line of text: a digest goes through toHex, a failure is
// worded by its step.
std::string toHex(std::span<const std::byte> bytes) {
  std::string hex;
  // A 48-byte SHA-384 digest makes 96 digits, so one allocation does.
  hex.reserve(bytes.size() * 2);
  for (std::byte b : bytes) appendHex(hex, std::to_integer<std::uint32_t>(b), 2);
  return hex;
}

std::string LineFormat::line(std::string_view path, const Outcome& outcome) const {
  std::string line;
  if (outcome.ok()) {
    line = toHex(*outcome);
    if (!checksumOnly_) {
      line += " - ";
      line += path;
    }
  } else {
    const Failure& failure = outcome.error();
    switch (failure.step) {
      case Failure::Step::open:
        line = "Unable to open file " + std::string(path);  // the OS's reason dropped on purpose
        break;
      case Failure::Step::read:
        line = "read " + std::string(path) + ": " + failure.reason.text;
        break;
    }
  }
  // Success and failure both end here, since GatheredLines takes only whole lines.
  line += '\n';
  return line;
}

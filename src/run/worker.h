#pragma once

// What one worker of a run works with, as one value.

#include <cstddef>
#include <span>
#include <string_view>

#include "run/claims.h"
#include "hashing/digest.h"
#include "run/line_format.h"
#include "run/line_writer.h"
#include "run/outcome.h"
#include "run/run_state.h"
#include "run/seeking_devices.h"

/// One worker's share of a run: the words it claims, the digest provider,
/// its own digest and buffer for a file at a time, how lines look, the
/// outbox its lines leave by, its counts and the run's stop, and where files
/// on seeking devices go (none: every file is read here).
struct Worker {
  Claims& claims;
  const Sha384Provider& provider;
  Sha384& hash;
  std::span<std::byte> buffer;
  const LineFormat& format;
  LineWriter::Outbox& outbox;
  RunState::Tally& tally;
  SeekingDevices* devices = nullptr;

  /// Adds the line for `path`'s outcome to the outbox, and counts it.
  void report(std::string_view path, const Outcome& outcome) const {
    tally.line(!outcome.ok());
    outbox.add(format.line(path, outcome));
  }
  /// Hands the open `file` of the claim to its seeking device, if it is on
  /// one and the device takes it; true when it did.
  bool handOver(const Claims::Claim& claim, platform::File& file) const {
    if (!devices) return false;
    const std::optional<std::uint64_t> device = devices->deviceOf(claim.index, file);
    return device && devices->take(*device, claim.index, std::string(claim.word), file);
  }
  /// The next word to hash, noted as on its way to the seeking devices.
  std::optional<Claims::Claim> claim() const {
    return devices ? devices->claim() : claims.claim();
  }
  /// The `index`-th word is done with, as far as the seeking devices wait for it.
  void settled(std::size_t index) const {
    if (devices) devices->settled(index);
  }
};

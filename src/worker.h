#pragma once

// What one worker of a run works with, as one value.

#include <cstddef>
#include <span>
#include <string_view>

#include "claims.h"
#include "digest.h"
#include "line_format.h"
#include "line_writer.h"
#include "outcome.h"

/// One worker's share of a run: the words it claims, the digest provider,
/// its own digest and buffer for a file at a time, how lines look, and the
/// outbox its lines leave by.
struct Worker {
  Claims& claims;
  const Sha384Provider& provider;
  Sha384& hash;
  std::span<std::byte> buffer;
  const LineFormat& format;
  LineWriter::Outbox& outbox;

  /// Adds the line for `path`'s outcome to the outbox.
  void report(std::string_view path, const Outcome& outcome) const {
    outbox.add(format.line(path, outcome));
  }
};

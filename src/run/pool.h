#pragma once

// The ways through many files: a pool of workers, each claiming words and
// going through its files one at a time or several in flight, and the one
// place that chooses between them.

#include <cstddef>

#include "run/claims.h"
#include "hashing/digest.h"
#include "common/error.h"
#include "run/line_format.h"
#include "run/line_writer.h"
#include "run/run_state.h"
#include "run/seeking_devices.h"
#include "hashing/sha384_lanes.h"
#include "run/worker.h"

/// How a worker goes through the files it claims: what runs, as chosen.
struct Method {
  /// Several files in flight at once (kSlots), their opens and reads queued
  /// together; else one file at a time, read ahead on a helper once none is
  /// left to claim.
  bool inFlight = false;
  /// Their requests go to the OS in batches (io_uring); else one by one.
  bool batched = true;
  /// Their data is hashed side by side on this kernel's lanes; else (null)
  /// on single-stream digests.
  const LaneKernel* lanes = nullptr;

  /// Files in flight at once: one per lane of the engine, eight either way.
  static constexpr std::size_t kSlots = kMaxLanes;
};

/// The method for `files` files on `workers` workers with `openFiles` open at
/// most, given OS batches or not and the widest kernel (null: none): files in
/// flight where files, room and lanes or batches allow, else one at a time.
Method chooseMethod(std::size_t files, std::size_t workers, std::size_t openFiles,
                    bool osBatches, const LaneKernel* lanes);

/// The method a worker runs when the OS gives it no batch of requests,
/// though `method` asked for one (the OS can refuse one worker and not
/// another): what chooseMethod picks without batches for the same files.
Method withoutBatches(const Method& method);

/// A worker's whole job: claims words until none is left and hashes each by
/// `method`, its line sent on through the outbox. False once the run stops
/// (a write failed, or the run is interrupted).
bool checksumFiles(const Worker& worker, const Method& method);

/// Hashes every word of `claims` on a pool of at most `workers` threads, each
/// sending lines to `checksumsChan` and counting into `state`, until done or
/// `state` stops; files on a seeking device (`deviceOf`)
/// one after another on a thread per device; returns once all have ended:
/// the method that ran, or the error when not one thread could be started.
Result<Method> checksumPool(Claims& claims, std::size_t workers, const Sha384Provider& provider,
                            const LineFormat& format, LineWriter& checksumsChan,
                            RunState& state, const SeekingDevices::DeviceOf& deviceOf);

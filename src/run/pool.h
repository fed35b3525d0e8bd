#pragma once

// The ways through many files: a pool of workers, each claiming words and
// going through its files one at a time or several in flight, files on
// seeking devices handed to a thread per device, and the one place that
// chooses how.

#include <cstddef>
#include <optional>

#include "common/error.h"
#include "hashing/digest.h"
#include "hashing/sha384_lanes.h"
#include "run/claims.h"
#include "run/line_format.h"
#include "run/line_writer.h"
#include "run/run_state.h"
#include "run/seeking_devices.h"

/// How a worker goes through the files it claims: what runs, as chosen.
struct WorkerPlan {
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

/// The plan for `files` files on `workers` workers with `openFiles` open at
/// most, given OS batches or not and the widest kernel (null: none): files in
/// flight where files, room and lanes or batches allow, else one at a time.
WorkerPlan choosePlan(std::size_t files, std::size_t workers, std::size_t openFiles,
                      bool osBatches, const LaneKernel* lanes);

/// The plan a worker follows when the OS gives it no batch of requests,
/// though `plan` asked for one (the OS can refuse one worker and not
/// another): what choosePlan picks without batches for the same files.
WorkerPlan withoutBatches(const WorkerPlan& plan);

/// What every thread of a run's pool shares: the words, the digest, how
/// lines look, the writer they go to, and the run's control.
struct Job {
  Claims& claims;
  const Sha384Provider& provider;
  const LineFormat& format;
  LineWriter& checksumsChan;
  RunState& state;
};

/// Hashes every word of the job on a pool of at most `workers` threads until
/// done or the run stops, files not in memory (`inMemory` says which) on a
/// device whose reads show it seeks (`storageOf` tells devices apart) one
/// after another on a thread per device; returns once all have ended, with
/// the error when not one thread could be started.
std::optional<Error> checksumPool(const Job& job, std::size_t workers,
                                  const SeekingDevices::StorageOf& storageOf,
                                  const SeekingDevices::InMemory& inMemory = platform::inMemory);

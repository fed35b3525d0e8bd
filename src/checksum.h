#pragma once

// The ways through many files: a pool of workers, each claiming words and
// going through its files one at a time or several in flight, and the one
// place that chooses between them.

#include <cstddef>

#include "claims.h"
#include "digest.h"
#include "error.h"
#include "line_format.h"
#include "line_writer.h"
#include "sha384_lanes.h"
#include "worker.h"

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

/// The method that pays for `files` files shared by `workers` workers, with
/// at most `openFiles` files open at once, where the OS does (osBatches) or
/// does not take requests in batches, and `lanes` is the widest kernel the
/// machine runs (null: none): files in flight when there are files enough
/// for every worker and room for them, and either lanes or batches to gain
/// from (without both, files in flight would take turns and lose the
/// read-ahead of large files).
Method chooseMethod(std::size_t files, std::size_t workers, std::size_t openFiles,
                    bool osBatches, const LaneKernel* lanes);

/// The method a worker runs when the OS gives it no batch of requests,
/// though `method` asked for one (the OS can refuse one worker and not
/// another): what chooseMethod picks without batches for the same files.
Method withoutBatches(const Method& method);

/// A worker's whole job: claims words until none is left, hashes each file
/// by `method` and adds its line to its outbox, sent on to the writer as the
/// outbox fills and at the end. Returns false once the writer refuses lines
/// (a write failed, or the run is interrupted).
bool checksumFiles(const Worker& worker, const Method& method);

/// Hashes every word of `claims` on a pool of at most `workers` threads, by
/// the method chosen for them and the widest kernel this machine runs, each
/// with an outbox of `checksumsChan`; returns once every worker has ended.
/// The method that ran, or the error when no thread could be started
/// (fewer than asked for still finish the run).
Result<Method> checksumPool(Claims& claims, std::size_t workers, const Sha384Provider& provider,
                            const LineFormat& format, LineWriter& checksumsChan);

#pragma once

// What hashing one file came to, before anything decides how its line looks.

#include "hashing/digest.h"
#include "common/error.h"

/// Why a file has no digest.
struct Failure {
  enum class Step {
    open,     ///< it could not be opened; the OS's reason is of no use
    read,     ///< a read failed part way; `reason` is the OS's
  };
  Step step = Step::open;
  Error reason;
};

/// What hashing one file came to: its digest, or why it has none.
using Outcome = Result<Sha384::Digest, Failure>;

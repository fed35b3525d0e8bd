// Builds without the eight-lane engine: every file takes the single-stream digest.

#include "error.h"
#include "sha384_lanes.h"

bool Sha384Lanes::supported() { return false; }

void sha512CompressLanes(std::uint64_t (&)[8][Sha384Lanes::kLanes],
                         const std::byte* const (&)[Sha384Lanes::kLanes], std::size_t, unsigned) {
  internalFault("no eight-lane engine in this build");  // supported() said so
}

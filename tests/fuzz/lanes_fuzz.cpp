// Lane schedules and message lengths from the fuzzer, on every lane kernel
// this machine runs: each byte picks a lane and what happens to it (a piece
// of some length, the end of its message, a hand-over to the single stream,
// a step). Every digest must be OpenSSL's.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "run/pool.h"
#include "hashing/sha384_lanes.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

const Sha384Provider& provider() {
  static Sha384Provider loaded = [] {
    auto p = Sha384Provider::load();
    require(p.ok());
    return std::move(p).value();
  }();
  return loaded;
}

}  // namespace

namespace {

void fuzzKernel(const LaneKernel& kernel, const std::uint8_t* data, std::size_t size) {
  Sha384Lanes lanes(kernel);
  const std::size_t kLanes = lanes.lanes();  // a narrow kernel runs in groups
  Sha384 oracle(provider());
  Sha384 alone(provider());
  std::vector<std::byte> messages[kMaxLanes];
  // Pieces must outlive their supply until the lane asks again: keep them all.
  std::vector<std::vector<std::byte>> pieces;

  auto check = [&](std::size_t lane, const Sha384::Digest& digest) {
    oracle.update(messages[lane]);
    require(oracle.finish() == digest);
    messages[lane].clear();
  };

  for (std::size_t i = 0; i < size; ++i) {
    const std::size_t lane = data[i] % kLanes;
    const unsigned op = static_cast<unsigned>(data[i] / 8);  // 0..31, whatever the lane count
    if (!lanes.active(lane)) {
      lanes.start(lane);
      continue;
    }
    if (!lanes.needsData(lane)) {
      lanes.step();
    } else if (op < 24) {
      // Lengths near block edges are the interesting ones.
      static constexpr std::size_t kLengths[] = {1,   2,   17,  111, 112, 113, 127, 128,
                                                 129, 255, 256, 257, 383, 640, 1000, 4096};
      std::vector<std::byte> piece(kLengths[op % 16] + (op >= 16 ? 128 * (i % 7) : 0));
      for (std::size_t k = 0; k < piece.size(); ++k) piece[k] = static_cast<std::byte>(i + k);
      messages[lane].insert(messages[lane].end(), piece.begin(), piece.end());
      pieces.push_back(std::move(piece));
      lanes.supply(lane, pieces.back());
    } else if (op < 30) {
      lanes.finishInput(lane);
    } else {
      lanes.detach(lane, alone);
      check(lane, alone.finish());
    }
    for (std::size_t l = 0; l < kLanes; ++l)
      if (lanes.done(l)) check(l, lanes.collect(l));
  }
  // Drain: end every message and hash until all are done.
  for (std::size_t l = 0; l < kLanes; ++l) {
    if (!lanes.active(l)) continue;
    while (!lanes.needsData(l) && !lanes.done(l)) lanes.step();
    if (lanes.needsData(l)) lanes.finishInput(l);
    while (!lanes.done(l)) require(lanes.step());
    check(l, lanes.collect(l));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const LaneKernel* kernel : laneKernels())
    if (kernel->supported()) fuzzKernel(*kernel, data, size);
  return 0;
}

#pragma once

// Messages on single-stream digests, in the lanes' interface: where the
// machine has no lanes, files in flight still share one loop.

#include <cstddef>
#include <deque>
#include <span>
#include <vector>

#include "hashing/digest.h"
#include "hashing/sha384_lanes.h"

/// Eight messages on single-stream digests, as many as the lanes' engine
/// takes: each piece is hashed as it is supplied.
class SingleStreams {
 public:
  explicit SingleStreams(const Sha384Provider& provider) : lanes_(kMaxLanes) {
    while (hashes_.size() < kMaxLanes) hashes_.emplace_back(provider);
  }
  std::size_t lanes() const { return lanes_.size(); }
  bool canDetach() const { return true; }
  void start(std::size_t lane) { lanes_[lane] = {true, false, {}}; }
  bool active(std::size_t lane) const { return lanes_[lane].active; }
  bool needsData(std::size_t lane) const { return active(lane) && !lanes_[lane].done; }
  void supply(std::size_t lane, std::span<const std::byte> data) { hashes_[lane].update(data); }
  void finishInput(std::size_t lane) { lanes_[lane] = {true, true, hashes_[lane].finish()}; }
  bool step() { return false; }
  bool done(std::size_t lane) const { return lanes_[lane].active && lanes_[lane].done; }
  bool withinOneBlock(std::size_t) const { return false; }  // nothing to gain here
  Sha384::Digest collect(std::size_t lane) {
    lanes_[lane].active = false;
    return lanes_[lane].digest;
  }
  void detach(std::size_t lane, Sha384& hash) {
    hashes_[lane].swap(hash);
    lanes_[lane].active = false;
  }
  void abandon(std::size_t lane) {
    (void)hashes_[lane].finish();
    lanes_[lane].active = false;
  }

 private:
  struct Lane {
    bool active = false;
    bool done = false;
    Sha384::Digest digest{};
  };
  std::deque<Sha384> hashes_;  // a digest cannot move
  std::vector<Lane> lanes_;
};
static_assert(Sha384Engine<SingleStreams>);

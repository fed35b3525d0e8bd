#pragma once

// The eight-lane SHA-384 engine for AVX-512, and the interface that the
// many-files loop asks of any engine it hashes with.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

#include "digest.h"

/// What the many-files loop hashes with: eight messages at a time, one per
/// lane, each fed in pieces (see Sha384Lanes for what each member does).
template <class E>
concept Sha384Engine = requires(E e, const E c, std::size_t lane,
                                std::span<const std::byte> data, Sha384& hash) {
  e.start(lane);
  { c.active(lane) } -> std::same_as<bool>;
  { c.needsData(lane) } -> std::same_as<bool>;
  e.supply(lane, data);
  e.finishInput(lane);
  { e.step() } -> std::same_as<bool>;
  { c.done(lane) } -> std::same_as<bool>;
  { c.withinOneBlock(lane) } -> std::same_as<bool>;
  { e.collect(lane) } -> std::same_as<Sha384::Digest>;
  e.detach(lane, hash);
  e.abandon(lane);
};

/// Eight SHA-384 computations side by side, one per 64-bit lane of an
/// AVX-512 register: several times the throughput of one stream when all
/// lanes are busy, and no faster than one when a single lane is. Available
/// only where the processor and operating system support AVX-512; callers
/// check supported() first and use Sha384 otherwise.
///
/// Each lane hashes one message fed in pieces. The caller keeps a piece alive
/// until its lane asks for more data; whole blocks are hashed straight from
/// it, and only a partial block is copied.
class Sha384Lanes {
 public:
  static constexpr std::size_t kLanes = 8;
  static constexpr std::size_t kBlock = 128;

  /// True when this build has the engine and this machine can run it.
  static bool supported();

  /// Starts a new message in a lane that is free.
  void start(std::size_t lane);
  /// True when the lane's message has been started and not yet taken.
  bool active(std::size_t lane) const { return lanes_[lane].active; }
  /// True when an active lane has used up what it was given.
  bool needsData(std::size_t lane) const;
  /// Gives a needy lane the next piece of its message (not empty).
  void supply(std::size_t lane, std::span<const std::byte> data);
  /// Ends a needy lane's message; its padding is hashed by the next steps.
  void finishInput(std::size_t lane);
  /// Hashes as many blocks as every lane with data has ready. Returns false
  /// when no lane had anything to hash.
  bool step();
  /// True when a finished lane's digest is ready.
  bool done(std::size_t lane) const { return lanes_[lane].active && lanes_[lane].done; }
  /// True when a needy lane's message so far is shorter than a block: none
  /// of it has been hashed yet.
  bool withinOneBlock(std::size_t lane) const { return lanes_[lane].hashed == 0; }
  /// Takes a finished lane's digest and frees the lane.
  Sha384::Digest collect(std::size_t lane);

  /// Moves a needy lane's unfinished message into `hash`, which then goes
  /// on with it alone, and frees the lane.
  void detach(std::size_t lane, Sha384& hash);
  /// Frees a lane and drops its message.
  void abandon(std::size_t lane);

 private:
  struct Lane {
    bool active = false;
    bool final = false;  // the segment holds the padding
    bool done = false;
    const std::byte* segment = nullptr;  // blocks ready for the engine
    std::size_t blocks = 0;
    std::span<const std::byte> pending;  // supplied data not yet in a segment
    std::size_t carried = 0;             // bytes of a partial block held in pad
    std::uint64_t hashed = 0;            // message bytes compressed so far
    alignas(64) std::array<std::byte, 2 * kBlock> pad{};
  };
  void prepare(Lane& lane);

  Lane lanes_[kLanes];
  /// state_[word][lane]: word-major, so that one word of every lane is one vector.
  alignas(64) std::uint64_t state_[8][kLanes] = {};
};

static_assert(Sha384Engine<Sha384Lanes>);

/// The engine: hashes `blocks` 128-byte blocks for each lane whose bit is set
/// in `mask`, lane i reading from data[i]. Exposed for tests and benchmarks.
void sha512CompressLanes(std::uint64_t (&state)[8][Sha384Lanes::kLanes],
                         const std::byte* const (&data)[Sha384Lanes::kLanes],
                         std::size_t blocks, unsigned mask);

#pragma once

// The SHA-384 engine that hashes several messages side by side, the table
// of SHA-512 compression kernels it can run on, and the interface that the
// many-files loop asks of any engine it hashes with.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "hashing/digest.h"

/// The most lanes any kernel has, and SHA-512's block size.
inline constexpr std::size_t kMaxLanes = 8;
inline constexpr std::size_t kSha512Block = 128;

/// Eight SHA-512 state words per lane, word-major (state[word][lane]), so
/// that one word of every lane is one vector; each row is 64-byte aligned.
struct alignas(64) LaneState {
  std::uint64_t words[8][kMaxLanes];
};
/// Where each lane's next block starts.
using LaneData = std::array<const std::byte*, kMaxLanes>;

/// A SHA-512 compression that hashes one message per vector lane.
struct LaneKernel {
  std::string_view name;  ///< for tests and benchmarks
  std::size_t lanes;      ///< messages side by side, at most kMaxLanes
  /// True when this processor and operating system can run the kernel.
  bool (*supported)();
  /// Hashes `blocks` blocks into the state of each of the lanes from `first`
  /// (a multiple of `lanes`) to first + lanes - 1 whose bit is set in
  /// `mask`, lane i reading from data[i]; other lanes are left as they are.
  void (*compress)(LaneState& state, std::size_t first, const LaneData& data, std::size_t blocks,
                   unsigned mask);
};

/// The kernels this build carries, widest first.
std::span<const LaneKernel* const> laneKernels();
/// The widest kernel this machine runs, or nullptr where none does.
const LaneKernel* widestLaneKernel();

/// What the many-files loop hashes with: lanes() messages at a time, each fed
/// in pieces (see Sha384Lanes for what each member does).
template <class E>
concept Sha384Engine = requires(E e, const E c, std::size_t lane,
                                std::span<const std::byte> data, Sha384& hash) {
  { c.lanes() } -> std::same_as<std::size_t>;
  { c.canDetach() } -> std::same_as<bool>;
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

/// Eight SHA-384 messages side by side on a kernel's lanes (a narrower kernel
/// runs in groups), each fed in pieces that the caller keeps alive until its
/// lane asks for more data.
class Sha384Lanes {
 public:
  static constexpr std::size_t kBlock = kSha512Block;

  /// Lanes on `kernel`, which the machine must support.
  explicit Sha384Lanes(const LaneKernel& kernel) : kernel_(kernel) {}

  /// How many messages go side by side: always eight.
  std::size_t lanes() const { return kMaxLanes; }
  /// True when an unfinished message can move to the single-stream digest
  /// (one that can resume from a lane's state); else lanes finish their own.
  bool canDetach() const { return Sha384::canResume(); }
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
  /// on with it alone, and frees the lane. Only where canDetach().
  void detach(std::size_t lane, Sha384& hash);
  /// Frees a lane and drops its message.
  void abandon(std::size_t lane);

 private:
  struct Lane {
    bool active = false;
    bool final = false;  // the segment holds the padding
    bool done = false;
    const std::byte* segment = nullptr;  // blocks ready for the kernel
    std::size_t blocks = 0;
    std::span<const std::byte> pending;  // supplied data not yet in a segment
    std::size_t carried = 0;             // bytes of a partial block held in pad
    std::uint64_t hashed = 0;            // message bytes compressed so far
    alignas(64) std::array<std::byte, 2 * kBlock> pad{};
  };
  void prepare(Lane& lane);
  /// step() for the kernel's group of lanes from `first` on.
  bool stepGroup(std::size_t first);

  const LaneKernel& kernel_;
  Lane lanes_[kMaxLanes];
  LaneState state_{};
};

static_assert(Sha384Engine<Sha384Lanes>);

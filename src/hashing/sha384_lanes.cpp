// The lanes' bookkeeping: feeding each lane whole blocks from the pieces it
// is given, padding, and handing a lane's state over.

#include "hashing/sha384_lanes.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::uint64_t kSha384Start[8] = {
    0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17, 0x152fecd8f70e5939,
    0x67332667ffc00b31, 0x8eb44a8768581511, 0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};

void putBigEndian(std::byte* out, std::uint64_t value) {
  for (int i = 7; i >= 0; --i, value >>= 8) out[i] = static_cast<std::byte>(value & 0xff);
}

}  // namespace

void Sha384Lanes::start(std::size_t lane) {
  lanes_[lane] = Lane{};
  lanes_[lane].active = true;
  for (std::size_t w = 0; w < 8; ++w) state_.words[w][lane] = kSha384Start[w];
}

bool Sha384Lanes::needsData(std::size_t lane) const {
  const Lane& l = lanes_[lane];
  return l.active && !l.final && l.blocks == 0 && l.pending.empty();
}

void Sha384Lanes::supply(std::size_t lane, std::span<const std::byte> data) {
  lanes_[lane].pending = data;
  prepare(lanes_[lane]);
}

// Turns pending data into the next segment: whole blocks straight from the
// caller's piece, or a block completed from the carried partial one.
void Sha384Lanes::prepare(Lane& l) {
  while (l.blocks == 0 && !l.pending.empty()) {
    if (l.carried > 0 || l.pending.size() < kBlock) {
      const std::size_t take = std::min(kBlock - l.carried, l.pending.size());
      std::memcpy(l.pad.data() + l.carried, l.pending.data(), take);
      l.carried += take;
      l.pending = l.pending.subspan(take);
      if (l.carried == kBlock) {
        l.segment = l.pad.data();
        l.blocks = 1;
        l.carried = 0;
      }
    } else {
      l.segment = l.pending.data();
      l.blocks = l.pending.size() / kBlock;
      l.pending = l.pending.subspan(l.blocks * kBlock);
    }
  }
}

void Sha384Lanes::finishInput(std::size_t lane) {
  Lane& l = lanes_[lane];
  // Padding: a one bit, zeros, and the length in bits as a 128-bit number,
  // in one block or, when the carried bytes leave no room, two.
  const std::uint64_t length = l.hashed + l.carried;
  std::fill(l.pad.begin() + static_cast<std::ptrdiff_t>(l.carried), l.pad.end(), std::byte{0});
  l.pad[l.carried] = std::byte{0x80};
  l.blocks = l.carried + 1 + 16 <= kBlock ? 1 : 2;
  std::byte* end = l.pad.data() + l.blocks * kBlock;
  putBigEndian(end - 16, length >> 61);
  putBigEndian(end - 8, length << 3);
  l.segment = l.pad.data();
  l.final = true;
}

bool Sha384Lanes::step() {
  bool stepped = false;
  for (std::size_t first = 0; first < lanes(); first += kernel_.lanes)
    stepped = stepGroup(first) || stepped;
  return stepped;
}

bool Sha384Lanes::stepGroup(std::size_t first) {
  std::size_t blocks = 0;
  unsigned mask = 0;
  LaneData data{};
  for (std::size_t i = first; i < first + kernel_.lanes; ++i) {
    const Lane& l = lanes_[i];
    if (!l.active || l.done || l.blocks == 0) continue;
    blocks = mask ? std::min(blocks, l.blocks) : l.blocks;
    mask |= 1u << i;
    data[i] = l.segment;
  }
  if (!mask) return false;
  kernel_.compress(state_, first, data, blocks, mask);
  for (std::size_t i = first; i < first + kernel_.lanes; ++i) {
    if (!(mask & (1u << i))) continue;
    Lane& l = lanes_[i];
    l.segment += blocks * kBlock;
    l.blocks -= blocks;
    if (l.final) {
      l.done = l.blocks == 0;
    } else {
      l.hashed += blocks * kBlock;  // message bytes; the padding does not count
      prepare(l);
    }
  }
  return true;
}

Sha384::Digest Sha384Lanes::collect(std::size_t lane) {
  Sha384::Digest digest;
  for (std::size_t w = 0; w < 6; ++w) putBigEndian(&digest[w * 8], state_.words[w][lane]);
  lanes_[lane] = Lane{};
  return digest;
}

void Sha384Lanes::detach(std::size_t lane, Sha384& hash) {
  Lane& l = lanes_[lane];
  std::array<std::uint64_t, 8> state;
  for (std::size_t w = 0; w < 8; ++w) state[w] = state_.words[w][lane];
  hash.resume(state, l.hashed);
  hash.update(std::span(l.pad).first(l.carried));
  lanes_[lane] = Lane{};
}

void Sha384Lanes::abandon(std::size_t lane) { lanes_[lane] = Lane{}; }

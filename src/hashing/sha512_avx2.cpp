// The four-lane SHA-512 kernel for AVX2, one message per 64-bit lane of a
// 256-bit register. Written for the 32-bit register file (eight vector
// registers): the message schedule of a block lives in memory, each word
// stored as it is made, so that the rounds need registers only for the
// working variables and their temporaries; what does not fit is spilled to
// L1. Only the
// functions marked for AVX2 use it, and they run only after the kernel's
// supported() has checked the processor and the operating system.

#include <immintrin.h>

#include <cstdint>

#include "hashing/sha384_lanes.h"
#include "hashing/sha512_constants.h"
#include "hashing/x86_features.h"

namespace {

#define TARGET __attribute__((target("avx2")))
#define INLINE TARGET __attribute__((always_inline)) inline

constexpr std::size_t kLanes = 4;

INLINE __m256i add(__m256i a, __m256i b) { return _mm256_add_epi64(a, b); }
INLINE __m256i xor2(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
INLINE __m256i shr(__m256i a, int n) { return _mm256_srli_epi64(a, n); }
INLINE __m256i shl(__m256i a, int n) { return _mm256_slli_epi64(a, n); }

// AVX2 has no rotate: each is two shifts, and the three of a Sigma are
// six shifts XORed together.
INLINE __m256i bigSigma0(__m256i a) {
  return xor2(xor2(xor2(shr(a, 28), shl(a, 36)), xor2(shr(a, 34), shl(a, 30))),
              xor2(shr(a, 39), shl(a, 25)));
}
INLINE __m256i bigSigma1(__m256i e) {
  return xor2(xor2(xor2(shr(e, 14), shl(e, 50)), xor2(shr(e, 18), shl(e, 46))),
              xor2(shr(e, 41), shl(e, 23)));
}
// A rotate by a whole byte is one shuffle.
INLINE __m256i rotateRight8(__m256i w) {
  const __m256i bytes = _mm256_set_epi64x(0x080f0e0d0c0b0a09, 0x0007060504030201,
                                          0x080f0e0d0c0b0a09, 0x0007060504030201);
  return _mm256_shuffle_epi8(w, bytes);
}
INLINE __m256i smallSigma0(__m256i w) {
  return xor2(xor2(shr(w, 1), shl(w, 63)), xor2(rotateRight8(w), shr(w, 7)));
}
INLINE __m256i smallSigma1(__m256i w) {
  return xor2(xor2(shr(w, 19), shl(w, 45)), xor2(xor2(shr(w, 61), shl(w, 3)), shr(w, 6)));
}

// The next 128 bytes of four lanes as sixteen words, one word of every lane
// per register, big-endian words turned round.
INLINE void loadBlock(__m256i (&w)[80], const std::byte* const (&from)[kLanes]) {
  const __m256i byteSwap = _mm256_set_epi64x(0x08090a0b0c0d0e0f, 0x0001020304050607,
                                             0x08090a0b0c0d0e0f, 0x0001020304050607);
  for (int quarter = 0; quarter < 4; ++quarter) {
    __m256i r[kLanes];
    for (std::size_t i = 0; i < kLanes; ++i)
      r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from[i] + 32 * quarter));
    const __m256i even01 = _mm256_unpacklo_epi64(r[0], r[1]);  // words 0, 2 of lanes 0, 1
    const __m256i odd01 = _mm256_unpackhi_epi64(r[0], r[1]);   // words 1, 3
    const __m256i even23 = _mm256_unpacklo_epi64(r[2], r[3]);
    const __m256i odd23 = _mm256_unpackhi_epi64(r[2], r[3]);
    __m256i* words = w + 4 * quarter;
    words[0] = _mm256_shuffle_epi8(_mm256_permute2x128_si256(even01, even23, 0x20), byteSwap);
    words[1] = _mm256_shuffle_epi8(_mm256_permute2x128_si256(odd01, odd23, 0x20), byteSwap);
    words[2] = _mm256_shuffle_epi8(_mm256_permute2x128_si256(even01, even23, 0x31), byteSwap);
    words[3] = _mm256_shuffle_epi8(_mm256_permute2x128_si256(odd01, odd23, 0x31), byteSwap);
  }
}

// The working variables of one block, four lanes each, and b ^ c, which is
// one round's a ^ b carried into the next.
struct Working {
  __m256i a, b, c, d, e, f, g, h, bc;
};

// One round: T1 = h + Sigma1(e) + Ch(e, f, g) + K + W; e' = d + T1;
// a' = T1 + Sigma0(a) + Maj(a, b, c), with Ch = ((f ^ g) & e) ^ g and
// Maj = ((a ^ b) & (b ^ c)) ^ b. The sums are ordered so that the chain
// from one round's e to the next is Sigma1 and one addition: where vector
// operations take two cycles (as on recent AMD cores) that chain, not the
// count of operations, bounds the speed. Everything that does not depend
// on e or a is summed ahead; this file is built with -fno-tree-reassoc so
// that the compiler keeps the order.
INLINE void round(Working& v, std::uint64_t k, __m256i word) {
  const __m256i hkw = add(v.h, add(word, _mm256_set1_epi64x(static_cast<long long>(k))));
  const __m256i ch = xor2(_mm256_and_si256(xor2(v.f, v.g), v.e), v.g);
  const __m256i sigma1 = bigSigma1(v.e);
  const __m256i t1 = add(sigma1, add(ch, hkw));
  const __m256i nextE = add(sigma1, add(ch, add(v.d, hkw)));
  const __m256i ab = xor2(v.a, v.b);
  const __m256i maj = xor2(_mm256_and_si256(ab, v.bc), v.b);
  const __m256i nextA = add(bigSigma0(v.a), add(maj, t1));
  v = {nextA, v.a, v.b, v.c, nextE, v.e, v.f, v.g, ab};
}

TARGET void compress(LaneState& state, std::size_t first, const LaneData& data,
                     std::size_t blocks, unsigned mask) {
  // Lanes outside the mask, whose pointers may be null, read a block of
  // zeros again and again, and their sums are not kept.
  alignas(32) static constexpr std::byte kNothing[kSha512Block] = {};
  const std::byte* from[kLanes];
  std::size_t stride[kLanes];
  long long keep[kLanes];
  for (std::size_t i = 0; i < kLanes; ++i) {
    const bool active = (mask >> (first + i)) & 1;
    from[i] = active ? data[first + i] : kNothing;
    stride[i] = active ? kSha512Block : 0;
    keep[i] = active ? -1 : 0;
  }
  const __m256i kept = _mm256_set_epi64x(keep[3], keep[2], keep[1], keep[0]);

  for (std::size_t block = 0; block < blocks; ++block) {
    alignas(32) __m256i w[80];
    loadBlock(w, from);
    for (std::size_t i = 0; i < kLanes; ++i) from[i] += stride[i];

    __m256i h[8];
    for (int i = 0; i < 8; ++i)
      h[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(state.words[i] + first));
    Working v{h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], xor2(h[1], h[2])};
    // Eight rounds unrolled, so that the variables' roles turn round by
    // renaming, not by moves. Each message word is made in the round that
    // uses it: the schedule's own chains then run beside the rounds'
    // instead of before them.
    for (std::size_t t = 0; t < 16; t += 8) {
#pragma GCC unroll 8
      for (std::size_t r = 0; r < 8; ++r) round(v, kSha512Round[t + r], w[t + r]);
    }
    for (std::size_t t = 16; t < 80; t += 8) {
#pragma GCC unroll 8
      for (std::size_t r = t; r < t + 8; ++r) {
        w[r] = add(add(smallSigma1(w[r - 2]), w[r - 7]), add(smallSigma0(w[r - 15]), w[r - 16]));
        round(v, kSha512Round[r], w[r]);
      }
    }
    const __m256i sums[8] = {v.a, v.b, v.c, v.d, v.e, v.f, v.g, v.h};
    for (int i = 0; i < 8; ++i)
      _mm256_store_si256(reinterpret_cast<__m256i*>(state.words[i] + first),
                         add(h[i], _mm256_and_si256(sums[i], kept)));
  }
}

bool supported() { return x86::supports(bit_AVX2, x86::kYmmState); }

}  // namespace

#ifndef CHECKSUM_AVX2_EIGHT_REGISTERS
extern const LaneKernel kAvx2Kernel{"avx2", kLanes, supported, compress};
#else
// The benchmark's second build of this file, for x86-64 with eight vector
// registers only: a stand-in for the 32-bit build, which nothing here runs.
extern const LaneKernel kAvx2EightRegisters{"avx2, eight registers", kLanes, supported, compress};
#endif

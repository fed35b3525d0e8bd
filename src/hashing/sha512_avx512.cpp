// The eight-lane SHA-512 kernel for AVX-512 (F and BW). Only the functions
// marked for that target use its instructions, and they run only after the
// kernel's supported() has checked the processor and the operating system.

#include <immintrin.h>

#include <cstdint>

#include "hashing/sha384_lanes.h"
#include "hashing/sha512_constants.h"
#include "hashing/x86_features.h"

namespace {

#define TARGET __attribute__((target("avx512f,avx512bw")))

TARGET inline __m512i xor3(__m512i a, __m512i b, __m512i c) {
  return _mm512_ternarylogic_epi64(a, b, c, 0x96);
}
TARGET inline __m512i bigSigma0(__m512i a) {
  return xor3(_mm512_ror_epi64(a, 28), _mm512_ror_epi64(a, 34), _mm512_ror_epi64(a, 39));
}
TARGET inline __m512i bigSigma1(__m512i e) {
  return xor3(_mm512_ror_epi64(e, 14), _mm512_ror_epi64(e, 18), _mm512_ror_epi64(e, 41));
}
TARGET inline __m512i smallSigma0(__m512i w) {
  return xor3(_mm512_ror_epi64(w, 1), _mm512_ror_epi64(w, 8), _mm512_srli_epi64(w, 7));
}
TARGET inline __m512i smallSigma1(__m512i w) {
  return xor3(_mm512_ror_epi64(w, 19), _mm512_ror_epi64(w, 61), _mm512_srli_epi64(w, 6));
}

// Eight lanes' next 64 bytes, one lane per register, turned into eight
// registers of one 64-bit word from every lane.
TARGET inline void transpose(__m512i (&r)[8]) {
  __m512i pairs[8];
  for (int i = 0; i < 8; i += 2) {
    pairs[i] = _mm512_unpacklo_epi64(r[i], r[i + 1]);      // words 0, 2, 4, 6 of lanes i, i+1
    pairs[i + 1] = _mm512_unpackhi_epi64(r[i], r[i + 1]);  // words 1, 3, 5, 7
  }
  const __m512i low = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0);
  const __m512i high = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
  __m512i quads[8];  // quads[k]: two words of lanes 0-3 (k < 4) or 4-7
  for (int k = 0; k < 8; k += 4) {
    quads[k] = _mm512_permutex2var_epi64(pairs[k], low, pairs[k + 2]);           // words 0, 4
    quads[k + 1] = _mm512_permutex2var_epi64(pairs[k], high, pairs[k + 2]);      // words 2, 6
    quads[k + 2] = _mm512_permutex2var_epi64(pairs[k + 1], low, pairs[k + 3]);   // words 1, 5
    quads[k + 3] = _mm512_permutex2var_epi64(pairs[k + 1], high, pairs[k + 3]);  // words 3, 7
  }
  const __m512i first = _mm512_set_epi64(11, 10, 9, 8, 3, 2, 1, 0);
  const __m512i second = _mm512_set_epi64(15, 14, 13, 12, 7, 6, 5, 4);
  constexpr int word[4][2] = {{0, 4}, {2, 6}, {1, 5}, {3, 7}};
  for (int k = 0; k < 4; ++k) {
    r[word[k][0]] = _mm512_permutex2var_epi64(quads[k], first, quads[k + 4]);
    r[word[k][1]] = _mm512_permutex2var_epi64(quads[k], second, quads[k + 4]);
  }
}

// The working variables a to h of one block, eight lanes each.
struct Working {
  __m512i a, b, c, d, e, f, g, h;
};

// One round. T1 = h + Sigma1(e) + Ch(e, f, g) + K + W; e' = d + T1;
// a' = T1 + Sigma0(a) + Maj(a, b, c), summed as explained below.
TARGET __attribute__((always_inline)) inline void round(Working& v, std::uint64_t k,
                                                       __m512i word) {
  const __m512i hkw =
      _mm512_add_epi64(v.h, _mm512_add_epi64(_mm512_set1_epi64(static_cast<long long>(k)), word));
  const __m512i ch = _mm512_ternarylogic_epi64(v.e, v.f, v.g, 0xca);
  const __m512i sigma1 = bigSigma1(v.e);
  const __m512i t1 = _mm512_add_epi64(sigma1, _mm512_add_epi64(ch, hkw));
  const __m512i nextE = _mm512_add_epi64(sigma1, _mm512_add_epi64(ch, _mm512_add_epi64(v.d, hkw)));
  const __m512i maj = _mm512_ternarylogic_epi64(v.a, v.b, v.c, 0xe8);
  const __m512i nextA = _mm512_add_epi64(bigSigma0(v.a), _mm512_add_epi64(maj, t1));
  v = {nextA, v.a, v.b, v.c, nextE, v.e, v.f, v.g};
}

// The rounds are written so that the chains from one round's e and a to the
// next are as short as the arithmetic allows (Sigma, then one addition):
// on processors where every vector operation takes two cycles, those chains
// and not the count of operations bound the speed. Everything that does not
// depend on e or a is summed ahead. The compiler must not reassociate the
// sums back (this file is built with -fno-tree-reassoc).
// All eight lanes are one group: `first` is always 0.
TARGET void compress(LaneState& state, std::size_t, const LaneData& data, std::size_t blocks,
                     unsigned mask) {
  constexpr std::size_t kLanes = 8;
  // Reverses the bytes of each 64-bit word: message words are big-endian.
  const __m512i byteSwap = _mm512_set_epi64(
      0x08090a0b0c0d0e0f, 0x0001020304050607, 0x08090a0b0c0d0e0f, 0x0001020304050607,
      0x08090a0b0c0d0e0f, 0x0001020304050607, 0x08090a0b0c0d0e0f, 0x0001020304050607);
  // Lanes outside the mask, whose pointers may be null, read a block of
  // zeros again and again; their sums are never kept.
  alignas(64) static constexpr std::byte kNothing[kSha512Block] = {};
  const std::byte* from[kLanes];
  std::size_t stride[kLanes];
  for (std::size_t i = 0; i < kLanes; ++i) {
    const bool active = (mask >> i) & 1;
    from[i] = active ? data[i] : kNothing;
    stride[i] = active ? kSha512Block : 0;
  }
  __m512i h[8];
  for (int w = 0; w < 8; ++w) h[w] = _mm512_load_si512(state.words[w]);

  for (std::size_t block = 0; block < blocks; ++block) {
    __m512i w[16];
    for (std::size_t half = 0; half < 2; ++half) {
      __m512i r[8];
      for (std::size_t i = 0; i < kLanes; ++i)
        r[i] = _mm512_loadu_si512(from[i] + block * stride[i] + 64 * half);
      transpose(r);
      for (std::size_t i = 0; i < 8; ++i) w[8 * half + i] = _mm512_shuffle_epi8(r[i], byteSwap);
    }
    Working v{h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7]};
    // Sixteen rounds at a time, unrolled so that the message words stay in
    // registers: as fast as all eighty unrolled, in less than half the code.
#pragma GCC unroll 16
    for (std::size_t t = 0; t < 16; ++t) round(v, kSha512Round[t], w[t]);
    for (std::size_t base = 16; base < 80; base += 16) {
#pragma GCC unroll 16
      for (std::size_t t = 0; t < 16; ++t) {
        w[t] = _mm512_add_epi64(
            smallSigma1(w[(t + 14) & 15]),
            _mm512_add_epi64(_mm512_add_epi64(w[t], smallSigma0(w[(t + 1) & 15])), w[(t + 9) & 15]));
        round(v, kSha512Round[base + t], w[t]);
      }
    }
    const __m512i sums[8] = {v.a, v.b, v.c, v.d, v.e, v.f, v.g, v.h};
    for (int i = 0; i < 8; ++i)
      h[i] = _mm512_mask_add_epi64(h[i], static_cast<__mmask8>(mask), h[i], sums[i]);
  }
  for (int i = 0; i < 8; ++i) _mm512_store_si512(state.words[i], h[i]);
}

bool supported() { return x86::supports(bit_AVX512F | bit_AVX512BW, x86::kZmmState); }

}  // namespace

extern const LaneKernel kAvx512Kernel{"avx512", 8, supported, compress};

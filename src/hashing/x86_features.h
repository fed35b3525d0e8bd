#pragma once

// Whether this x86 processor and its operating system let the process use a
// set of vector instructions.

#include <cpuid.h>

namespace x86 {

/// XCR0's bits for the register state an OS saves on a task switch.
inline constexpr unsigned kYmmState = 0x06;     // XMM and the upper YMM halves
inline constexpr unsigned kZmmState = 0xe6;     // those, the opmasks and all of ZMM

/// True when CPUID reports AVX and every bit of `leaf7Ebx` (leaf 7, EBX),
/// and the OS saves every state of `xcr0`.
inline bool supports(unsigned leaf7Ebx, unsigned xcr0) {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_AVX)) return false;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d) || (b & leaf7Ebx) != leaf7Ebx) return false;
  unsigned lo, hi;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (lo & xcr0) == xcr0;
}

}  // namespace x86

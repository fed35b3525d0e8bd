#pragma once

// Lowercase hexadecimal digits: of a digest, and of a byte or code point in
// a quoted message.

#include <cstdint>
#include <string>

/// Appends the low `digits` hex digits of value to out, high nibble first.
inline void appendHex(std::string& out, std::uint32_t value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xf];
}

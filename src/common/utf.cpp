// UTF-8 and UTF-16 conversions (WTF-8 for lone surrogates), and console pieces.

#include "common/utf.h"

#include <cstdint>

namespace {

bool isHigh(char32_t c) { return c >= 0xd800 && c <= 0xdbff; }
bool isLow(char32_t c) { return c >= 0xdc00 && c <= 0xdfff; }

void appendUtf8(std::string& out, char32_t c) {
  auto byte = [&](char32_t b) { out += static_cast<char>(b); };
  if (c < 0x80) {
    byte(c);
  } else if (c < 0x800) {
    byte(0xc0 | (c >> 6));
    byte(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    byte(0xe0 | (c >> 12));
    byte(0x80 | ((c >> 6) & 0x3f));
    byte(0x80 | (c & 0x3f));
  } else {
    byte(0xf0 | (c >> 18));
    byte(0x80 | ((c >> 12) & 0x3f));
    byte(0x80 | ((c >> 6) & 0x3f));
    byte(0x80 | (c & 0x3f));
  }
}

}  // namespace

std::string utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (isHigh(c) && i + 1 < text.size() && isLow(text[i + 1])) {
      c = 0x10000 + ((c - 0xd800) << 10) + (text[i + 1] - 0xdc00);
      ++i;
    }
    appendUtf8(out, c);  // a lone surrogate is encoded as it stands
  }
  return out;
}

Decoded decodeUtf8(std::string_view text) {
  if (text.empty()) return {0, 0};
  const auto lead = static_cast<unsigned char>(text[0]);
  const std::size_t length = lead < 0x80   ? 1
                             : lead < 0xc2 ? 0
                             : lead < 0xe0 ? 2
                             : lead < 0xf0 ? 3
                             : lead < 0xf5 ? 4
                                           : 0;
  if (length == 0 || length > text.size()) return {0, 0};
  char32_t c = length == 1 ? lead : lead & (0x7fu >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[k]);
    if ((next & 0xc0) != 0x80) return {0, 0};
    c = (c << 6) | (next & 0x3fu);
  }
  static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMinimum[length] || c > 0x10ffff) return {0, 0};
  return {c, length};
}

std::u16string utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto [c, length] = decodeUtf8(text);
    if (length == 0) {
      out += u'\xfffd';
      text.remove_prefix(1);
      continue;
    }
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xd800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xdc00 + ((c - 0x10000) & 0x3ff));
    } else {
      out += static_cast<char16_t>(c);
    }
    text.remove_prefix(length);
  }
  return out;
}

std::size_t utf16PieceLength(std::u16string_view text, std::size_t most) {
  if (text.size() <= most) return text.size();
  const bool high = text[most - 1] >= 0xd800 && text[most - 1] <= 0xdbff;
  const bool low = text[most] >= 0xdc00 && text[most] <= 0xdfff;
  return high && low ? most - 1 : most;
}

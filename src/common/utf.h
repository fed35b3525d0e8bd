#pragma once

// Conversions between the UTF-16 of Windows names and the UTF-8 the tool works
// in. A lone surrogate, which Windows allows in names, is kept as its own
// three-byte sequence (as WTF-8 does), so every name converts back to exactly
// the UTF-16 it came from and the file it names can still be opened.

#include <string>
#include <string_view>

/// One code point decoded from the front of UTF-8 text, or length 0 where no
/// valid sequence starts it (surrogates decode; strict callers reject them).
struct Decoded {
  char32_t codePoint;
  std::size_t length;
};
Decoded decodeUtf8(std::string_view text);

std::string utf16ToUtf8(std::u16string_view text);

/// The inverse of utf16ToUtf8; a byte that starts no valid sequence becomes U+FFFD.
std::u16string utf8ToUtf16(std::string_view text);

/// How much of `text` goes in the next piece of at most `most` (two or
/// more) units: all of it when it fits, else `most`, or one unit less
/// rather than end a piece between the two halves of a surrogate pair.
std::size_t utf16PieceLength(std::u16string_view text, std::size_t most);

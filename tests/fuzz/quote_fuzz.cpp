// Any bytes through quote(): the result must be printable ASCII or visible
// UTF-8 between double quotes, and must read back to exactly the input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "options.h"
#include "common/utf.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// Takes lower-case digits only, so an upper-case escape counts as malformed. The caller passes at
// most eight digits, which just fill the 32 bits.
std::optional<std::uint32_t> hexValue(std::string_view digits) {
  std::uint32_t value = 0;
  for (char c : digits) {
    value <<= 4;
    if (c >= '0' && c <= '9') value |= static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') value |= static_cast<std::uint32_t>(c - 'a' + 10);
    else return std::nullopt;
  }
  return value;
}

// Goes through UTF-16, so a code point above 0xffff is first split into a surrogate pair: 0x1f600
// becomes 0xd83d 0xde00.
void appendUtf8(std::string& out, std::uint32_t c) {
  std::u16string u16;
  if (c >= 0x10000) {
    u16 += static_cast<char16_t>(0xd800 + ((c - 0x10000) >> 10));
    u16 += static_cast<char16_t>(0xdc00 + ((c - 0x10000) & 0x3ff));
  } else {
    u16 += static_cast<char16_t>(c);
  }
  out += utf16ToUtf8(u16);
}

// Reads a quoted text back; nothing when it is not well formed.
std::optional<std::string> unquote(std::string_view q) {
  // The size check keeps a lone quote from passing as both the opening and the closing one.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size();) {
    char c = q[i++];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i >= q.size()) return std::nullopt;
    char e = q[i++];
    std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits) {
      if (i + digits > q.size()) return std::nullopt;
      auto value = hexValue(q.substr(i, digits));
      if (!value) return std::nullopt;
      i += digits;
      if (e == 'x')
        out += static_cast<char>(*value);
      else
        appendUtf8(out, *value);
      continue;
    }
    // Paired by position: 'n' is at index 5 of kFrom, and the line feed at index 5 of kTo.
    static constexpr std::string_view kFrom = "\"\\abfnrtv", kTo = "\"\\\a\b\f\n\r\t\v";
    auto at = kFrom.find(e);
    if (at == std::string_view::npos) return std::nullopt;
    out += kTo[at];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string quoted = quote(input);
  for (char c : quoted) {
    const auto b = static_cast<unsigned char>(c);
    require(b >= 0x20 && b != 0x7f);  // no control byte reaches a message
  }
  for (std::string_view rest = quoted; !rest.empty();) {
    const Decoded d = decodeUtf8(rest);  // the quoted text is valid UTF-8
    // A zero length would leave rest unchanged and the loop without an end.
    require(d.length != 0 && !(d.codePoint >= 0xd800 && d.codePoint <= 0xdfff));
    rest.remove_prefix(d.length);
  }
  // An unquote that returns nothing compares unequal to any input, so malformed quoting aborts
  // here too.
  require(unquote(quoted) == input);
  return 0;
}

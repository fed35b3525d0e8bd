#include "utf.h"

#include <gtest/gtest.h>

namespace {

// Each row converts both ways exactly.
TEST(Utf, RoundTrips) {
  const struct {
    const char* name;
    std::u16string utf16;
    std::string utf8;
  } rows[] = {
      {"empty", u"", ""},
      {"ascii", u"C:\\dir\\a b.txt", "C:\\dir\\a b.txt"},
      {"two and three bytes", u"gr\u00fc\u00df \u65e5", "gr\xc3\xbc\xc3\x9f \xe6\x97\xa5"},
      {"surrogate pair", u"\U0001F600", "\xf0\x9f\x98\x80"},
      {"lone high surrogate", std::u16string{u'a', char16_t(0xd800), u'b'}, "a\xed\xa0\x80" "b"},
      {"lone low surrogate", std::u16string{char16_t(0xdc00)}, "\xed\xb0\x80"},
      {"low before high", std::u16string{char16_t(0xdc00), char16_t(0xd800)},
       "\xed\xb0\x80\xed\xa0\x80"},
      {"high at end", std::u16string{u'x', char16_t(0xdbff)}, "x\xed\xaf\xbf"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(utf16ToUtf8(row.utf16), row.utf8);
    EXPECT_EQ(utf8ToUtf16(row.utf8), row.utf16);
  }
}

TEST(Utf, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_EQ(utf8ToUtf16("a\xff" "b\xc3"), (std::u16string{u'a', u'\xfffd', u'b', u'\xfffd'}));
  EXPECT_EQ(utf8ToUtf16("\xc0\xaf"), (std::u16string{u'\xfffd', u'\xfffd'}));  // overlong
}

}  // namespace

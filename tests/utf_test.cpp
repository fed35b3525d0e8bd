// Conversions between UTF-16 and UTF-8, and the pieces console writes go in.

#include "common/utf.h"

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

// Console writes go in pieces; a piece never ends inside a surrogate pair.
TEST(Utf, PiecesKeepSurrogatePairsWhole) {
  const char16_t high = 0xd83d, low = 0xde00;  // U+1F600 as a pair
  const struct {
    const char* name;
    std::u16string text;
    std::size_t most;
    std::size_t length;
  } rows[] = {
      {"fits", u"abc", 4, 3},
      {"fits exactly", u"abcd", 4, 4},
      {"cut between units", u"abcde", 4, 4},
      {"pair across the cut", std::u16string{u'a', u'b', u'c', high, low}, 4, 3},
      {"pair before the cut", std::u16string{u'a', u'b', high, low, u'c'}, 4, 4},
      {"pair after the cut", std::u16string{u'a', u'b', u'c', u'd', high, low}, 4, 4},
      {"lone high surrogate at the cut", std::u16string{u'a', u'b', u'c', high, u'd'}, 4, 4},
      {"pair ending the text", std::u16string{u'a', u'b', u'c', high, low}, 5, 5},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(utf16PieceLength(row.text, row.most), row.length);
  }
  // A long text of pairs splits into pieces that each hold whole pairs.
  std::u16string pairs;
  for (int i = 0; i < 10000; ++i) pairs += {high, low};
  std::size_t pieces = 0;
  for (std::u16string_view rest = pairs; !rest.empty(); ++pieces) {
    const std::size_t n = utf16PieceLength(rest, 8191);
    ASSERT_EQ(n % 2, 0u);
    ASSERT_GT(n, 0u);
    rest.remove_prefix(n);
  }
  EXPECT_EQ(pieces, 3u);
}

}  // namespace

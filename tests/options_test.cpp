// The option parser: a table of command lines and the settings, outcome
// and exact message each gives.

#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Compared byte for byte with what `usage` returns for "./checksum", so the tabs, the order of the
// options and the final newline all count. The default in the last line has to match the one
// `registerOptions` writes.
constexpr const char* kUsage =
    "Usage of ./checksum:\n"
    "  -c\tDisables filename print.\n"
    "  -i\tOutputs checksum to stdout instead of file.\n"
    "  -o string\n"
    "    \tSets output filename. (default \"checksum.txt\")\n";

TEST(Options, RegistrationWritesDefaults) {
  // The two flags and the filename start with values other than their defaults, so a registration
  // that left one of them alone would fail below.
  Settings settings{"exe", true, true, "other"};
  (void)registerOptions(settings);
  EXPECT_FALSE(settings.cliOutput);
  EXPECT_FALSE(settings.checksumOnly);
  EXPECT_EQ(settings.filename, "checksum.txt");
}

TEST(Options, UsageTextIsExact) {
  Settings settings;
  OptionTable table = registerOptions(settings);
  settings.filename = "/usr/bin/checksum.txt";  // the joined path is never shown
  EXPECT_EQ(table.usage("./checksum"), kUsage);
}

// A table of command lines: the settings a parse leaves, or the message it ends with.
TEST(Options, Grammar) {
  using Kind = ParseOutcome::Kind;
  // Rows are filled by position, and `cliOutput` (-i) comes before `checksumOnly` (-c): `true`
  // alone means -i was given, `false, true` means only -c was. Fields left out keep the values
  // below.
  struct Row {
    std::vector<std::string> words;
    Kind kind;
    // Compared in every row, so a parse that ends in ok or help must leave it empty.
    std::string message;  // for errors
    bool cliOutput = false;
    bool checksumOnly = false;
    // Must equal the name the loop sets before parsing. It differs from the registered
    // "checksum.txt", so a parse that wrote the default back would show.
    std::string filename = "default.txt";
  };
  const Row rows[] = {
      {{}, Kind::ok, ""},
      {{"-i"}, Kind::ok, "", true},
      {{"--i"}, Kind::ok, "", true},
      {{"-c", "-i", "a.bin"}, Kind::ok, "", true, true},
      {{"-i=false"}, Kind::ok, ""},
      {{"-i=0"}, Kind::ok, ""},
      {{"-i=false", "-i=T"}, Kind::ok, "", true},
      {{"-c=True", "-c=F"}, Kind::ok, ""},
      {{"-i=1", "--c=TRUE"}, Kind::ok, "", true, true},
      {{"-c", "false"}, Kind::ok, "", false, true},  // "false" ends the options
      {{"a.bin", "-i"}, Kind::ok, ""},
      {{"-", "-i"}, Kind::ok, ""},
      {{"--", "-i"}, Kind::ok, ""},
      {{"-o", "out.txt"}, Kind::ok, "", false, false, "out.txt"},
      {{"-o", "-c"}, Kind::ok, "", false, false, "-c"},
      {{"-o", "--"}, Kind::ok, "", false, false, "--"},
      {{"-o="}, Kind::ok, "", false, false, ""},
      {{"-o=a=b"}, Kind::ok, "", false, false, "a=b"},
      {{"--o", "first", "-o", "second"}, Kind::ok, "", false, false, "second"},
      {{"-h"}, Kind::help, ""},
      {{"-help"}, Kind::help, ""},
      {{"--help"}, Kind::help, ""},
      {{"-help=x"}, Kind::help, ""},
      {{"-i", "-h", "-x"}, Kind::help, ""},
      {{"-x"}, Kind::error, "flag provided but not defined: -x"},
      {{"-I"}, Kind::error, "flag provided but not defined: -I"},
      {{"-help-me"}, Kind::error, "flag provided but not defined: -help-me"},
      {{"-x=1"}, Kind::error, "flag provided but not defined: -x"},
      {{"-o"}, Kind::error, "flag needs an argument: -o"},
      {{"-i", "--o"}, Kind::error, "flag needs an argument: -o"},
      {{"-c=yes"}, Kind::error,
       "invalid boolean value \"yes\" for -c: parseBool: parsing \"yes\": invalid syntax"},
      {{"-i="}, Kind::error,
       "invalid boolean value \"\" for -i: parseBool: parsing \"\": invalid syntax"},
      {{"-c=\"\\\n\x01\xff"}, Kind::error,
       "invalid boolean value \"\\\"\\\\\\n\\x01\\xff\" for -c: parseBool: parsing "
       "\"\\\"\\\\\\n\\x01\\xff\": invalid syntax"},
      {{"---c"}, Kind::error, "bad flag syntax: ---c"},
      {{"-=x"}, Kind::error, "bad flag syntax: -=x"},
      {{"--=x"}, Kind::error, "bad flag syntax: --=x"},
      {{"-i", "-", "-x"}, Kind::ok, "", true},
  };
  for (const Row& row : rows) {
    std::string trace;
    // Brackets keep word boundaries visible: `-c`, `-i`, `a.bin` gives "[-c] [-i] [a.bin] ".
    for (const std::string& w : row.words) trace += "[" + w + "] ";
    SCOPED_TRACE(trace);
    // Fresh for each row, because parsing writes through the table into this object; it has to
    // outlive the `parse` call.
    Settings settings;
    OptionTable table = registerOptions(settings);
    // Has to follow `registerOptions`, which writes "checksum.txt" here; the other way round,
    // every ok row without -o would fail.
    settings.filename = "default.txt";
    // Views into the row's own strings, which last as long as `rows`.
    const std::vector<std::string_view> words(row.words.begin(), row.words.end());
    const ParseOutcome outcome = table.parse(words);
    EXPECT_EQ(outcome.kind, row.kind);
    EXPECT_EQ(outcome.message, row.message);
    // Words before the one that ended the parse may already have changed the settings, as -i may
    // in `-i --o`, and such rows don't say what to expect.
    if (row.kind != Kind::ok) continue;
    EXPECT_EQ(settings.cliOutput, row.cliOutput);
    EXPECT_EQ(settings.checksumOnly, row.checksumOnly);
    EXPECT_EQ(settings.filename, row.filename);
  }
}

// How many words the options took: what follows are the file operands.
TEST(Options, CountsTheWordsTheyTake) {
  const struct {
    std::vector<std::string_view> words;
    // Counts a value given as its own word and a closing `--`, but not a lone `-`: `-- -i` gives
    // 1, `- -i` gives 0. In `-o -- x` the `--` is the value of -o, giving 2.
    std::size_t optionWords;
  } rows[] = {
      {{}, 0},
      {{"-i"}, 1},
      {{"-c", "-i", "a.bin"}, 2},
      {{"a.bin", "-i"}, 0},
      {{"-", "-i"}, 0},
      {{"--", "-i"}, 1},
      {{"-o", "out.txt", "*.txt"}, 2},
      {{"-o=*.txt", "*.txt"}, 1},
      {{"-o", "--", "x"}, 2},
      {{"-c", "false"}, 1},
  };
  for (const auto& row : rows) {
    Settings settings;
    const ParseOutcome outcome = registerOptions(settings).parse(row.words);
    // The count is checked only for a successful parse; a failure here leaves the test and skips
    // the remaining rows.
    ASSERT_EQ(outcome.kind, ParseOutcome::Kind::ok);
    EXPECT_EQ(outcome.optionWords, row.optionWords) << row.words.size() << " words";
  }
}

TEST(Quote, Escapes) {
  const struct {
    // A `std::string` so that input can hold a NUL; the row starting with \x00 passes its length,
    // 3, since a plain literal would end at once and give an empty string.
    std::string in;
    std::string out;
  } rows[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
      {"gr\xc3\xbc\xc3\x9f \xe6\x97\xa5 \xf0\x9f\x98\x80", "\"gr\xc3\xbc\xc3\x9f \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
      {"\xff\xc3", "\"\\xff\\xc3\""},                    // invalid and truncated
      {"\xc0\xaf", "\"\\xc0\\xaf\""},                    // overlong
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},           // a surrogate
      {"\xc2\x85\xe2\x80\xa8", "\"\\u0085\\u2028\""},    // invisible line breaks
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},           // a tag character
  };
  for (const auto& row : rows) {
    // Labels a failure with the escaped form, since the input may hold control or malformed bytes.
    SCOPED_TRACE(row.out);
    EXPECT_EQ(quote(row.in), row.out);
  }
}

}  // namespace

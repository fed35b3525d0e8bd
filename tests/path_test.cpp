// The path rules of both styles: directory part, joins, clean form, and
// the long form Win32 file calls are given, all as pure text work.

#include "os/path.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

struct Row {
  PathStyle style;
  const char* executable;
  const char* directory;
  const char* log;  // the directory joined with "checksum.txt"
};

// Where the default log lands for an executable at each kind of place.
TEST(Path, DefaultLogBesideExecutable) {
  const Row rows[] = {
      {PathStyle::posix, "/usr/local/bin/checksum", "/usr/local/bin", "/usr/local/bin/checksum.txt"},
      {PathStyle::posix, "/checksum", "/", "/checksum.txt"},
      {PathStyle::posix, "//opt//./tools/../bin/checksum", "/opt/bin", "/opt/bin/checksum.txt"},
      {PathStyle::posix, "checksum", ".", "checksum.txt"},
      {PathStyle::posix, "../bin/checksum", "../bin", "../bin/checksum.txt"},
      {PathStyle::windows, "C:\\Tools\\checksum.exe", "C:\\Tools", "C:\\Tools\\checksum.txt"},
      {PathStyle::windows, "C:\\checksum.exe", "C:\\", "C:\\checksum.txt"},
      {PathStyle::windows, "C:/Tools//x/../checksum.exe", "C:\\Tools", "C:\\Tools\\checksum.txt"},
      {PathStyle::windows, "\\\\server\\share\\checksum.exe", "\\\\server\\share\\",
       "\\\\server\\share\\checksum.txt"},
      {PathStyle::windows, "\\\\server\\share\\bin\\checksum.exe", "\\\\server\\share\\bin",
       "\\\\server\\share\\bin\\checksum.txt"},
      {PathStyle::windows, "\\\\?\\C:\\Tools\\checksum.exe", "\\\\?\\C:\\Tools",
       "\\\\?\\C:\\Tools\\checksum.txt"},
      {PathStyle::windows, "\\\\?\\UNC\\server\\share\\checksum.exe", "\\\\?\\UNC\\server\\share\\",
       "\\\\?\\UNC\\server\\share\\checksum.txt"},
      // A backslash is an ordinary character in a POSIX name.
      {PathStyle::posix, "/opt/a\\b/checksum", "/opt/a\\b", "/opt/a\\b/checksum.txt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.executable);
    const std::string dir = directoryOf(row.executable, row.style);
    EXPECT_EQ(dir, row.directory);
    EXPECT_EQ(joinPath(dir, "checksum.txt", row.style), row.log);
  }
}

TEST(Path, Clean) {
  const struct {
    PathStyle style;
    const char* in;
    const char* out;
  } rows[] = {
      {PathStyle::posix, "", "."},
      {PathStyle::posix, "/..", "/"},
      {PathStyle::posix, "a/../..//b/./", "../b"},
      {PathStyle::posix, "///", "/"},
      {PathStyle::windows, "C:", "C:."},
      {PathStyle::windows, "c:\\..\\a\\", "c:\\a"},
      {PathStyle::windows, "a/b\\c", "a\\b\\c"},
      {PathStyle::windows, "//server/share/x/", "\\\\server\\share\\x"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(cleanPath(row.in, row.style), row.out);
  }
}

// What Win32 file calls are given for each kind of path. The fake stands in
// for GetFullPathNameW with C:\work as the working directory.
TEST(Path, LongPathForm) {
  const std::u16string deep = u"C:\\" + std::u16string(300, u'd') + u"\\f.bin";
  const struct {
    const char* name;
    std::u16string in;
    const char16_t* full;  // GetFullPathNameW's answer; "" when it fails, null when not to be asked
    std::u16string out;
  } rows[] = {
      {"drive", u"C:\\dir\\a.txt", u"C:\\dir\\a.txt", u"\\\\?\\C:\\dir\\a.txt"},
      {"relative", u"a.txt", u"C:\\work\\a.txt", u"\\\\?\\C:\\work\\a.txt"},
      {"dots and slashes", u"sub/./x/../b.txt", u"C:\\work\\sub\\b.txt",
       u"\\\\?\\C:\\work\\sub\\b.txt"},
      {"over 260 characters", deep, deep.c_str(), u"\\\\?\\" + deep},
      {"share", u"\\\\server\\share\\x", u"\\\\server\\share\\x", u"\\\\?\\UNC\\server\\share\\x"},
      {"share with slashes", u"//server/share/x", u"\\\\server\\share\\x",
       u"\\\\?\\UNC\\server\\share\\x"},
      {"verbatim", u"\\\\?\\C:\\x\\..\\y", nullptr, u"\\\\?\\C:\\x\\..\\y"},
      {"verbatim share", u"\\\\?\\UNC\\s\\h\\x", nullptr, u"\\\\?\\UNC\\s\\h\\x"},
      {"device namespace", u"\\\\.\\pipe\\p", nullptr, u"\\\\.\\pipe\\p"},
      {"NT namespace", u"\\??\\C:\\x", nullptr, u"\\??\\C:\\x"},
      {"empty", u"", nullptr, u""},
      {"NUL", u"NUL", nullptr, u"NUL"},
      {"con in any case", u"con", nullptr, u"con"},
      {"device in a directory, with extension", u"C:\\dir\\nul.txt", nullptr,
       u"C:\\dir\\nul.txt"},
      {"device after a drive", u"C:COM1", nullptr, u"C:COM1"},
      {"device with trailing spaces", u"lpt9  .log", nullptr, u"lpt9  .log"},
      {"superscript port", u"COM\u00b9", nullptr, u"COM\u00b9"},
      {"console input", u"CONIN$", nullptr, u"CONIN$"},
      {"names that only start like devices", u"NULL.txt", u"C:\\work\\NULL.txt",
       u"\\\\?\\C:\\work\\NULL.txt"},
      {"port without number", u"COM.txt", u"C:\\work\\COM.txt", u"\\\\?\\C:\\work\\COM.txt"},
      {"full path resolves to a device", u"C:\\dir\\x", u"\\\\.\\x", u"\\\\.\\x"},
      {"no full path to be had", u"bad\\name", u"", u"bad\\name"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const FullPathName fullPath = [&](std::u16string_view path) -> std::optional<std::u16string> {
      EXPECT_TRUE(row.full) << "a path left as it is needs no full path";
      EXPECT_EQ(path, row.in);
      if (!row.full || !*row.full) return std::nullopt;
      return std::u16string(row.full);
    };
    EXPECT_EQ(longPathForm(row.in, fullPath), row.out);
  }
}

}  // namespace

// Words cmd passes on unexpanded: a `*` or `?` anywhere but in the prefixes
// of the long and device forms makes a pattern.
// A final path in GUID form names its volume's device; other forms none.
TEST(Path, VolumeDeviceNames) {
  const struct {
    std::u16string_view finalPath;
    std::optional<std::u16string> device;
  } rows[] = {
      {u"\\\\?\\Volume{0a1b-2c}\\dir\\file.bin", u"\\\\.\\Volume{0a1b-2c}"},
      {u"\\\\?\\Volume{0a1b-2c}\\", u"\\\\.\\Volume{0a1b-2c}"},
      {u"\\\\?\\Volume{0a1b-2c}", u"\\\\.\\Volume{0a1b-2c}"},
      {u"\\\\?\\Volume{0a1b-2c}x\\file", std::nullopt},
      {u"\\\\?\\Volume{0a1b-2c", std::nullopt},
      {u"\\\\?\\UNC\\server\\share\\file", std::nullopt},  // a share has no volume to ask
      {u"\\\\?\\C:\\dir\\file", std::nullopt},
      {u"", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(volumeDeviceName(row.finalPath), row.device);
}

TEST(Path, WildcardPatterns) {
  const struct {
    const char* word;
    bool pattern;
  } rows[] = {
      {"*.iso", true},         {"a?.txt", true},           {"dir\\*", true},
      {"C:*.txt", true},       {"plain.txt", false},       {"", false},
      {"\\\\?\\C:\\a.txt", false}, {"\\\\?\\C:\\*.txt", true}, {"\\\\.\\COM1", false},
      {"\\??\\C:\\a.txt", false},  {"\\\\server\\share\\?", true},
  };
  for (const auto& row : rows) EXPECT_EQ(isWildcardPattern(row.word), row.pattern) << row.word;
}

// What the listing is asked for: the folder in its long form, the last
// component without its trailing periods, and whether only names without an
// extension count (cmd's "*."). The fake stands in for GetFullPathNameW with
// C:\work as the working directory.
TEST(Path, SearchPatterns) {
  const struct {
    std::u16string pattern, folderAsked, folderFull, search;
    bool noExtension;
  } rows[] = {
      {u"*.", u".", u"C:\\work", u"\\\\?\\C:\\work\\*", true},
      {u"*..", u".", u"C:\\work", u"\\\\?\\C:\\work\\*", true},
      {u"*.txt", u".", u"C:\\work", u"\\\\?\\C:\\work\\*.txt", false},
      {u"*.txt.", u".", u"C:\\work", u"\\\\?\\C:\\work\\*.txt", false},
      {u"sub\\a?.", u"sub", u"C:\\work\\sub", u"\\\\?\\C:\\work\\sub\\a?", true},
      {u"sub/x/*", u"sub/x", u"C:\\work\\sub\\x", u"\\\\?\\C:\\work\\sub\\x\\*", false},
      {u"C:*.", u"C:", u"C:\\work", u"\\\\?\\C:\\work\\*", true},
      {u"C:\\*.iso", u"C:\\", u"C:\\", u"\\\\?\\C:\\*.iso", false},
      {u"\\*", u"\\", u"C:\\", u"\\\\?\\C:\\*", false},
      {u"\\\\server\\share\\*.", u"\\\\server\\share", u"\\\\server\\share",
       u"\\\\?\\UNC\\server\\share\\*", true},
  };
  for (const auto& row : rows) {
    const FullPathName fullPath = [&](std::u16string_view path) -> std::optional<std::u16string> {
      EXPECT_EQ(path, row.folderAsked);
      return row.folderFull;
    };
    const Search search = searchPattern(row.pattern, fullPath);
    const std::string typed(row.pattern.begin(), row.pattern.end());
    EXPECT_EQ(search.pattern, row.search) << typed;
    EXPECT_EQ(search.noExtension, row.noExtension) << typed;
  }
}

// A listing that finds nothing, or a folder that is not there, is a word
// naming nothing; one that cannot be read or stops part way is a failure.
TEST(Path, ListingFailures) {
  const struct {
    const char* when;
    unsigned long first, last;
    bool failed;
  } rows[] = {
      {"matches, then the normal end", 0, 18, false},
      {"no match", 2, 0, false},
      {"no such folder", 3, 0, false},
      {"no such drive", 15, 0, false},
      {"no such network path or share", 53, 0, false},
      {"a name no file can have", 123, 0, false},
      {"a folder part that names a file", 267, 0, false},
      {"access denied", 5, 0, true},
      {"the share went away part way", 0, 64, true},
      {"a device error part way", 0, 1117, true},
      {"not ready (an empty drive)", 21, 0, true},
  };
  for (const auto& row : rows) EXPECT_EQ(listingFailed(row.first, row.last), row.failed) << row.when;
}

// A match is printed as the pattern's directory part, as typed, and its name.
TEST(Path, NamesOfMatches) {
  const struct {
    const char* pattern;
    const char* matched;
    const char* name;
  } rows[] = {
      {"*.txt", "a.txt", "a.txt"},
      {"sub\\*.txt", "a.txt", "sub\\a.txt"},
      {"sub/dir/*.txt", "a.txt", "sub/dir/a.txt"},
      {".\\sub\\..\\sub/?.bin", "x.bin", ".\\sub\\..\\sub/x.bin"},
      {"C:*.txt", "a.txt", "C:a.txt"},
      {"C:\\*", "a", "C:\\a"},
      {"\\\\?\\C:\\d\\*.iso", "b.iso", "\\\\?\\C:\\d\\b.iso"},
      {"\\\\server\\share\\*", "f", "\\\\server\\share\\f"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(nameOfMatch(row.pattern, row.matched), row.name) << row.pattern;
}

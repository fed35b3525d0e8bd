#include "path.h"

#include <gtest/gtest.h>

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

}  // namespace

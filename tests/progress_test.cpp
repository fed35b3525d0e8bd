// The status line's text: sizes as people read them, and the parts a
// terminal of each width gets.

#include "progress.h"

#include <gtest/gtest.h>

namespace {

TEST(Progress, BinarySizes) {
  const struct {
    std::uint64_t bytes;
    const char* text;
  } rows[] = {
      {0, "0 B"},           {1023, "1023 B"},           {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},    {1048524, "1023.9 KiB"},    {1048575, "1.0 MiB"},
      {3ull << 30, "3.0 GiB"}, {(5ull << 40) / 2, "2.5 TiB"}, {~0ull, "16.0 EiB"},
  };
  for (const auto& row : rows) EXPECT_EQ(binarySize(row.bytes), row.text) << row.bytes;
}

TEST(Progress, LineForEachWidth) {
  Progress sized;
  sized.files = 12;
  sized.totalFiles = 40;
  sized.bytes = 1288490189;  // 1.2 GiB
  sized.totalBytes = 3758096384;  // 3.5 GiB
  sized.seconds = 6;  // 204.8 MiB/s, 11.5 s left
  Progress early = sized;  // before the sizes are known
  early.totalFiles.reset();
  early.totalBytes.reset();
  Progress done = sized;  // a file that grew: never past 100 %, no time left
  done.bytes = 4000000000;
  Progress hour = sized;
  hour.seconds = 2000;  // 0.6 MiB/s: over an hour left
  Progress stalled = sized;  // a byte in an age: the time left is capped
  stalled.bytes = 1;
  stalled.seconds = 1e15;
  const struct {
    const char* when;
    const Progress& progress;
    std::size_t width;
    const char* line;
  } rows[] = {
      {"wide", sized, 80, "12/40 files, 1.2 GiB of 3.5 GiB (34.3%), 204.8 MiB/s, 0:11 left"},
      {"the time left would touch the last column", sized, 63,
       "12/40 files, 1.2 GiB of 3.5 GiB (34.3%), 204.8 MiB/s"},
      {"no room for the files", sized, 50, "1.2 GiB of 3.5 GiB (34.3%), 204.8 MiB/s"},
      {"no room for the rate", sized, 30, "1.2 GiB of 3.5 GiB (34.3%)"},
      {"the share alone", sized, 10, "34.3%"},
      {"too narrow for anything", sized, 5, ""},
      {"sizes not yet known", early, 80, "12 files, 1.2 GiB, 204.8 MiB/s"},
      {"sizes not yet known, narrow", early, 20, "1.2 GiB"},
      {"past its size", done, 80, "12/40 files, 3.7 GiB of 3.5 GiB (100.0%), 635.8 MiB/s"},
      {"over an hour left", hour, 80,
       "12/40 files, 1.2 GiB of 3.5 GiB (34.3%), 629.1 KiB/s, 1:03:53 left"},
      {"a rate near nothing", stalled, 80,
       "12/40 files, 1 B of 3.5 GiB (0.0%), 0 B/s, 1000000:00:00 left"},
  };
  for (const auto& row : rows) {
    const std::string line = progressLine(row.progress, row.width);
    EXPECT_EQ(line, row.line) << row.when;
    EXPECT_LT(line.size(), row.width) << row.when << ": a line that fills the width wraps";
  }
}

}  // namespace

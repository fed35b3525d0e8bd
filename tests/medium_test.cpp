// A device's schedule from what its reads show: files read alone that come
// quicker than a head could reach them, or faster than they hash from a
// device that reaches each quicker than a seek, turn it
// parallel; reads side by side that each cost a seek turn it serial; and it
// changes twice at most.

#include "run/medium.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Files read alone, as recorded on each kind of device: kFilesToJudge of
// them (or kBytesToJudge) decide. The opens are in what they waited.
TEST(Medium, FilesReadAloneTurnItParallelWhenTheyComeFast) {
  const struct {
    const char* what;
    std::uint64_t bytes;  // each file's
    Medium::Clock::duration waited, total;  // each file's
    Medium::Clock::duration reaching;       // from its open to its first data
    bool parallel;
  } rows[] = {
      {"small files from memory", 4096, microseconds(10), microseconds(15), microseconds(10), true},
      {"small files from a disk's next track", 4096, microseconds(180), microseconds(190),
       microseconds(180), false},
      {"large files faster than they hash, each reached at once (flash)", 1 << 20,
       microseconds(300), microseconds(1200), microseconds(100), true},
      {"large files at a disk's pace", 1 << 20, milliseconds(6), milliseconds(7), milliseconds(8),
       false},
      {"a disk that streams faster than one stream hashes, a seek to each file", 1 << 20,
       microseconds(400), microseconds(1200), milliseconds(8), false},
      {"small files whose every open takes a seek", 4096, microseconds(8050), microseconds(8060),
       microseconds(8050), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Medium medium(true);
    bool turned = false;
    std::uint64_t bytes = 0;
    std::size_t files = 0;
    while (files < Medium::kFilesToJudge && bytes < Medium::kBytesToJudge) {
      EXPECT_FALSE(turned) << "judged before enough files";
      turned = medium.readAlone({1, row.bytes, row.waited, row.total, 1, row.reaching});
      bytes += row.bytes;
      ++files;
    }
    EXPECT_EQ(turned, row.parallel);
    EXPECT_EQ(medium.serial(), !row.parallel);
  }
}

// A disk that streams faster than one stream hashes reaches some files at
// once (laid right after the last one) and seeks to the others: a window
// that holds only such a file does not turn it parallel.
TEST(Medium, OneFileReachedAtOnceDoesNotOutweighTheSeeksBefore) {
  Medium medium(true);
  const Medium::Alone seeked{1, 4 << 20, milliseconds(12), milliseconds(30), 1, milliseconds(9)};
  const Medium::Alone next{1, 4 << 20, milliseconds(3), milliseconds(13), 1, microseconds(800)};
  for (const Medium::Alone& reads : {seeked, seeked, seeked, next}) EXPECT_FALSE(medium.readAlone(reads));
  EXPECT_TRUE(medium.serial());
}

// A disk slower than the hashing whose last window came fast (its next
// file's start read ahead with the last) is judged on all it served.
TEST(Medium, OneFastWindowDoesNotOutweighTheSlowOnesBefore) {
  Medium medium(true);
  const Medium::Alone first{0, 4 << 20, milliseconds(45), milliseconds(52), 1, microseconds(300)};
  const Medium::Alone more{0, 4 << 20, milliseconds(45), milliseconds(52), 0, {}};
  const Medium::Alone fast{1, 5 << 20, milliseconds(12), milliseconds(26), 0, {}};
  for (const Medium::Alone& reads : {first, more, more, fast}) EXPECT_FALSE(medium.readAlone(reads));
  EXPECT_TRUE(medium.serial());
}

// Reads side by side: the time the device was busy, per read, decides; a
// seek's worth turns it serial, reads that overlap cost their busy time once.
TEST(Medium, ReadsSideBySideTurnItSerialWhenEachCostsASeek) {
  const auto t0 = Medium::Clock::now();
  {
    SCOPED_TRACE("eight reads in flight together, answered in 2 ms all told");
    Medium medium(false);
    for (std::size_t i = 0; i < Medium::kReadsToJudge; ++i) medium.readStarts(t0);
    bool turned = false;
    for (std::size_t i = 0; i < Medium::kReadsToJudge; ++i)
      turned = medium.readEnds(t0 + milliseconds(2));
    EXPECT_FALSE(turned);
    EXPECT_FALSE(medium.serial());
  }
  {
    SCOPED_TRACE("reads one after another, 8 ms each");
    Medium medium(false);
    bool turned = false;
    for (std::size_t i = 0; i < Medium::kReadsToJudge; ++i) {
      medium.readStarts(t0 + milliseconds(8 * i));
      turned = medium.readEnds(t0 + milliseconds(8 * i + 8));
    }
    EXPECT_TRUE(turned);
    EXPECT_TRUE(medium.serial());
  }
}

// Serial, parallel on evidence, serial again on evidence; then it stays, so
// a disk whose files in order come fast is not swung to and fro.
TEST(Medium, ChangesTwiceAtMost) {
  Medium medium(true);
  const auto alone = [&] {
    bool turned = false;
    for (std::size_t i = 0; i < Medium::kFilesToJudge; ++i)
      turned = medium.readAlone({1, 4096, microseconds(10), microseconds(15), 1, microseconds(10)});
    return turned;
  };
  const auto sideBySide = [&] {
    auto t = Medium::Clock::now();
    bool turned = false;
    for (std::size_t i = 0; i < Medium::kReadsToJudge; ++i) {
      medium.readStarts(t);
      t += milliseconds(8);
      turned = medium.readEnds(t);
    }
    return turned;
  };
  EXPECT_TRUE(medium.open());
  EXPECT_TRUE(alone());
  EXPECT_TRUE(sideBySide());
  EXPECT_FALSE(medium.open());
  EXPECT_FALSE(alone());
  EXPECT_TRUE(medium.serial());
}

}  // namespace

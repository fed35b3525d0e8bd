// A device's schedule from what its reads show: files read alone that come
// quicker than a head could reach them, or faster than they hash from a
// device that reaches each quicker than a seek, turn it parallel; files whose
// time goes to reaching them have it tried side by side once, and it stays
// so only where they come quicker than alone; reads side by side that
// each cost a seek turn it serial; and it changes a few times at most.

#include "run/medium.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

using Schedule = Medium::Schedule;

/// `reads` reads side by side of `bytes` each, `inFlight` at a time, each
/// taking `each`, from `t`, which moves on; each a small file's whole, its
/// first read, or further reads of larger files. Whether the last one found
/// the device serial.
bool sideBySide(Medium& medium, Medium::Clock::time_point& t, std::size_t reads,
                std::uint64_t bytes, std::size_t inFlight, Medium::Clock::duration each,
                bool wholeFiles) {
  bool serial = false;
  for (std::size_t done = 0; done < reads; done += inFlight) {
    for (std::size_t i = 0; i < inFlight && done + i < reads; ++i)
      serial = medium.readSide({t, t + each, bytes, wholeFiles});
    t += each;
  }
  return serial;
}

/// One whole file of `bytes` read alone, as its device's thread tells it:
/// its first read (32 KiB at most) came `reaching` after its open.
Medium::Alone oneFile(std::uint64_t bytes, Medium::Clock::duration waited,
                      Medium::Clock::duration total, Medium::Clock::duration reaching) {
  return {1, bytes, waited, total, 1, reaching, std::min<std::uint64_t>(bytes, 32768)};
}

/// A small file from a cloud disk, read alone: a request's latency.
const Medium::Alone kCloudFile =
    oneFile(8192, microseconds(1300), microseconds(1320), microseconds(1300));

/// `files` files read alone, each as `each`; what the last report turned
/// the device to, if anything.
std::optional<Schedule> alone(Medium& medium, std::size_t files, const Medium::Alone& each) {
  std::optional<Schedule> turned;
  for (std::size_t i = 0; i < files; ++i) turned = medium.readAlone(each);
  return turned;
}

// Files read alone, as recorded on each kind of device: kFilesToJudge of
// them, or kBytesToJudge, decide; a trial needs kFilesToJudge files. The
// opens are in what they waited.
TEST(Medium, FilesReadAloneTurnItParallelWhenTheyComeFastOrTryItWhenReachingThemIsTheCost) {
  const struct {
    const char* what;
    std::uint64_t bytes;  // each file's
    Medium::Clock::duration waited, total;  // each file's
    Medium::Clock::duration reaching;       // from its open to its first data
    std::optional<Schedule> turns;
  } rows[] = {
      {"small files from memory", 4096, microseconds(10), microseconds(15), microseconds(10),
       Schedule::parallel},
      {"small files from a disk's next track", 4096, microseconds(180), microseconds(190),
       microseconds(180), std::nullopt},
      {"large files faster than they hash, each reached at once (flash)", 1 << 20,
       microseconds(300), microseconds(1200), microseconds(100), Schedule::parallel},
      {"large files at a disk's pace", 1 << 20, milliseconds(6), milliseconds(7), microseconds(500),
       std::nullopt},
      {"a disk that streams faster than one stream hashes, a short seek to each file", 1 << 20,
       microseconds(1400), microseconds(3200), microseconds(1100), Schedule::trying},
      {"small files whose every open takes a seek", 4096, microseconds(8050), microseconds(8060),
       microseconds(8050), Schedule::trying},
      {"small files from a cloud disk, a request's latency each", 8192, microseconds(1300),
       microseconds(1320), microseconds(1300), Schedule::trying},
      {"files of 3 MiB streamed from a cloud disk", 3 << 20, milliseconds(24), milliseconds(30),
       microseconds(1300), std::nullopt},
      {"files of 256 KiB from a cloud disk: two requests in turn", 256 << 10, microseconds(2600),
       microseconds(3000), microseconds(1300), Schedule::trying},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Medium medium(true);
    const Medium::Alone each = oneFile(row.bytes, row.waited, row.total, row.reaching);
    std::optional<Schedule> turned;
    std::uint64_t bytes = 0;
    std::size_t files = 0;
    while (!turned && files < Medium::kFilesToJudge) {
      turned = medium.readAlone(each);
      bytes += row.bytes;
      ++files;
      if (turned) {
        EXPECT_TRUE(files == Medium::kFilesToJudge || bytes >= Medium::kBytesToJudge)
            << "judged before enough files";
      }
    }
    EXPECT_EQ(turned, row.turns);
    EXPECT_EQ(medium.schedule(), row.turns.value_or(Schedule::serial));
  }
}

// On trial, a device is judged once its files on trial are done with: it
// goes parallel only where their reads side by side came clearly quicker,
// in its time, than its files alone; else, or where they were
// done with before any read of theirs was timed, it goes back and is not
// tried again. Reads far slower than alone end the trial at once. Files on
// trial done with before their reads are enough to judge on leave it on
// trial while more can be tried. Files alone meanwhile (one that was being
// read as the trial began) decide nothing. The reads are timed from the
// trial's start to the last that brought data: a file's end, asked late,
// costs the device nothing (a row recorded on the cloud model, where such
// runs had stayed serial).
TEST(Medium, OnTrialItGoesParallelOnlyWhereThatBringsMore) {
  const Medium::Alone small = kCloudFile;
  const struct {
    const char* what;
    std::size_t reads, inFlight;  // side by side, on trial
    Medium::Clock::duration each;
    Schedule verdict;
    bool atOnce;  // decided by its reads, before its files are done with
    Medium::Clock::duration endsLate{};  // from its data to each file's end found, if at all
  } rows[] = {
      {"a cloud disk: requests at once, each in its latency", Medium::kTrialReads, 2,
       microseconds(1300), Schedule::parallel, false},
      {"a disk with a head: each read a seek, far slower than alone", Medium::kTrialReads, 2,
       milliseconds(8), Schedule::serial, true},
      {"a device that serves one request at a time, as fast as alone", Medium::kTrialReads, 1,
       microseconds(1300), Schedule::serial, false},
      {"a cloud disk whose files on trial were done with in fewer reads", 2, 2,
       microseconds(1300), Schedule::parallel, false},
      {"files on trial done with unread (all in memory, or gone)", 0, 1, {}, Schedule::serial,
       false},
      {"a cloud disk whose files' ends were asked late", Medium::kTrialReads, 2, microseconds(1300),
       Schedule::parallel, false, milliseconds(4)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Medium medium(true);
    ASSERT_EQ(alone(medium, Medium::kFilesToJudge, small), Schedule::trying);
    EXPECT_TRUE(medium.serial()) << "its words go to the workers";
    EXPECT_TRUE(medium.timed());
    EXPECT_FALSE(alone(medium, Medium::kFilesToJudge, small));
    auto t = Medium::Clock::now();
    (void)sideBySide(medium, t, row.reads, 8192, row.inFlight, row.each, true);
    if (row.endsLate > Medium::Clock::duration{}) {
      t += row.endsLate;
      for (std::size_t i = 0; i < row.reads; ++i) (void)medium.readSide({t, t, 0, false});
    }
    if (row.atOnce) {
      EXPECT_EQ(medium.schedule(), row.verdict);
    } else if (row.reads < Medium::kTrialReads) {
      EXPECT_EQ(medium.schedule(), Schedule::trying) << "judged before its files were done with";
      EXPECT_FALSE(medium.endTrial(true)) << "ended while more files could be tried";
      EXPECT_EQ(medium.endTrial(false), row.verdict);
    } else {
      EXPECT_EQ(medium.schedule(), Schedule::trying) << "judged before its files were done with";
      EXPECT_EQ(medium.endTrial(true), row.verdict);
    }
    EXPECT_EQ(medium.schedule(), row.verdict);
    EXPECT_FALSE(medium.endTrial(false));
    if (row.verdict == Schedule::serial) {
      (void)alone(medium, 4 * Medium::kFilesToJudge, small);
      EXPECT_EQ(medium.schedule(), Schedule::serial) << "tried again";
    }
  }
}

// Files on trial that the device's thread reads itself are timed from when
// it starts on them: a trial that began while it read a large file waited
// for that file's end, the file's time, not the trial's. Where the workers
// read them, the trial is timed from its start.
TEST(Medium, FilesOnTrialAreTimedFromWhenItsThreadStartsOnThem) {
  const Medium::Alone small = kCloudFile;
  for (const bool told : {true, false}) {
    SCOPED_TRACE(told ? "its thread tells when it starts" : "the workers read them");
    Medium medium(true);
    ASSERT_EQ(alone(medium, Medium::kFilesToJudge, small), Schedule::trying);
    // 50 ms on, once the large file it was reading has ended.
    auto t = Medium::Clock::now() + milliseconds(50);
    if (told) medium.batchStarts(t);
    (void)sideBySide(medium, t, Medium::kTrialReads, 8192, 4, microseconds(1300), true);
    EXPECT_EQ(medium.endTrial(false), told ? Schedule::parallel : Schedule::serial);
  }
  // Reads told as ending before the clock started show no gain.
  Medium medium(true);
  ASSERT_EQ(alone(medium, Medium::kFilesToJudge, small), Schedule::trying);
  auto t = Medium::Clock::now();
  medium.batchStarts(t + milliseconds(50));
  (void)sideBySide(medium, t, Medium::kTrialReads, 8192, 4, microseconds(1300), true);
  EXPECT_EQ(medium.endTrial(false), Schedule::serial);
}

// A trial weighs its files against what files alone cost to reach and to
// stream: small files on trial against small files, however fast a large
// file streamed alone before them (recorded on the cloud model: 7 files of
// 8 KiB, then 4 MiB of a 32 MiB file, had stayed serial), and large files
// against a stream, which files alone too small to show one leave at a fast
// pace (a disk with a head gained nothing from the lack). A file's reach alone counts a few seeks
// at most: a disk's first files pay for its folders too, which files side by side share, and their
// head moving between them looked like a gain.
TEST(Medium, OnTrialFilesWeighAgainstFilesAloneOfTheirSize) {
  const Medium::Alone cloudSmall = kCloudFile;
  const Medium::Alone cloudLarge{
      0, 4 << 20, microseconds(4300), milliseconds(10), 1, microseconds(1300), 32768};
  const Medium::Alone headSmall{1,   8192, milliseconds(8), milliseconds(8), 1, milliseconds(8),
                                8192};
  const Medium::Alone headLarge{
      0, 4 << 20, milliseconds(28), milliseconds(35), 1, milliseconds(8), 32768};
  // Recorded on ext4 over the model disk: 4 KiB files in order, three of
  // them spread side by side in 17.3 ms.
  const Medium::Alone diskFirst{
      1, 4096, microseconds(7660), microseconds(7670), 1, microseconds(7660), 4096};
  const struct {
    const char* what;
    Medium::Alone small;
    std::optional<Medium::Alone> large;  // part of a large file read after the small ones
    std::uint64_t firstBytes;            // of each file on trial's first read
    Medium::Clock::duration first;       // the three first reads', side by side
    std::size_t further;                 // reads after the first ones, `inFlight` at a time
    Schedule verdict;
    Medium::Clock::duration eachFurther = microseconds(100);  // for each `inFlight`
    std::uint64_t furtherBytes = 32768;                       // each further read's
    std::size_t inFlight = 3;
  } rows[] = {
      {"a cloud disk: small files on trial after a large file streamed alone", cloudSmall,
       cloudLarge, 8192, microseconds(1300), 0, Schedule::parallel},
      {"a disk with a head: the same files, a seek each side by side", headSmall, headLarge, 8192,
       milliseconds(24), 0, Schedule::serial},
      {"a cloud disk: 1 MiB files on trial after small files alone", cloudSmall, std::nullopt,
       32768, microseconds(1300), 3 * 31, Schedule::parallel},
      // Recorded on the cloud model at 0.5 ms a request: the three first
      // reads in 0.7 ms, the large file's first MiB past them in 3.3 ms.
      {"a cloud disk: a 32 MiB file on trial beside two small ones, after small files alone",
       oneFile(8192, microseconds(840), microseconds(850), microseconds(840)), std::nullopt, 8192,
       microseconds(700), 127, Schedule::parallel, microseconds(820), 256 << 10, 1},
      {"a cloud disk: a 32 MiB file on trial beside two small ones, after a large file streamed "
       "alone: streamed on trial at its pace alone, it ends the trial once it told that",
       cloudSmall, cloudLarge, 8192, microseconds(1300), 127, Schedule::parallel, microseconds(200),
       256 << 10, 1},
      {"a disk with a head whose first small files alone cost their folder and inode table",
       diskFirst, std::nullopt, 4096, microseconds(17300), 0, Schedule::serial},
      {"a disk with a head: 1.3 MiB files on trial after small files alone", diskFirst,
       std::nullopt, 32768, milliseconds(24), 3 * 40, Schedule::serial, microseconds(650)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Medium medium(true);
    EXPECT_FALSE(alone(medium, Medium::kFilesToJudge - 1, row.small));
    ASSERT_EQ(medium.readAlone(row.large.value_or(row.small)), Schedule::trying);
    auto t = Medium::Clock::now();
    (void)sideBySide(medium, t, 3, row.firstBytes, 3, row.first, true);
    // The trial's reads, until they end it.
    for (std::size_t done = 0; done < row.further && medium.schedule() == Schedule::trying;
         done += row.inFlight)
      (void)sideBySide(medium, t, row.inFlight, row.furtherBytes, row.inFlight, row.eachFurther,
                       false);
    (void)medium.endTrial(false);  // unless its reads ended it
    EXPECT_EQ(medium.schedule(), row.verdict);
  }
}

// A disk's first file also pays for the file system's first reads (its
// folder, its inode table): a trial is weighed against the files after it,
// which come one after another on the next track, and side by side at the
// same pace it shows no gain.
TEST(Medium, TheFirstFilesCostDoesNotMakeTheTrialLookGood) {
  Medium medium(true);
  const Medium::Alone first{1, 4096, milliseconds(60), milliseconds(60), 1, milliseconds(60), 4096};
  const Medium::Alone next{1,   4096, microseconds(700), microseconds(710), 1, microseconds(700),
                           4096};
  EXPECT_FALSE(medium.readAlone(first));
  ASSERT_EQ(alone(medium, Medium::kFilesToJudge - 1, next), Schedule::trying);
  auto t = Medium::Clock::now();
  (void)sideBySide(medium, t, Medium::kTrialReads, 4096, 2, microseconds(1400), true);
  EXPECT_EQ(medium.endTrial(true), Schedule::serial);
}

// Parallel on trial, a device whose reads in the whole pool come far
// slower than alone (the trial read a few files in their order; the pool
// reads many in any order, and a head seeks between them) goes back at
// once, not after a window.
TEST(Medium, ParallelOnTrialItGoesBackAtOnceWhereThePoolIsFarSlower) {
  const Medium::Alone small = kCloudFile;
  Medium medium(true);
  ASSERT_EQ(alone(medium, Medium::kFilesToJudge, small), Schedule::trying);
  auto t = Medium::Clock::now();
  (void)sideBySide(medium, t, Medium::kTrialReads, 8192, 4, microseconds(1300), true);
  ASSERT_EQ(medium.endTrial(true), Schedule::parallel);
  EXPECT_FALSE(sideBySide(medium, t, Medium::kFilesToJudge - 1, 8192, 1, milliseconds(8), true));
  EXPECT_TRUE(sideBySide(medium, t, 1, 8192, 1, milliseconds(8), true));
  EXPECT_EQ(medium.schedule(), Schedule::serial);
}

// Parallel on trial, a device goes back once its reads side by side, all
// told, no longer come quicker than alone.
TEST(Medium, ParallelOnTrialItGoesBackWhenTheGainIsGone) {
  const Medium::Alone small = kCloudFile;
  Medium medium(true);
  ASSERT_EQ(alone(medium, Medium::kFilesToJudge, small), Schedule::trying);
  auto t = Medium::Clock::now();
  EXPECT_FALSE(sideBySide(medium, t, Medium::kTrialReads, 8192, 4, microseconds(1300), true));
  ASSERT_EQ(medium.endTrial(true), Schedule::parallel);
  EXPECT_FALSE(sideBySide(medium, t, 4 * Medium::kReadsToJudge, 8192, 8, microseconds(1300), true));
  // Then one request at a time, slower than alone: the gain is used up.
  EXPECT_TRUE(sideBySide(medium, t, 40 * Medium::kReadsToJudge, 8192, 1, microseconds(2600), true));
  EXPECT_EQ(medium.schedule(), Schedule::serial);
}

// A disk that streams faster than one stream hashes reaches some files at
// once (laid right after the last one) and seeks to the others: a window
// that holds only such a file does not turn it parallel.
TEST(Medium, OneFileReachedAtOnceDoesNotOutweighTheSeeksBefore) {
  Medium medium(true);
  const Medium::Alone seeked{1,    4 << 20, milliseconds(12), milliseconds(30), 1, milliseconds(9),
                             32768};
  const Medium::Alone next{1,    4 << 20, milliseconds(3), milliseconds(13), 1, microseconds(800),
                           32768};
  for (const Medium::Alone& reads : {seeked, seeked, seeked, next})
    EXPECT_FALSE(medium.readAlone(reads).has_value());
  EXPECT_TRUE(medium.serial());
}

// A disk that brings its files faster than half what one stream hashes,
// and seeks to each, stays serial, its thread reading the files ahead for
// the workers to hash. That is judged, as the rest, over enough files, and
// on those its thread hashed too: files it then reads ahead without hashing
// them (all waiting) do not turn that back.
TEST(Medium, ItsThreadReadsAheadWhereItWaitedLessThanHalfItsTime) {
  const struct {
    const char* what;
    std::uint64_t bytes;                    // each file's
    Medium::Clock::duration waited, total;  // each file's
    Medium::Clock::duration reaching;
    bool readsAhead;
  } rows[] = {
      {"a disk faster than half one stream's hashing, a seek to each file", 16 << 20,
       milliseconds(10), milliseconds(30), milliseconds(8), true},
      {"a disk slower than that", 16 << 20, milliseconds(20), milliseconds(30), milliseconds(8),
       false},
      {"small files, a seek each", 4096, microseconds(8050), microseconds(8060),
       microseconds(8050), false},
      {"large files faster than they hash, each reached at once (flash: parallel)", 1 << 20,
       microseconds(300), microseconds(1200), microseconds(100), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Medium medium(true);
    const Medium::Alone each = oneFile(row.bytes, row.waited, row.total, row.reaching);
    std::uint64_t bytes = 0;
    for (std::size_t files = 0; files < Medium::kFilesToJudge && bytes < Medium::kBytesToJudge;
         ++files, bytes += row.bytes) {
      EXPECT_FALSE(medium.readsAhead()) << "judged before enough files";
      (void)medium.readAlone(each);
    }
    EXPECT_EQ(medium.readsAhead(), row.readsAhead);
    if (!row.readsAhead) continue;
    // The next file's reads, 1 MiB at a time, read ahead.
    const Medium::Alone readAhead{0, 1 << 20, milliseconds(2), milliseconds(2), 0, {}, 0, false};
    EXPECT_FALSE(alone(medium, 64, readAhead));
    EXPECT_TRUE(medium.readsAhead());
  }
}

// Whether the device's thread reads ahead is what its last judgement saw:
// reads between two judgements that bring its waiting below half its time
// do not make it read ahead before the next judgement, which may find it
// parallel instead (a fast disk that says it rotates, its first file's
// first MiB slow, the next 256 KiB quick, each reached at once).
TEST(Medium, ItReadsAheadOnlyOnceAJudgementSawItOutrunTheHashing) {
  Medium medium(true);
  const auto chunk = [](Medium::Clock::duration waited, Medium::Clock::duration total,
                        std::size_t reached = 0) {
    return Medium::Alone{
        0, 256 << 10, waited, total, reached, reached ? waited : Medium::Clock::duration{}, 0};
  };
  // Its first MiB: the thread waited most of its time.
  (void)medium.readAlone(chunk(microseconds(900), microseconds(1500), 1));
  for (int i = 0; i < 3; ++i) (void)medium.readAlone(chunk(microseconds(400), microseconds(500)));
  EXPECT_FALSE(medium.readsAhead());
  // The next 768 KiB: hashing, hardly waiting. Not yet judged.
  for (int i = 0; i < 3; ++i) (void)medium.readAlone(chunk(microseconds(10), microseconds(1500)));
  EXPECT_FALSE(medium.readsAhead()) << "reads ahead between two judgements";
  // Judged on its next 256 KiB: it outruns the hashing, each file reached
  // at once: parallel.
  EXPECT_EQ(medium.readAlone(chunk(microseconds(10), microseconds(1500))),
            Medium::Schedule::parallel);
}

// A disk slower than the hashing whose last window came fast (its next
// file's start read ahead with the last) is judged on all it served.
TEST(Medium, OneFastWindowDoesNotOutweighTheSlowOnesBefore) {
  Medium medium(true);
  const Medium::Alone first{0,    4 << 20, milliseconds(45), milliseconds(52), 1, microseconds(300),
                            32768};
  const Medium::Alone more{0, 4 << 20, milliseconds(45), milliseconds(52), 0, {}};
  const Medium::Alone fast{1, 5 << 20, milliseconds(12), milliseconds(26), 0, {}};
  for (const Medium::Alone& reads : {first, more, more, fast})
    EXPECT_FALSE(medium.readAlone(reads).has_value());
  EXPECT_TRUE(medium.serial());
}

// Reads side by side: the time the device was busy, per read, decides; a
// seek's worth turns it serial, reads that overlap cost their busy time once.
TEST(Medium, ReadsSideBySideTurnItSerialWhenEachCostsASeek) {
  {
    SCOPED_TRACE("eight reads in flight together, answered in 2 ms all told");
    Medium medium(false);
    auto t = Medium::Clock::now();
    EXPECT_FALSE(sideBySide(medium, t, Medium::kReadsToJudge, 32768, 8, milliseconds(2), false));
    EXPECT_FALSE(medium.serial());
  }
  {
    SCOPED_TRACE("reads one after another, 8 ms each");
    Medium medium(false);
    auto t = Medium::Clock::now();
    EXPECT_FALSE(
        sideBySide(medium, t, Medium::kReadsToJudge - 1, 32768, 1, milliseconds(8), false));
    EXPECT_TRUE(sideBySide(medium, t, 1, 32768, 1, milliseconds(8), false));
    EXPECT_TRUE(medium.serial());
  }
  {
    SCOPED_TRACE("sixteen files started at once: 3 ms to reach each, 2 ms a read for the "
                 "next two while read-ahead starts, then read on at once");
    Medium medium(false);
    auto t = Medium::Clock::now();
    for (int file = 0; file < 16; ++file, t += milliseconds(3))
      EXPECT_FALSE(medium.readSide({t, t + milliseconds(3), 32768, true}));
    for (int read = 0; read < 32; ++read, t += milliseconds(2))
      EXPECT_FALSE(medium.readSide({t, t + milliseconds(2), 32768, false}));
    for (int read = 0; read < 256; ++read, t += microseconds(30))
      EXPECT_FALSE(medium.readSide({t, t + microseconds(20), 32768, false}));
    EXPECT_FALSE(medium.serial());
  }
}

// Reads stay timed after a change: a device that turned parallel on quick
// files and then seeks side by side goes back, and again; then it stays,
// so that it is not swung to and fro for the rest of the run.
TEST(Medium, ChangesAFewTimesAtMost) {
  Medium medium(true);
  const Medium::Alone quick{1, 4096, microseconds(10), microseconds(15), 1, microseconds(10), 4096};
  auto t = Medium::Clock::now();
  const auto change = [&] {
    if (medium.serial()) return alone(medium, Medium::kFilesToJudge, quick).has_value();
    const bool wasTimed = medium.timed();
    return sideBySide(medium, t, Medium::kReadsToJudge, 4096, 1, milliseconds(8), false) &&
           wasTimed;
  };
  int changes = 0;
  while (change()) ASSERT_LT(++changes, 10) << "never stops changing";
  EXPECT_EQ(changes, Medium::kChanges);
  EXPECT_FALSE(medium.timed());
}

}  // namespace

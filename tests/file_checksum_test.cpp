// One file's checksum: published vectors, sizes around the buffer, failures
// to open and read, and the words selected as they are opened.

#include "run/file_checksum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "checksum_fixture.h"
#include "fips_vectors.h"
#include "os/read_ahead.h"
#include "os_helpers.h"
#include "run/claims.h"
#include "run/line_format.h"

namespace {

// Published FIPS 180-4 example digests, hashed from files so the whole read path is covered.
TEST_F(ChecksumTest, MatchesPublishedVectors) {
  for (const FipsVector& v : kFipsVectors) {
    SCOPED_TRACE(v.message.size());
    EXPECT_EQ(hexOf(checksumOf(dir_.write("vector", v.message))), v.digest);
  }
}

// Sizes around the read buffer, and past the read-ahead ring: streaming in
// pieces, with or without a helper reading ahead, equals hashing in one piece.
TEST_F(ChecksumTest, StreamedEqualsOneShotAroundBufferSize) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kBufferSize - 1, kBufferSize,
                           kBufferSize + 1, 2 * kBufferSize, 3 * kBufferSize + 17,
                           20 * kBufferSize, 37 * kBufferSize + 5}) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + size) % 251);
    hash_.update(bytesOf(content));
    const std::string oneShot = toHex(hash_.finish());
    const std::string path = dir_.write("sized", content);

    for (bool readAhead : {false, true}) {
      SCOPED_TRACE(testing::Message() << size << (readAhead ? " read ahead" : ""));
      EXPECT_EQ(hexOf(calculateChecksum(path, hash_, buffer_, readAhead)), oneShot);
    }
  }
}

TEST_F(ChecksumTest, UnopenableFileNamesThePathOnly) {
  const std::string path = dir_.file("missing file");
  const Outcome outcome = checksumOf(path);
  ASSERT_TRUE(outcome.failed());
  EXPECT_EQ(outcome.error().step, Failure::Step::open);
  EXPECT_EQ(lineOf(path, outcome), "Unable to open file " + path);
}

// A read that fails part way leaves the digest clean: the next file hashed
// with the same digest gets its own checksum, whole.
TEST_F(ChecksumTest, DigestIsFreshAfterAFailedRead) {
  std::optional<platform::File> failing = os::FailingPartWay::open(8192);
  if (!failing) GTEST_SKIP() << "no file here whose reads fail part way";
  const Outcome outcome = *hashRest(*failing, hash_, buffer_, false);
  EXPECT_EQ(lineOf("mem", outcome), "read mem: Input/output error");
  EXPECT_EQ(hexOf(checksumOf(dir_.write("abc", "abc"))), kFipsVectors[1].digest);
}

// Reads timed as they go tell all the file's bytes and its first read apart
// (what reaching the file cost and brought), with or without a helper
// reading ahead, and for an empty file.
TEST_F(ChecksumTest, TimedReadsTellTheFirstReadApart) {
  for (std::size_t size : {std::size_t{0}, kBufferSize / 4, 3 * kBufferSize + 17}) {
    const std::string path = dir_.write("timed", std::string(size, 'x'));
    for (bool readAhead : {false, true}) {
      SCOPED_TRACE(testing::Message() << size << (readAhead ? " read ahead" : ""));
      auto file = platform::File::openRead(path);
      ASSERT_TRUE(file.ok());
      ReadTimes times;
      ASSERT_TRUE(hashRest(*file, hash_, buffer_, readAhead, nullptr, &times));
      EXPECT_EQ(times.bytes, size);
      ASSERT_TRUE(times.first);
      EXPECT_LE(*times.first, times.waited);
      EXPECT_EQ(times.firstBytes, std::min(size, kBufferSize));
    }
  }
}

// A file is read on the caller's thread until it has brought kReadAheadFrom,
// then on a helper; either way its progress is told a chunk at a time.
TEST_F(ChecksumTest, ReadsAheadOnlyPastItsStart) {
  // ThreadSanitizer's runtime starts a thread of its own along with the
  // process's first: one started and ended here keeps it out of the count.
  std::thread([] {}).join();
  const std::optional<std::set<long>> before = os::threadNumbers();
  if (!before) GTEST_SKIP() << "no thread numbers here";
  // Threads started since the test began (others' may end meanwhile).
  const auto started = [&] {
    std::size_t count = 0;
    for (long number : os::threadNumbers().value_or(std::set<long>{}))
      count += before->count(number) == 0;
    return count;
  };
  // More than the helper's ring holds past the start: it still runs when
  // its first chunk is told.
  const std::size_t size = kReadAheadFrom + 16 * ReadAhead::kChunk;
  auto file = platform::File::openRead(dir_.write("large", std::string(size, 'x')));
  ASSERT_TRUE(file.ok());
  std::vector<std::uint64_t> told;
  std::vector<std::size_t> helpers;
  ReadTimes times;
  times.progress = [&](const ReadTimes& now) {
    told.push_back(now.bytes);
    helpers.push_back(started());
    return true;
  };
  ASSERT_TRUE(hashRest(*file, hash_, buffer_, true, nullptr, &times));
  const std::size_t start = kReadAheadFrom / ReadAhead::kChunk;
  ASSERT_GT(told.size(), start);
  for (std::size_t i = 0; i <= start; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(told[i], (i + 1) * ReadAhead::kChunk);
    EXPECT_EQ(helpers[i], i < start ? 0u : 1u);
  }
  EXPECT_EQ(told.back(), size);
}

// A word not yet checked is selected by opening it: a directory or a name
// naming nothing takes no line. An already selected word always takes one.
TEST_F(ChecksumTest, WordsAreSelectedAsTheyAreOpened) {
  const std::string file = dir_.write("file", "abc");
  const std::string folder = dir_.file("folder");
  std::filesystem::create_directory(folder);
  const std::string missing = dir_.file("missing");
  const std::string abc =
      "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7";
  for (bool selected : {false, true}) {
    SCOPED_TRACE(selected);
    const Claims claims = claimsOf({}, selected);
    auto fileOutcome = checksumWord(claims, file, hash_, buffer_, false);
    ASSERT_TRUE(fileOutcome);
    EXPECT_EQ(hexOf(*fileOutcome), abc);
    auto missingOutcome = checksumWord(claims, missing, hash_, buffer_, false);
    auto folderOutcome = checksumWord(claims, folder, hash_, buffer_, false);
    if (!selected) {
      EXPECT_FALSE(missingOutcome);
      EXPECT_FALSE(folderOutcome);
      continue;
    }
    ASSERT_TRUE(missingOutcome);
    EXPECT_EQ(lineOf(missing, *missingOutcome), "Unable to open file " + missing);
    // Opening a directory fails on some systems and reading it on others.
    ASSERT_TRUE(folderOutcome);
    const std::string folderLine = lineOf(folder, *folderOutcome);
    EXPECT_TRUE(folderLine == "Unable to open file " + folder ||
                folderLine.starts_with("read " + folder + ": "))
        << folderLine;
  }
}

}  // namespace

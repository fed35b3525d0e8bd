#include "checksum.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "sha384_lanes.h"

#include "temp_dir.h"

namespace {

std::span<const std::byte> bytesOf(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

class ChecksumTest : public ::testing::Test {
 protected:
  ChecksumTest() : provider_(loadProvider()), hash_(provider_), buffer_(kBufferSize) {}

  static Sha384Provider loadProvider() {
    auto [provider, err] = Sha384Provider::load();
    EXPECT_FALSE(err) << err->text;
    return std::move(provider);
  }

  Result<std::string> checksumOf(const std::string& path) {
    return calculateChecksum(path, hash_, buffer_);
  }

  TempDir dir_;
  Sha384Provider provider_;
  Sha384 hash_;
  std::vector<std::byte> buffer_;
};

// Published FIPS 180-4 example digests, hashed from files so the whole read path is covered.
TEST_F(ChecksumTest, MatchesPublishedVectors) {
  struct Vector {
    std::string message;
    std::string digest;
  };
  const Vector vectors[] = {
      {"",
       "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
      {"abc",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmn"
       "opqrstnopqrstu",
       "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
      {std::string(1000000, 'a'),
       "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.message.size());
    auto [checksum, err] = checksumOf(dir_.write("vector", v.message));
    ASSERT_FALSE(err) << err->text;
    EXPECT_EQ(checksum, v.digest);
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
      auto [checksum, err] = calculateChecksum(path, hash_, buffer_, readAhead);
      ASSERT_FALSE(err) << err->text;
      EXPECT_EQ(checksum, oneShot);
      EXPECT_EQ(checksum.size(), 96u);
    }
  }
}

TEST_F(ChecksumTest, UnopenableFileNamesThePathOnly) {
  const std::string path = dir_.file("missing file");
  auto result = checksumOf(path);
  ASSERT_TRUE(result.err);
  EXPECT_EQ(result.err->text, "Unable to open file " + path);
  EXPECT_EQ(result.value, "");
}

// A failed read must leave the digest clean: the next file's checksum is unaffected.
TEST_F(ChecksumTest, DigestIsFreshForEveryFile) {
  hash_.update(bytesOf("leftover from an earlier message"));
  (void)hash_.finish();
  auto [checksum, err] = checksumOf(dir_.write("abc", "abc"));
  ASSERT_FALSE(err);
  EXPECT_EQ(checksum.substr(0, 16), "cb00753f45a35e8b");
}

TEST(ResultLine, Forms) {
  const std::string hex(96, 'e');
  struct Row {
    const char* name;
    Result<std::string> checksum;
    bool checksumOnly;
    std::string line;
  };
  const Row rows[] = {
      {"success with path", {hex, {}}, false, hex + " - dir/my file.bin"},
      {"success, checksum only", {hex, {}}, true, hex},
      {"open failure", {{}, Error{"Unable to open file dir/my file.bin"}}, false,
       "Unable to open file dir/my file.bin"},
      {"open failure keeps its path with checksum only",
       {{}, Error{"Unable to open file dir/my file.bin"}},
       true,
       "Unable to open file dir/my file.bin"},
      {"read failure", {{}, Error{"read dir/my file.bin: Input/output error"}}, true,
       "read dir/my file.bin: Input/output error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(resultLine("dir/my file.bin", row.checksum, row.checksumOnly), row.line);
  }
}

TEST(ToHex, LowercaseHighNibbleFirst) {
  const std::byte bytes[] = {std::byte{0x00}, std::byte{0x0f}, std::byte{0xa5}, std::byte{0xff}};
  EXPECT_EQ(toHex(bytes), "000fa5ff");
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
    auto fileOutcome = checksumWord(file, selected, hash_, buffer_, false);
    ASSERT_TRUE(fileOutcome);
    EXPECT_EQ(fileOutcome->value, abc);
    auto missingOutcome = checksumWord(missing, selected, hash_, buffer_, false);
    auto folderOutcome = checksumWord(folder, selected, hash_, buffer_, false);
    if (!selected) {
      EXPECT_FALSE(missingOutcome);
      EXPECT_FALSE(folderOutcome);
      continue;
    }
    ASSERT_TRUE(missingOutcome && missingOutcome->err);
    EXPECT_EQ(missingOutcome->err->text, "Unable to open file " + missing);
    // Opening a directory fails on some systems and reading it on others.
    ASSERT_TRUE(folderOutcome && folderOutcome->err);
    EXPECT_TRUE(folderOutcome->err->text == "Unable to open file " + folder ||
                folderOutcome->err->text.starts_with("read " + folder + ": "))
        << folderOutcome->err->text;
  }
}

// The many-files loop, with either digest and either form of batch: every
// file's line once, equal to what the one-file path computes, across sizes
// around the buffer and block boundaries and files big enough to be handed
// over at the tail; words naming nothing or a directory are skipped unless
// already selected.
class HashManyTest : public ChecksumTest,
                     public ::testing::WithParamInterface<std::tuple<Engine, bool>> {
 protected:
  void SetUp() override {
    if (std::get<0>(GetParam()) == Engine::lanes && !Sha384Lanes::supported())
      GTEST_SKIP() << "no AVX-512 on this machine or in this build";
  }
  std::unique_ptr<platform::FileBatch> batch() const {
    return std::get<1>(GetParam()) ? platform::FileBatch::create(Sha384Lanes::kLanes)
                                   : platform::FileBatch::oneByOne();
  }
  using Outcomes = std::map<std::string, std::vector<Result<std::string>>>;
  // Outcomes count once handed on, so that one held back fails the test.
  // The run stops once `stopAfter` outcomes have been taken, or when a hand-on
  // is refused.
  bool run(const std::vector<std::string>& words, bool selected, Outcomes& outcomes,
           std::size_t stopAfter = SIZE_MAX,
           const std::function<bool(const Outcomes&)>& handedOn = {}) {
    std::vector<std::string_view> views(words.begin(), words.end());
    std::atomic<std::size_t> nextWord{0};
    std::vector<std::pair<std::string, Result<std::string>>> unsent;
    bool refused = false;
    const Report report{[&](const std::string& path, const Result<std::string>& outcome) {
                          EXPECT_FALSE(refused) << "an outcome taken after a refused hand-on";
                          unsent.emplace_back(path, outcome);
                          return --stopAfter > 0;
                        },
                        [&] {
                          EXPECT_FALSE(unsent.empty()) << "handed on nothing";
                          for (auto& [path, outcome] : unsent) outcomes[path].push_back(outcome);
                          unsent.clear();
                          refused = handedOn && !handedOn(outcomes);
                          return !refused;
                        }};
    const bool ok = hashMany(views, selected, nextWord, batch(), std::get<0>(GetParam()),
                             provider_, hash_, buffer_, report);
    if (ok) {
      EXPECT_TRUE(unsent.empty()) << unsent.size() << " outcomes never handed on";
    }
    for (auto& [path, outcome] : unsent) outcomes[path].push_back(outcome);
    return ok;
  }
};

TEST_P(HashManyTest, EveryFileOnceAsTheOneFilePathHashesIt) {
  std::vector<std::string> files;
  std::mt19937 random(7);
  const std::size_t sizes[] = {0,     1,     111,   112,   127, 128,    4096, 32767,
                               32768, 32769, 65536, 70000, 3,   250000, 5,    6};
  for (std::size_t size : sizes) {
    std::string content(size, '\0');
    for (char& c : content) c = static_cast<char>(random());
    files.push_back(dir_.write(std::to_string(size), content));
  }
  files.push_back(dir_.write("last-big", std::string(300000, 'z')));  // alone at the tail
  const std::string folder = dir_.file("folder");
  std::filesystem::create_directory(folder);
  const std::string missing = dir_.file("missing");

  for (bool selected : {false, true}) {
    SCOPED_TRACE(selected);
    std::vector<std::string> words = files;
    words.insert(words.begin() + 3, missing);
    if (!selected) words.insert(words.begin() + 9, folder);
    Outcomes outcomes;
    EXPECT_TRUE(run(words, selected, outcomes));
    for (const std::string& file : files) {
      SCOPED_TRACE(file);
      ASSERT_EQ(outcomes[file].size(), 1u);
      const Result<std::string>& outcome = outcomes[file].front();
      ASSERT_FALSE(outcome.err) << outcome.err->text;
      EXPECT_EQ(outcome.value, checksumOf(file).value);
    }
    EXPECT_FALSE(outcomes.contains(folder));
    if (selected) {
      ASSERT_EQ(outcomes[missing].size(), 1u);
      ASSERT_TRUE(outcomes[missing].front().err);
      EXPECT_EQ(outcomes[missing].front().err->text, "Unable to open file " + missing);
    } else {
      EXPECT_FALSE(outcomes.contains(missing));
    }
    EXPECT_EQ(outcomes.size(), files.size() + selected);
  }
}

// A read that fails part way is that file's line, and the others go on.
TEST_P(HashManyTest, ReadFailureIsTheFilesLine) {
  if (platform::pathStyle() != PathStyle::posix) GTEST_SKIP() << "needs /proc/self/mem";
  std::vector<std::string> words;
  for (int i = 0; i < 12; ++i) words.push_back(dir_.write(std::to_string(i), std::to_string(i)));
  words.insert(words.begin() + 5, "/proc/self/mem");  // opens, but reading at 0 fails
  Outcomes outcomes;
  EXPECT_TRUE(run(words, true, outcomes));
  ASSERT_EQ(outcomes["/proc/self/mem"].size(), 1u);
  ASSERT_TRUE(outcomes["/proc/self/mem"].front().err);
  EXPECT_EQ(outcomes["/proc/self/mem"].front().err->text,
            "read /proc/self/mem: Input/output error");
  EXPECT_EQ(outcomes.size(), words.size());
}

// Once a report says the run is stopping, no more files are reported.
TEST_P(HashManyTest, StopsWhenAReportSaysSo) {
  std::vector<std::string> words;
  for (int i = 0; i < 40; ++i) words.push_back(dir_.write(std::to_string(i), std::string(100, 'x')));
  Outcomes outcomes;
  EXPECT_FALSE(run(words, true, outcomes, 3));
  EXPECT_EQ(outcomes.size(), 3u);
}

// A refused hand-on stops the run as a refused outcome does: with more
// files than are ever held back, some are never reached.
TEST_P(HashManyTest, StopsWhenAHandOnIsRefused) {
  std::vector<std::string> words;
  for (int i = 0; i < 200; ++i) words.push_back(dir_.write(std::to_string(i), std::string(100, 'x')));
  Outcomes outcomes;
  EXPECT_FALSE(run(words, true, outcomes, SIZE_MAX, [](const Outcomes&) { return false; }));
  EXPECT_LT(outcomes.size(), words.size());
}

#if defined(__linux__)
// Outcomes taken are handed on before the loop waits on a file that keeps
// it waiting: here a FIFO named after ten files, whose writer comes only
// once lines are out (or, if none come, after ten seconds, failing). It is
// claimed once three files have finished and freed their slots.
TEST_P(HashManyTest, HandsOnBeforeWaitingOnAFile) {
  std::vector<std::string> words;
  for (int i = 0; i < 10; ++i) words.push_back(dir_.write(std::to_string(i), "x"));
  const std::string fifo = dir_.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  words.push_back(fifo);
  std::atomic<std::size_t> handedOn{0};
  bool sawThem = false;
  std::thread writer([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (handedOn.load() < 3 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sawThem = handedOn.load() >= 3;
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    EXPECT_EQ(::write(fd, "abc", 3), 3);
    ::close(fd);
  });
  Outcomes outcomes;
  EXPECT_TRUE(run(words, true, outcomes, SIZE_MAX, [&](const Outcomes& sofar) {
    handedOn = sofar.size();
    return true;
  }));
  writer.join();
  EXPECT_TRUE(sawThem) << "lines held back while waiting on the FIFO";
  ASSERT_EQ(outcomes[fifo].size(), 1u);
  EXPECT_EQ(outcomes[fifo].front().value, checksumOf(dir_.write("abc", "abc")).value);
  EXPECT_EQ(outcomes.size(), words.size());
}
#endif

INSTANTIATE_TEST_SUITE_P(
    EnginesAndBatches, HashManyTest,
    ::testing::Combine(::testing::Values(Engine::lanes, Engine::single), ::testing::Bool()),
    [](const auto& param) {
      return std::string(std::get<0>(param.param) == Engine::lanes ? "lanes" : "single") +
             (std::get<1>(param.param) ? "_os" : "_oneByOne");
    });

}  // namespace

#include "checksum.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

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

}  // namespace

#include "platform.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "temp_dir.h"

namespace {

TEST(Platform, StatPathTellsKinds) {
  TempDir dir;
  const std::string file = dir.write("plain", "x");
  std::filesystem::create_directory(dir.path() / "sub");
  const struct {
    std::string path;
    platform::PathKind kind;
  } rows[] = {
      {file, platform::PathKind::file},
      {dir.file("sub"), platform::PathKind::directory},
      {dir.file("absent"), platform::PathKind::missing},
      {dir.file("absent/deeper"), platform::PathKind::missing},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(platform::statPath(row.path), row.kind);
  }
}

TEST(Platform, ReadReturnsContentThenEnd) {
  TempDir dir;
  auto [file, err] = platform::File::openRead(dir.write("data", "hello"));
  ASSERT_FALSE(err) << err->text;
  std::byte buffer[16];
  auto first = file.read(buffer);
  ASSERT_FALSE(first.err);
  EXPECT_EQ(first.value, 5u);
  auto second = file.read(buffer);
  ASSERT_FALSE(second.err);
  EXPECT_EQ(second.value, 0u);
  EXPECT_FALSE(file.close());
}

TEST(Platform, OpenReadOfMissingFileFails) {
  TempDir dir;
  auto result = platform::File::openRead(dir.file("absent"));
  ASSERT_TRUE(result.err);
  EXPECT_FALSE(result.err->text.empty());
}

// The log is created when missing and only ever appended to.
TEST(Platform, OpenLogCreatesThenAppends) {
  TempDir dir;
  const std::string path = dir.file("log.txt");
  for (const char* line : {"one\n", "two\n"}) {
    auto [log, err] = platform::File::openLog(path);
    ASSERT_FALSE(err) << err->text;
    EXPECT_FALSE(log.write(line));
    EXPECT_FALSE(log.close());
  }
  EXPECT_EQ(dir.read("log.txt"), "one\ntwo\n");
}

TEST(Platform, OpenLogFailsOnDirectoryAndMissingParent) {
  TempDir dir;
  for (const std::string& path : {dir.path().string(), dir.file("absent/log.txt")}) {
    SCOPED_TRACE(path);
    auto result = platform::File::openLog(path);
    ASSERT_TRUE(result.err);
    EXPECT_FALSE(result.err->text.empty());
  }
}

TEST(Platform, ExecutablePathIsAbsoluteAndNamesThisProgram) {
  auto [path, err] = platform::executablePath();
  ASSERT_FALSE(err) << err->text;
  const std::filesystem::path exe = std::filesystem::u8path(path);
  EXPECT_TRUE(exe.is_absolute()) << path;
  EXPECT_EQ(exe.stem().string(), "unit_tests") << path;
  EXPECT_TRUE(std::filesystem::exists(exe)) << path;
}

}  // namespace

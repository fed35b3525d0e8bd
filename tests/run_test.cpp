// The run as a whole, within this process: which words take a line, where
// the lines go, and the error each failure of the destination ends the run
// on, through a destination that records or fails.

#include "run/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_destination.h"
#include "run/line_writer.h"
#include "run/settings.h"
#include "temp_dir.h"

namespace {

/// A run's destination that records what it is given, and fails the steps
/// it is told to with "disk full". Opened, it creates a missing log, empty,
/// as the process's own does.
class FakeRunDestination final : public run::Destination {
 public:
  enum class Step { open, write, close, standardOutput };
  explicit FakeRunDestination(std::optional<Step> failing = std::nullopt) : failing_(failing) {
    if (failing == Step::write) recorded_.failFrom(1);
  }

  std::optional<Error> open(const Settings& settings) override {
    opened = true;
    if (auto err = failure(Step::open)) return err;
    if (!settings.cliOutput) std::ofstream(settings.filename, std::ios::app);
    return std::nullopt;
  }
  std::optional<Error> write(std::string_view lines) override {
    EXPECT_TRUE(opened) << "written before it was opened";
    return write_(lines);
  }
  std::optional<Error> close() override {
    closed = true;
    return failure(Step::close);
  }
  std::optional<Error> writeStandardOutput(std::string_view text) override {
    if (auto err = failure(Step::standardOutput)) return err;
    standardOutput += text;
    return std::nullopt;
  }

  /// The lines written, sorted, each without its line feed.
  std::vector<std::string> lines() { return recorded_.sortedLines(); }
  /// Everything written, as it was written.
  std::string written() {
    std::string all;
    for (const std::string& batch : recorded_.writes()) all += batch;
    return all;
  }

  bool opened = false;
  bool closed = false;
  std::string standardOutput;

 private:
  std::optional<Error> failure(Step step) const {
    if (failing_ == step) return Error{"disk full"};
    return std::nullopt;
  }
  std::optional<Step> failing_;
  FakeDestination recorded_;
  LineWriter::Write write_ = recorded_.writer();
};

class RunTest : public ::testing::Test {
 protected:
  RunTest() {
    settings_.executable = dir_.write("checksum", "the executable");
    settings_.filename = dir_.file("checksum.txt");
    std::filesystem::create_directory(dir_.path() / "folder");
  }

  /// The run over `words`, all but the program name.
  std::optional<Error> runOver(const std::vector<std::string>& words,
                               FakeRunDestination& destination,
                               std::vector<std::string_view> unlistable = {}) {
    std::vector<std::string_view> views(words.begin(), words.end());
    return run::main(settings_, views, unlistable, destination);
  }

  /// The line a file of `content` gets, with its path.
  static std::string lineOf(const std::string& path, const std::string& content) {
    for (const auto& [text, hex] : kDigests)
      if (text == content) return std::string(hex) + " - " + path;
    ADD_FAILURE() << "no digest for " << content;
    return {};
  }

  static constexpr std::pair<std::string_view, std::string_view> kDigests[] = {
      {"abc",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {"",
       "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
  };

  TempDir dir_;
  Settings settings_;
};

// A word takes a line when it names an existing file that is not a folder
// and not the executable, however many words there are (the one-file path
// and the pool) and whether the log exists (its words checked as they are
// opened) or is created by this run (all checked first, so that the new
// log, named among them, is no input).
TEST_F(RunTest, EachFileTakesOneLineAndNothingElseDoes) {
  const std::string a = dir_.write("a", "abc");
  const std::string b = dir_.write("b", "");
  const std::string folder = dir_.file("folder");
  const std::string missing = dir_.file("missing");
  const std::string& exe = settings_.executable;
  const std::string& log = settings_.filename;
  const struct {
    const char* name;
    bool logExists;
    std::vector<std::string> words;
    std::vector<std::string> lines;
  } rows[] = {
      {"one file among others", true, {missing, folder, exe, a}, {lineOf(a, "abc")}},
      {"one file, new log", false, {missing, a, folder}, {lineOf(a, "abc")}},
      {"many, the log among them", true,
       {folder, a, missing, b, exe, a, log, folder},
       {lineOf(a, "abc"), lineOf(a, "abc"), lineOf(b, ""), lineOf(log, "")}},
      {"many, the new log among them", false,
       {missing, a, log, b, exe, folder, b},
       {lineOf(a, "abc"), lineOf(b, ""), lineOf(b, "")}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(log);
    if (row.logExists) dir_.write("checksum.txt", "");
    std::vector<std::string> expected = row.lines;
    std::sort(expected.begin(), expected.end());
    FakeRunDestination destination;
    const auto err = runOver(row.words, destination);
    EXPECT_FALSE(err) << err->text;
    EXPECT_EQ(destination.lines(), expected);
    EXPECT_TRUE(destination.closed);
    EXPECT_EQ(destination.standardOutput, "");
  }
}

// With no word naming a file, the message goes to standard output and the
// destination is never opened; a pattern that could not be listed takes an
// unopenable file's line even then.
TEST_F(RunTest, NothingToHashSaysSoWithoutTouchingTheDestination) {
  FakeRunDestination destination;
  EXPECT_FALSE(runOver({dir_.file("folder"), dir_.file("missing"), settings_.executable},
                       destination));
  EXPECT_EQ(destination.standardOutput, "No valid files specified\n");
  EXPECT_FALSE(destination.opened);

  FakeRunDestination listed;
  EXPECT_FALSE(runOver({dir_.file("missing")}, listed, {"C:\\locked\\*.txt"}));
  EXPECT_EQ(listed.written(), "Unable to open file C:\\locked\\*.txt\n");
  EXPECT_EQ(listed.standardOutput, "");
}

// Each failure of the destination ends the run with the error naming the
// step and where the lines go; a failed open writes nothing.
TEST_F(RunTest, DestinationFailuresEndTheRunWithTheirMessage) {
  using Step = FakeRunDestination::Step;
  const std::string a = dir_.write("a", "abc");
  const std::string b = dir_.write("b", "");
  const std::string& log = settings_.filename;
  const struct {
    const char* name;
    Step failing;
    bool toStandardOutput;
    std::vector<std::string> words;
    std::string error;
  } rows[] = {
      {"open", Step::open, false, {a, b}, "open " + log + ": disk full"},
      {"write, one file", Step::write, false, {a}, "write " + log + ": disk full"},
      {"write, many files", Step::write, false, {a, b, a}, "write " + log + ": disk full"},
      {"write to standard output", Step::write, true, {a, b}, "write standard output: disk full"},
      {"close", Step::close, false, {a}, "close " + log + ": disk full"},
      {"no valid files", Step::standardOutput, false, {dir_.file("missing")},
       "write standard output: disk full"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    settings_.cliOutput = row.toStandardOutput;
    FakeRunDestination destination(row.failing);
    const auto err = runOver(row.words, destination);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, row.error);
    if (row.failing == Step::open) {
      EXPECT_EQ(destination.written(), "");
    }
  }
}

}  // namespace

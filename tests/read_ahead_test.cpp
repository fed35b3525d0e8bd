// The read-ahead helper: every byte in order, and a helper that stops when
// its caller stops early.

#include "os/read_ahead.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kChunk = 32768;

std::string content(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 31 % 251);
  return s;
}

/// What is left of the reader's file, read to its end; "failed" on a failed read.
std::string readToEnd(ReadAhead& reader) {
  std::string read;
  for (;;) {
    auto chunk = reader.next();
    if (chunk.failed()) return "failed";
    if (chunk->empty()) return read;
    read.append(reinterpret_cast<const char*>(chunk->data()), chunk->size());
  }
}

TEST(ReadAhead, GivesEveryByteInOrder) {
  TempDir dir;
  const std::string data = content(37 * kChunk + 5);
  auto file = platform::File::openRead(dir.write("data", data));
  ASSERT_TRUE(file.ok());
  auto reader = ReadAhead::start(*file, kChunk);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(readToEnd(**reader), data);
}

// A caller that stops after one chunk (a run ending early) leaves the helper
// with a full ring; destroying the reader must stop it all the same.
TEST(ReadAhead, StopsWhenTheCallerStopsEarly) {
  TempDir dir;
  auto opened = platform::File::openRead(dir.write("big", content(64 * kChunk)));
  ASSERT_TRUE(opened.ok());
  auto file = std::make_shared<platform::File>(std::move(opened).value());
  auto started = ReadAhead::start(*file, kChunk);
  ASSERT_TRUE(started.ok());
  std::shared_ptr<ReadAhead> reader = std::move(started).value();
  ASSERT_TRUE(reader->next().ok());
  std::this_thread::sleep_for(50ms);  // the helper fills the ring and waits for room
  auto gone = std::make_shared<std::promise<void>>();
  std::future<void> done = gone->get_future();
  // On a thread of its own, holding what it needs, so that a helper that
  // never stops fails this test instead of hanging the suite.
  std::thread([reader = std::move(reader), file, gone]() mutable {
    reader.reset();
    gone->set_value();
  }).detach();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready) << "the helper never stopped";
}

#if defined(__linux__)
/// Voluntary context switches of every thread of this process so far.
long contextSwitches() {
  long total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    std::string key;
    for (long value = 0; status >> key;) {
      if (key == "voluntary_ctxt_switches:" && status >> value) total += value;
    }
  }
  return total;
}

// A helper with a full ring and a caller busy elsewhere (hashing, or a
// worker waiting on another file) must sleep, not look again and again.
TEST(ReadAhead, HelperSleepsWhileTheRingIsFull) {
  TempDir dir;
  auto file = platform::File::openRead(dir.write("big", content(64 * kChunk)));
  ASSERT_TRUE(file.ok());
  auto reader = ReadAhead::start(*file, kChunk);
  ASSERT_TRUE(reader.ok());
  ASSERT_TRUE((*reader)->next().ok());
  std::this_thread::sleep_for(50ms);  // the helper fills the ring
  const long before = contextSwitches();
  std::this_thread::sleep_for(200ms);
  // This thread's own sleep is one; a helper polling every 100 us makes thousands.
  EXPECT_LE(contextSwitches() - before, 5);
  // And it still reads on once the caller comes back.
  EXPECT_EQ(readToEnd(**reader).size(), 63 * kChunk);
}
#endif

}  // namespace

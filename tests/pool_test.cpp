// A worker's whole job over the words it claims, by every plan, against the
// one-file path; a large file left alone; and the choice of plan.

#include "run/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "checksum_fixture.h"
#include "fake_destination.h"
#include "run/file_checksum.h"
#include "run/pool_internal.h"
#include "run/line_format.h"
#include "run/line_writer.h"
#include "os_helpers.h"
#include "run/run.h"
#include "run/seeking_devices.h"
#include "hashing/sha384_lanes.h"
#include "temp_dir.h"

namespace {

// A worker's whole job by each plan (files in flight or one at a time;
// OS batches or one by one; each lane kernel or the single-stream digest,
// which is also what a machine without lanes runs): every file's
// line once, equal to what the one-file path gives, across sizes around the
// buffer and block boundaries and files big enough to go on alone at the
// end; words naming nothing or a directory take no line unless selected.
class FilesTest : public ChecksumTest, public ::testing::WithParamInterface<WorkerPlan> {
 protected:
  void SetUp() override {
    if (GetParam().lanes && !GetParam().lanes->supported())
      GTEST_SKIP() << "this machine cannot run " << GetParam().lanes->name;
  }
  // One worker over the words; `interruptFirst` stops the run before it starts.
  bool run(const std::vector<std::string>& words, bool selected, FakeDestination& written,
           bool interruptFirst = false, std::size_t* claimed = nullptr) {
    std::vector<std::string_view> views(words.begin(), words.end());
    Claims claims = claimsOf(views, selected);
    RunState state;
    auto writer = LineWriter::start(written.writer(), state);
    if (writer.failed()) internalFault(writer.error().text);
    if (interruptFirst) {
      state.interrupt();
      (*writer)->interrupt();
    }
    const bool ok = work(claims, **writer, state);
    (*writer)->finish();
    if (claimed) *claimed = claims.claimed();
    if (ok) {
      EXPECT_EQ((*writer)->written(), state.counts().lines) << "lines never sent on";
    }
    return ok;
  }
  // One worker's whole job over `claims`, its lines going to `writer`; with
  // storageOf_, files not in memory (inMemory_) on a serial device go to a
  // thread of their device's.
  bool work(Claims& claims, LineWriter& writer, RunState& state) {
    const LineFormat format{Settings{}};
    std::optional<SeekingDevices> devices;
    if (storageOf_)
      devices.emplace(storageOf_, inMemory_, claims, [&](SeekingDevices& d, std::uint64_t id) {
        if (deviceStarts_) deviceStarts_(d, id);
        hashOnDevice({claims, provider_, format, writer, state}, GetParam(), d, id);
      });
    const bool ok = workerRuns({claims, provider_, hash_, buffer_, format, writer.outbox(),
                                state.tally(), devices ? &*devices : nullptr},
                               GetParam());
    if (devices) devices->finish();
    return ok;
  }
  // work() with a writer of its own into `written`, finished on return.
  bool workInto(Claims& claims, FakeDestination& written, RunState& state) {
    auto writer = LineWriter::start(written.writer(), state);
    if (writer.failed()) internalFault(writer.error().text);
    const bool ok = work(claims, **writer, state);
    (*writer)->finish();
    return ok;
  }
  // Every word on one device that says it seeks, memory holding `held` of
  // each file, its thread told `told` of reads alone before its first word;
  // routed_ counts how often each word is routed (twice: to the device,
  // then back at a worker).
  void onOneSeekingDevice(platform::Held held, const Medium::Alone& told) {
    inMemory_ = [held](const platform::File&) { return std::optional(held); };
    storageOf_ = [this](const platform::File&, std::string_view word) {
      std::lock_guard lock(routedMutex_);
      ++routed_[std::string(word)];
      return std::optional<platform::Storage>({1, platform::Storage::Label::seeks});
    };
    deviceStarts_ = [told](SeekingDevices& devices, std::uint64_t device) {
      (void)devices.readAlone(device, told);
    };
  }
  SeekingDevices::StorageOf storageOf_;
  SeekingDevices::InMemory inMemory_;
  SeekingDevices::DeviceThread deviceStarts_;  // run on a device's thread before its words
  std::mutex routedMutex_;
  std::map<std::string, int> routed_;  // by onOneSeekingDevice, read once the run has ended
  std::string lineFor(const std::string& path) { return lineOf(path, checksumOf(path)); }
};

TEST_P(FilesTest, EveryFileOnceAsTheOneFilePathHashesIt) {
  std::vector<std::string> files;
  std::mt19937 random(7);
  const std::size_t sizes[] = {0,     1,     111,   112,   127, 128,    4096, 32767,
                               32768, 32769, 65536, 70000, 3,   250000, 5,    6};
  for (std::size_t size : sizes) {
    std::string content(size, '\0');
    for (char& c : content) c = static_cast<char>(random());
    files.push_back(dir_.write(std::to_string(size), content));
  }
  files.push_back(dir_.write("last-big", std::string(300000, 'z')));  // alone at the end
  const std::string folder = dir_.file("folder");
  std::filesystem::create_directory(folder);
  const std::string missing = dir_.file("missing");

  for (bool selected : {false, true}) {
    SCOPED_TRACE(selected);
    std::vector<std::string> words = files;
    words.insert(words.begin() + 3, missing);
    if (!selected) words.insert(words.begin() + 9, folder);
    std::vector<std::string> expected;
    for (const std::string& file : files) expected.push_back(lineFor(file));
    if (selected) expected.push_back("Unable to open file " + missing);
    std::sort(expected.begin(), expected.end());
    FakeDestination written;
    EXPECT_TRUE(run(words, selected, written));
    EXPECT_EQ(written.sortedLines(), expected);
  }
}

// Files on serial devices take the same lines as the rest, handed over by
// every plan: here fakes say which files memory holds and put the others on
// two devices that say they seek, by their size.
TEST_P(FilesTest, FilesOnSeekingDevicesTakeTheSameLines) {
  std::vector<std::string> words;
  std::vector<std::string> expected;
  for (std::size_t size : std::vector<std::size_t>{0, 1, 4096, 32767, 32768, 32769, 65536, 100000, 250000, 7, 9, 11}) {
    words.push_back(dir_.write(std::to_string(size), std::string(size, 'q')));
    expected.push_back(lineFor(words.back()));
  }
  words.insert(words.begin() + 4, dir_.file("missing"));
  expected.push_back("Unable to open file " + dir_.file("missing"));
  std::sort(expected.begin(), expected.end());
  std::atomic<std::size_t> handed{0};
  inMemory_ = [](const platform::File& file) -> std::optional<platform::Held> {
    return file.size().value_or(0) % 3 == 2 ? platform::Held::all : platform::Held::none;
  };
  storageOf_ = [&](const platform::File& file, std::string_view) -> std::optional<platform::Storage> {
    ++handed;
    return platform::Storage{file.size().value_or(0) % 3, platform::Storage::Label::seeks};
  };
  FakeDestination written;
  EXPECT_TRUE(run(words, true, written));
  EXPECT_EQ(written.sortedLines(), expected);
  EXPECT_GT(handed, 0u) << "no file went to a device";
}

// Files on a device whose thread reads them ahead for the workers (its
// reads showed data faster than it hashed it, a seek to each file) take the
// same lines: every word goes to the device, back to the worker and is
// hashed there. The fakes say memory holds some of each file, so that the
// device's thread tells nothing of its reads and the schedule stays so.
TEST_P(FilesTest, FilesReadAheadOnTheirDevicesThreadTakeTheSameLines) {
  std::vector<std::string> words;
  std::vector<std::string> expected;
  for (std::size_t size : std::vector<std::size_t>{0, 1, 4096, 32768, 32769, 100000, 250000, 7}) {
    words.push_back(dir_.write(std::to_string(size), std::string(size, 'r')));
    expected.push_back(lineFor(words.back()));
  }
  std::sort(expected.begin(), expected.end());
  const auto ms = [](int n) { return std::chrono::milliseconds(n); };
  onOneSeekingDevice(platform::Held::some, {1, 16 << 20, ms(10), ms(30), 1, ms(8)});
  FakeDestination written;
  EXPECT_TRUE(run(words, true, written));
  EXPECT_EQ(written.sortedLines(), expected);
  for (const std::string& word : words) EXPECT_EQ(routed_[word], 2) << word;
}

// A large file its device's thread began to hash alone goes back to a
// worker, while most of it is still to read, once its reads show that the
// device brings data faster than the thread hashes it; the thread then
// reads the rest ahead for that worker. Here reads told before it, too few
// to judge on, had waited for the device a small part of their time, after
// a seek; the large file comes from memory (the fakes say it is not there),
// so that its first 512 KiB make enough to judge on, however slowly it
// reads (a sanitizer's reads are slow).
TEST_P(FilesTest, ALargeFileFoundToOutrunTheHashingGoesBackPartWay) {
  const std::vector<std::string> words{dir_.write("large", std::string(16 << 20, 'L')),
                                       dir_.write("small", "s")};
  std::vector<std::string> expected{lineFor(words[0]), lineFor(words[1])};
  std::sort(expected.begin(), expected.end());
  const auto ms = [](int n) { return std::chrono::milliseconds(n); };
  onOneSeekingDevice(platform::Held::none, {0, 512 << 10, ms(3), ms(20), 1, ms(3)});
  FakeDestination written;
  EXPECT_TRUE(run(words, true, written));
  EXPECT_EQ(written.sortedLines(), expected);
  EXPECT_EQ(routed_[words[0]], 2) << "the large file never went back to a worker";
}

// Where memory cannot be asked without a read (Linux before cachestat, or a
// sandbox that refuses it), a file whose first read memory held in full is
// taken as in memory: warm files stay with the worker and its lanes, however
// their device labels itself.
TEST_P(FilesTest, WarmFilesStayWhereMemoryCannotBeAsked) {
  if (platform::pathStyle() != PathStyle::posix) GTEST_SKIP() << "Windows does not say what memory holds";
  std::vector<std::string> words;
  std::vector<std::string> expected;
  for (std::size_t size : {4096u, 32768u, 100000u, 250000u, 7u, 65536u, 9u, 11u}) {
    words.push_back(dir_.write(std::to_string(size), std::string(size, 'w')));
    expected.push_back(lineFor(words.back()));
    os::writeBack(words.back());  // its pages locked no longer
  }
  std::sort(expected.begin(), expected.end());
  std::atomic<std::size_t> routed{0};
  inMemory_ = [](const platform::File&) { return std::optional<platform::Held>(); };
  storageOf_ = [&](const platform::File&, std::string_view) -> std::optional<platform::Storage> {
    ++routed;
    return platform::Storage{1, platform::Storage::Label::seeks};
  };
  FakeDestination written;
  EXPECT_TRUE(run(words, true, written));
  EXPECT_EQ(written.sortedLines(), expected);
  EXPECT_EQ(routed, 0u) << "warm files went to a device";
}

// Words a device gave back after their files were opened take a line
// whatever became of the files: read if the name still leads to the same
// file, else the line of a file that cannot be opened (gone, another file
// renamed over it, a FIFO put in its place, which must not hold the worker).
TEST_P(FilesTest, WordsGivenBackAreTheFilesOpenedOrTakeTheOpenLine) {
  const std::vector<std::string> words{dir_.write("kept", "kept"), dir_.write("gone", "gone"),
                                       dir_.write("replaced", "old"), dir_.write("fifo", "file")};
  std::vector<Claims::Opened> opened;
  for (std::size_t i = 0; i < words.size(); ++i) {
    auto file = platform::File::openRead(words[i]);
    ASSERT_TRUE(file.ok());
    opened.push_back({i, *file->id()});
  }
  std::filesystem::remove(words[1]);
  const std::string other = dir_.write("other", "new");
  std::filesystem::rename(other, words[2]);
  std::filesystem::remove(words[3]);
  // No writer: an open that waits for one would wait for ever.
  const bool fifo = os::Fifo::makeUnopened(words[3]);
  std::vector<std::string_view> views(words.begin(), words.end());
  Claims claims = claimsOf(views, false);  // a word naming nothing would take no line
  while (claims.claim()) {
  }
  claims.giveBack(opened);
  RunState state;
  FakeDestination written;
  EXPECT_TRUE(workInto(claims, written, state));
  std::vector<std::string> expected{lineFor(words[0]), "Unable to open file " + words[1],
                                    "Unable to open file " + words[2],
                                    "Unable to open file " + words[3]};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(written.sortedLines(), expected) << (fifo ? "with a FIFO" : "without FIFOs here");
}

// Bytes count once, for the status line, though a file's start was read
// here before it went to its device (memory held its first buffer, not the
// rest): the device's thread reads it again from the start.
TEST_P(FilesTest, BytesOfAFileReadAgainCountOnce) {
  if (platform::pathStyle() != PathStyle::posix) GTEST_SKIP() << "Windows does not say what memory holds";
  std::vector<std::string> words;
  std::uint64_t total = 0;
  for (std::size_t size : {100000u, 250000u, 70000u}) {
    words.push_back(dir_.write(std::to_string(size), std::string(size, 'r')));
    total += size;
  }
  // Asked first, memory cannot tell; asked after a full first read, the
  // rest is not there.
  std::atomic<int> asked{0};
  inMemory_ = [&](const platform::File&) {
    return asked++ % 2 == 0 ? std::optional<platform::Held>() : std::optional(platform::Held::none);
  };
  storageOf_ = [](const platform::File&, std::string_view) -> std::optional<platform::Storage> {
    return platform::Storage{1, platform::Storage::Label::seeks};
  };
  std::vector<std::string_view> views(words.begin(), words.end());
  Claims claims = claimsOf(views, true);
  RunState state;
  FakeDestination written;
  EXPECT_TRUE(workInto(claims, written, state));
  EXPECT_EQ(written.lineCount(), words.size());
  EXPECT_EQ(state.counts().bytes, total);
}

// A read that fails part way is that file's line, and the others go on.
TEST_P(FilesTest, ReadFailureIsTheFilesLine) {
  if (platform::pathStyle() != PathStyle::posix) GTEST_SKIP() << "needs /proc/self/mem";
  std::vector<std::string> words;
  std::vector<std::string> expected{"read /proc/self/mem: Input/output error"};
  for (int i = 0; i < 12; ++i) {
    words.push_back(dir_.write(std::to_string(i), std::to_string(i)));
    expected.push_back(lineFor(words.back()));
  }
  words.insert(words.begin() + 5, "/proc/self/mem");  // opens, but reading at 0 fails
  std::sort(expected.begin(), expected.end());
  FakeDestination written;
  EXPECT_TRUE(run(words, true, written));
  EXPECT_EQ(written.sortedLines(), expected);
}

// Once the run stops (a failed write, an interrupt), the worker
// stops: with more files than it ever holds, some are never claimed.
TEST_P(FilesTest, StopsOnceTheRunStops) {
  std::vector<std::string> words;
  for (int i = 0; i < 200; ++i) words.push_back(dir_.write(std::to_string(i), "x"));
  FakeDestination written;
  std::size_t claimed = 0;
  EXPECT_FALSE(run(words, true, written, true, &claimed));
  EXPECT_LT(claimed, words.size());
  EXPECT_EQ(written.lineCount(), 0u);
}

// Once a write fails the worker stops reading the file it has within a
// chunk, rather than to its end: here a FIFO whose writer sends a chunk
// after the failure and then keeps it open (for ten seconds at most, so that
// a worker reading on fails the test instead of hanging it).
TEST_P(FilesTest, StopsReadingOnceAWriteFails) {
  const std::string fifo = dir_.file("fifo");
  if (!os::Fifo::makeUnopened(fifo)) GTEST_SKIP() << "no FIFOs here";
  // Files before it, so that lines wait (and their write fails) while the
  // FIFO is read, whichever way requests are carried out.
  std::vector<std::string> words;
  for (int i = 0; i < 9; ++i) words.push_back(dir_.write(std::to_string(i), "a"));
  words.push_back(fifo);
  std::vector<std::string_view> views(words.begin(), words.end());
  Claims claims = claimsOf(views, true);
  FakeDestination written;
  written.failFrom(1);
  RunState state;
  auto started = LineWriter::start(written.writer(), state);
  ASSERT_TRUE(started.ok());
  LineWriter* const writer = started->get();
  std::atomic<bool> returned{false};
  bool stoppedInTime = false;
  std::thread feeder([&] {
    std::ofstream out(fifo, std::ios::binary);  // waits for the worker to open it
    out << std::string(1000, 'x') << std::flush;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!state.stopping() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    out << std::string(1000, 'y') << std::flush;  // the chunk after the failure
    while (!returned && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stoppedInTime = returned;
  });
  EXPECT_FALSE(work(claims, *writer, state));
  returned = true;
  feeder.join();
  writer->finish();
  EXPECT_TRUE(stoppedInTime) << "read the FIFO on after the failed write";
  ASSERT_TRUE(state.writeFailure());
  EXPECT_EQ(state.writeFailure()->text, "disk full");
}

// Lines reach the destination while their worker waits on a file that
// keeps it waiting: here a FIFO named after ten files, whose writer comes
// only once lines are out (or, if none come, after ten seconds, failing).
TEST_P(FilesTest, LinesGoOutWhileTheWorkerWaitsOnAFile) {
  std::vector<std::string> words;
  for (int i = 0; i < 10; ++i) words.push_back(dir_.write(std::to_string(i), "x"));
  const std::string fifo = dir_.file("fifo");
  if (!os::Fifo::makeUnopened(fifo)) GTEST_SKIP() << "no FIFOs here";
  words.push_back(fifo);
  FakeDestination written;
  bool sawThem = false;
  std::thread feeder([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (written.lineCount() < 3 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sawThem = written.lineCount() >= 3;
    EXPECT_TRUE(os::writeToFifo(fifo, "abc"));
  });
  EXPECT_TRUE(run(words, true, written));
  feeder.join();
  EXPECT_TRUE(sawThem) << "lines held back while waiting on the FIFO";
  EXPECT_EQ(written.lineCount(), words.size());
  const std::vector<std::string> lines = written.sortedLines();
  EXPECT_TRUE(std::binary_search(lines.begin(), lines.end(),
                                 lineOf(fifo, checksumOf(dir_.write("abc", "abc")))));
}

/// Lanes that count the steps taken with one message alone in them, and
/// that may be unable to hand a message over (as where the digest cannot
/// resume from a lane's state).
class WatchedLanes {
 public:
  WatchedLanes(const LaneKernel& kernel, bool canDetach) : lanes_(kernel), canDetach_(canDetach) {}
  std::size_t lanes() const { return lanes_.lanes(); }
  bool canDetach() const { return canDetach_ && lanes_.canDetach(); }
  void start(std::size_t lane) { lanes_.start(lane); }
  bool active(std::size_t lane) const { return lanes_.active(lane); }
  bool needsData(std::size_t lane) const { return lanes_.needsData(lane); }
  void supply(std::size_t lane, std::span<const std::byte> data) { lanes_.supply(lane, data); }
  void finishInput(std::size_t lane) { lanes_.finishInput(lane); }
  bool step() {
    std::size_t active = 0;
    for (std::size_t lane = 0; lane < lanes(); ++lane) active += lanes_.active(lane);
    loneSteps += active == 1;
    return lanes_.step();
  }
  bool done(std::size_t lane) const { return lanes_.done(lane); }
  bool withinOneBlock(std::size_t lane) const { return canDetach() && lanes_.withinOneBlock(lane); }
  Sha384::Digest collect(std::size_t lane) { return lanes_.collect(lane); }
  void detach(std::size_t lane, Sha384& hash) {
    ++detached;
    lanes_.detach(lane, hash);
  }
  void abandon(std::size_t lane) { lanes_.abandon(lane); }

  std::size_t loneSteps = 0;
  std::size_t detached = 0;  // files handed to the single-stream digest

 private:
  Sha384Lanes lanes_;
  bool canDetach_;
};

// A large file left alone once every other is done does not crawl through
// its lane, whether the engine can hand it over or not (then it starts over
// on one stream while half of it is still to read, else ends on its lane).
TEST_F(ChecksumTest, ALargeFileLeftAloneLeavesTheLanes) {
  const LaneKernel* kernel = widestLaneKernel();
  if (!kernel) GTEST_SKIP() << "no lanes on this machine";
  const std::vector<std::vector<std::size_t>> sets{{4 << 20, 10, 20, 30}, {2 << 20, 3 << 20}};
  for (bool canDetach : {true, false}) {
    for (const std::vector<std::size_t>& sizes : sets) {
      SCOPED_TRACE(testing::Message() << "detach " << canDetach << ", " << sizes.size() << " files");
      std::vector<std::string> words;
      std::vector<std::string> expected;
      for (std::size_t size : sizes) {
        std::string content(size, '\0');
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 31 / 7);
        words.push_back(dir_.write(std::to_string(size), content));
        expected.push_back(lineOf(words.back(), checksumOf(words.back())));
      }
      std::sort(expected.begin(), expected.end());
      std::vector<std::string_view> views(words.begin(), words.end());
      Claims claims = claimsOf(views, true);
      FakeDestination written;
      RunState state;
      auto writer = LineWriter::start(written.writer(), state);
      ASSERT_TRUE(writer.ok());
      const LineFormat format{Settings{}};
      const Worker worker{claims, provider_, hash_,        buffer_,
                          format, (*writer)->outbox(), state.tally()};
      WatchedLanes engine(*kernel, canDetach);
      EXPECT_TRUE(
          FilesInFlight<WatchedLanes>(worker, platform::FileBatch::oneByOne(), engine, 2).run());
      (*writer)->finish();
      EXPECT_EQ(written.sortedLines(), expected);
      // The large first set: a step or two while its last read comes in,
      // not one per chunk of the rest.
      if (sizes.size() == 4) {
        EXPECT_LT(engine.loneSteps, 8u);
      }
    }
  }
}

// While a device's thread reads files ahead for the workers, a worker left
// with a file or two keeps them on its lanes, where the words given back
// meanwhile join them, rather than hashing each alone on one stream: only
// the last ones, once the device has no word left, go on alone. Here the
// device's thread gives its words back one at a time, each once the worker
// has claimed the one before.
TEST_F(ChecksumTest, FilesReadAheadOneAtATimeShareTheLanes) {
  const LaneKernel* kernel = widestLaneKernel();
  if (!kernel) GTEST_SKIP() << "no lanes on this machine";
  std::vector<std::string> words;
  std::vector<std::string> expected;
  for (int i = 0; i < 8; ++i) {
    words.push_back(dir_.write(std::to_string(i), std::string(1 << 20, static_cast<char>(i))));
    expected.push_back(lineOf(words.back(), checksumOf(words.back())));
  }
  std::sort(expected.begin(), expected.end());
  std::vector<std::string_view> views(words.begin(), words.end());
  Claims claims = claimsOf(views, true);
  std::atomic<std::size_t> givenBack = 0;
  SeekingDevices devices(
      [](const platform::File&, std::string_view) {
        return std::optional<platform::Storage>({1, platform::Storage::Label::seeks});
      },
      [](const platform::File&) { return std::optional(platform::Held::none); }, claims,
      [&](SeekingDevices& d, std::uint64_t device) {
        // Its files came faster than it hashed them, each a seek away: it
        // reads them ahead for the workers.
        const auto ms = [](int n) { return std::chrono::milliseconds(n); };
        (void)d.readAlone(device, {1, 16 << 20, ms(10), ms(30), 1, ms(8)});
        while (const std::optional<Claims::Opened> word = d.next(device, nullptr, nullptr)) {
          for (int i = 0; i < 10000 && !claims.exhausted(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          EXPECT_TRUE(d.readsAhead(device, *word, 1 << 20));
          ++givenBack;
        }
      });
  FakeDestination written;
  RunState state;
  auto writer = LineWriter::start(written.writer(), state);
  ASSERT_TRUE(writer.ok());
  const LineFormat format{Settings{}};
  const Worker worker{claims, provider_,           hash_,         buffer_,
                      format, (*writer)->outbox(), state.tally(), &devices};
  WatchedLanes engine(*kernel, true);
  devices.workerStarts();
  while (FilesInFlight<WatchedLanes>(worker, platform::FileBatch::oneByOne(), engine, 2).run())
    if (!devices.moreWords()) break;
  devices.finish();
  (*writer)->finish();
  EXPECT_EQ(written.sortedLines(), expected);
  EXPECT_EQ(givenBack, words.size());
  EXPECT_LE(engine.detached, 2u);
}

// Words a device gives back once every word is claimed are hashed by the
// pool's workers, which wait for them rather than end: here each of the
// pool's four workers routes a word to the device before any routes
// another, the device's thread is held on a FIFO, its first word, until
// every word is routed, and its reads then show files that come quickly.
// Few open files make the workers take one word at a time, so that the one
// with the FIFO routes it first.
TEST_F(ChecksumTest, WordsGivenBackOnceAllAreClaimedGoToThePoolsWorkers) {
  const std::string fifoPath = dir_.file("fifo");
  std::optional<os::Fifo> fifo = os::Fifo::make(fifoPath);
  if (!fifo) GTEST_SKIP() << "no FIFOs here";
  std::vector<std::string> words{fifoPath};
  std::vector<std::string> expected;
  Sha384 fromFifo(provider_);
  fromFifo.update(bytesOf("x"));
  expected.push_back(lineOf(fifoPath, fromFifo.finish()));
  for (int i = 0; i < 300; ++i) {
    words.push_back(dir_.write(std::to_string(i), std::string(16384, static_cast<char>(i))));
    expected.push_back(lineOf(words.back(), checksumOf(words.back())));
  }
  std::sort(expected.begin(), expected.end());
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t looks = 0;  // once for each word routed, then by a thread for each given back
  std::set<long> routers;                // the threads that routed words: the pool's workers
  std::set<std::thread::id> afterwards;  // the threads that took words given back
  // Holds the calling thread, the first time it joins `set`, until `count`
  // threads have joined it (ten seconds at most), so that no thread takes
  // every word before the others start.
  const auto meet = [&](std::unique_lock<std::mutex>& lock, auto& set, auto thread,
                        std::size_t count) {
    if (!set.insert(thread).second) return;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return set.size() >= count; });
  };
  // The FIFO is the device's first word: other words wait to be routed
  // until the worker that routes it has gone on to its next file.
  long fifoRouter = 0;
  bool fifoQueued = false;
  const auto fifoDone = [&] {
    if (fifoRouter == os::threadNumber()) fifoQueued = true;
    changed.notify_all();
  };
  const SeekingDevices::InMemory inMemory = [&](const platform::File&) {
    std::unique_lock lock(mutex);
    meet(lock, routers, os::threadNumber(), 4);
    fifoDone();
    return std::optional(platform::Held::none);
  };
  const SeekingDevices::StorageOf storageOf = [&](const platform::File& file, std::string_view) {
    std::unique_lock lock(mutex);
    if (file.size()) {
      fifoDone();
      changed.wait(lock, [&] { return fifoQueued; });
    } else if (!fifoRouter) {
      fifoRouter = os::threadNumber();
    }
    if (++looks > words.size()) meet(lock, afterwards, std::this_thread::get_id(), 3);
    changed.notify_all();
    return std::optional<platform::Storage>({1, platform::Storage::Label::seeks});
  };
  std::thread feeder([&] {
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return looks >= words.size(); });
    }
    EXPECT_TRUE(fifo->write("x"));
    for (int i = 0; i < 10000 && !fifo->drained(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    fifo.reset();
  });
  std::vector<std::string_view> views(words.begin(), words.end());
  Claims claims = claimsOf(views, true);
  FakeDestination written;
  RunState state;
  auto writer = LineWriter::start(written.writer(), state);
  ASSERT_TRUE(writer.ok());
  const LineFormat format{Settings{}};
  {
    const os::OpenFileLimit few(64);
    EXPECT_FALSE(checksumPool({claims, provider_, format, **writer, state}, 4, storageOf, inMemory));
  }
  feeder.join();
  (*writer)->finish();
  EXPECT_EQ(written.sortedLines(), expected);
  EXPECT_GE(afterwards.size(), 3u) << "the words given back went to " << afterwards.size()
                                    << " of the pool's 4 workers";
}

// Every kernel of the build on both kinds of I/O, the single-stream digest
// in flight, and one at a time (files in flight one by one without lanes is
// never chosen).
std::vector<WorkerPlan> everyPlan() {
  std::vector<WorkerPlan> plans;
  for (const LaneKernel* kernel : laneKernels()) {
    plans.push_back({true, true, kernel});
    plans.push_back({true, false, kernel});
  }
  plans.push_back({true, true, nullptr});
  plans.push_back({false, true, nullptr});
  return plans;
}

INSTANTIATE_TEST_SUITE_P(Plans, FilesTest, ::testing::ValuesIn(everyPlan()),
                         [](const auto& param) {
                           const WorkerPlan& m = param.param;
                           if (!m.inFlight) return std::string("oneAtATime");
                           return (m.lanes ? std::string(m.lanes->name) : std::string("single")) +
                                  (m.batched ? "_os" : "_oneByOne");
                         });

// The plan: files in flight only with files enough for every worker, room
// to hold eight each open (whatever the kernel's width), and lanes or the
// OS's batches to gain from; a
// machine without lanes (no kernel) in flight only on the OS's batches.
TEST(ChoosePlan, InFlightWhereFilesRoomAndGainAllowIt) {
  const LaneKernel four{"four", 4, nullptr, nullptr};
  const LaneKernel eight{"eight", 8, nullptr, nullptr};
  const struct {
    std::size_t files, workers, openFiles;
    bool osBatches;
    const LaneKernel* lanes;
    bool inFlight;
  } rows[] = {
      {2, 2, 1024, true, &eight, false},    {4, 2, 1024, true, &eight, false},
      {5, 2, 1024, true, &eight, true},     {5000, 2, 47, true, &eight, false},
      {5000, 2, 48, true, &eight, true},    {5000, 1, 1024, true, &eight, true},
      {5000, 2, 1024, false, &eight, true}, {5000, 2, 47, false, &four, false},
      {5000, 2, 48, false, &four, true},    {5000, 2, 1024, true, nullptr, true},
      {5000, 2, 47, true, nullptr, false},  {5000, 2, 1024, false, nullptr, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.files << " files, " << row.workers << " workers, "
                                    << row.openFiles << " open, batches " << row.osBatches
                                    << ", lanes " << (row.lanes ? row.lanes->name : "none"));
    const WorkerPlan m =
        choosePlan(row.files, row.workers, row.openFiles, row.osBatches, row.lanes);
    EXPECT_EQ(m.inFlight, row.inFlight);
    EXPECT_EQ(m.lanes, row.lanes);
    EXPECT_EQ(m.batched, row.osBatches);
    // A worker that asked for batches and got none runs what the chooser
    // picks without them, never files in flight one by one on single streams.
    if (row.osBatches) {
      const WorkerPlan settled = withoutBatches(m);
      const WorkerPlan chosen = choosePlan(row.files, row.workers, row.openFiles, false, row.lanes);
      EXPECT_EQ(settled.inFlight, chosen.inFlight);
      EXPECT_EQ(settled.lanes, chosen.lanes);
      EXPECT_FALSE(settled.batched);
    }
  }
}

}  // namespace

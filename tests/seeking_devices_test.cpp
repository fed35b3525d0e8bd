// Files on serial devices: one at a time per device in the order of their
// words, devices side by side from the start, workers held back per device,
// threads bounded, the run's stop, and a device going parallel on what its
// reads show. A FIFO that the test feeds stands for a file whose read takes
// long, so that every assertion waits on an event, not on a clock.

#include "run/seeking_devices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/hex.h"
#include "fake_destination.h"
#include "hashing/digest.h"
#include "os_helpers.h"
#include "run/file_checksum.h"
#include "run/line_format.h"
#include "run/line_writer.h"
#include "run/pool_internal.h"
#include "run/run.h"
#include "temp_dir.h"

namespace {

using Label = platform::Storage::Label;

/// A fake of the devices' storage: the file routed next is on `current`.
struct FakeStorage {
  std::uint64_t current = 0;
  Label label = Label::seeks;
  SeekingDevices::StorageOf storageOf() {
    return [this](const platform::File&, std::string_view) -> std::optional<platform::Storage> {
      return platform::Storage{current, label};
    };
  }
};

class SeekingDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fifo_ = os::Fifo::make(dir_.file("fifo"));
    if (!fifo_) GTEST_SKIP() << "no FIFOs here";
    auto provider = Sha384Provider::load();
    ASSERT_TRUE(provider.ok());
    provider_ = std::make_unique<Sha384Provider>(std::move(provider).value());
    auto writer = LineWriter::start(written_.writer(), state_);
    ASSERT_TRUE(writer.ok());
    writer_ = std::move(writer).value();
  }

  /// Devices over `words`, their threads hashing as the pool's do.
  std::unique_ptr<SeekingDevices> devicesOver(
      const std::vector<std::string>& words, std::size_t ahead = SeekingDevices::kAhead,
      std::chrono::milliseconds awaitEarlier = SeekingDevices::kAwaitEarlier,
      std::size_t threads = SeekingDevices::kThreads) {
    views_.assign(words.begin(), words.end());
    claims_ = std::make_unique<Claims>(views_, settings_, true);
    return std::make_unique<SeekingDevices>(
        storage_.storageOf(), [this](const platform::File&) { return std::optional(held_.load()); },
        *claims_,
        [this](SeekingDevices& devices, std::uint64_t device) {
          hashOnDevice({*claims_, *provider_, format_, *writer_, state_}, WorkerPlan{}, devices,
                       device);
        },
        threads, ahead, awaitEarlier);
  }
  /// Routes the `index`-th word to `device`, as a worker does with a file
  /// not in memory; whether a device's thread took it.
  bool route(SeekingDevices& devices, std::uint64_t device, std::size_t index) {
    auto file = platform::File::openRead(std::string(claims_->word(index)));
    EXPECT_TRUE(file.ok()) << claims_->word(index);
    storage_.current = device;
    return devices.route(index, *file).queued;
  }
  /// The line of a file holding `content` at `path`.
  std::string lineOf(const std::string& path, const std::string& content) {
    Sha384 hash(*provider_);
    hash.update(std::as_bytes(std::span(content.data(), content.size())));
    return toHex(hash.finish()) + " - " + path;
  }
  /// Ends the FIFO's stream after `content` (not empty), once its reader,
  /// a device's thread that opens it by its name, has taken that.
  void endFifo(const std::string& content) {
    EXPECT_TRUE(fifo_->write(content));
    for (int i = 0; i < 10000 && !fifo_->drained(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    fifo_.reset();
  }

  TempDir dir_;
  std::optional<os::Fifo> fifo_;
  std::unique_ptr<Sha384Provider> provider_;
  const Settings settings_;
  std::vector<std::string_view> views_;
  std::unique_ptr<Claims> claims_;
  FakeStorage storage_;
  std::atomic<platform::Held> held_{platform::Held::none};  // what memory is said to hold of every file
  const LineFormat format_{Settings{}};
  RunState state_;
  FakeDestination written_;
  std::unique_ptr<LineWriter> writer_;
};

// Device 1's thread is held on the FIFO while its other words arrive out of
// order and device 2 hashes its own: device 2's line comes out meanwhile, and
// device 1's files follow the FIFO in the order of their words.
TEST_F(SeekingDevicesTest, OneFileAtATimePerDeviceInTheWordsOrderDevicesSideBySide) {
  const std::string fifo = dir_.file("fifo");
  const std::vector<std::string> words{fifo, dir_.write("a1", "a1"), dir_.write("a2", "a2"),
                                       dir_.write("a3", "a3"), dir_.write("b", "b")};
  auto devices = devicesOver(words);
  EXPECT_TRUE(route(*devices, 1, 0));
  EXPECT_TRUE(route(*devices, 1, 3));
  EXPECT_TRUE(route(*devices, 1, 1));
  EXPECT_TRUE(route(*devices, 1, 2));
  EXPECT_TRUE(route(*devices, 2, 4));
  written_.awaitWrites(1);  // device 2's line, while device 1 waits on the FIFO
  EXPECT_EQ(written_.lines(), std::vector<std::string>{lineOf(words[4], "b")});
  endFifo("fed");
  devices->finish();
  writer_->finish();
  EXPECT_EQ(written_.lines(),
            (std::vector<std::string>{lineOf(words[4], "b"), lineOf(fifo, "fed"),
                                      lineOf(words[1], "a1"), lineOf(words[2], "a2"),
                                      lineOf(words[3], "a3")}));
}

// Every word a device's thread takes has its line, though its file changed
// while it waited: the same file is read; one deleted, one that another file
// was renamed over, and one a FIFO with no writer took the place of have
// the line of a file that cannot be opened, and the FIFO holds nothing up.
TEST_F(SeekingDevicesTest, WordsWhoseFilesChangedWhileTheyWaitedTakeTheOpenLine) {
  const std::string fifo = dir_.file("fifo");
  const std::vector<std::string> words{fifo, dir_.write("gone", "gone"),
                                       dir_.write("replaced", "old"), dir_.write("swapped", "file"),
                                       dir_.write("kept", "kept")};
  auto devices = devicesOver(words);
  for (std::size_t i = 0; i < words.size(); ++i) EXPECT_TRUE(route(*devices, 1, i));
  // Its thread is held on the FIFO meanwhile.
  std::filesystem::remove(words[1]);
  std::filesystem::rename(dir_.write("other", "new"), words[2]);
  std::filesystem::remove(words[3]);
  ASSERT_TRUE(os::Fifo::makeUnopened(words[3]));
  endFifo("fed");
  devices->finish();
  writer_->finish();
  EXPECT_EQ(written_.lines(),
            (std::vector<std::string>{lineOf(fifo, "fed"), "Unable to open file " + words[1],
                                      "Unable to open file " + words[2],
                                      "Unable to open file " + words[3],
                                      lineOf(words[4], "kept")}));
}

// A word claimed before the device's next word and not yet routed may still
// come to the device: it waits for it (here as long as it takes), and for
// nothing once that word is settled elsewhere.
TEST_F(SeekingDevicesTest, WaitsForAnEarlierWordOnItsWay) {
  const std::string fifo = dir_.file("fifo");
  const std::vector<std::string> words{fifo, "elsewhere", dir_.write("a", "a"),
                                       dir_.write("b", "b"), dir_.write("c", "c")};
  auto devices = devicesOver(words, SeekingDevices::kAhead, std::chrono::hours(1));
  ASSERT_EQ(devices->claim()->index, 0u);
  EXPECT_TRUE(route(*devices, 1, 0));  // the device's thread starts: claims are noted from here
  for (std::size_t i = 1; i <= 4; ++i) ASSERT_EQ(devices->claim()->index, i);
  EXPECT_TRUE(route(*devices, 1, 4));
  devices->settled(1);  // a file in memory, say
  EXPECT_TRUE(route(*devices, 1, 3));
  endFifo("fed");
  written_.awaitWrites(1);  // the FIFO's line: the device now waits for word 2
  EXPECT_TRUE(route(*devices, 1, 2));
  devices->finish();
  writer_->finish();
  EXPECT_EQ(written_.lines(),
            (std::vector<std::string>{lineOf(fifo, "fed"), lineOf(words[2], "a"),
                                      lineOf(words[3], "b"), lineOf(words[4], "c")}));
}

// A word a worker keeps, its file in memory, is settled as soon as that is
// known, not once its line is out: the device's next word, after it, is not
// held back for it (here it would be for an hour).
TEST_F(SeekingDevicesTest, AWordKeptByAWorkerHoldsNoDeviceBack) {
  const std::string fifo = dir_.file("fifo");
  const std::vector<std::string> words{fifo, dir_.write("kept", "kept"), dir_.write("b", "b")};
  auto devices = devicesOver(words, SeekingDevices::kAhead, std::chrono::hours(1));
  ASSERT_EQ(devices->claim()->index, 0u);
  EXPECT_TRUE(route(*devices, 1, 0));  // the device's thread starts: claims are noted from here
  const std::optional<Claims::Claim> kept = devices->claim();
  ASSERT_EQ(kept->index, 1u);
  ASSERT_EQ(devices->claim()->index, 2u);
  Sha384 hash(*provider_);
  std::vector<std::byte> buffer(kBufferSize);
  RunState::Tally& tally = state_.tally();
  const Worker worker{*claims_, *provider_, hash, buffer, format_, writer_->outbox(),
                      tally, devices.get()};
  auto file = platform::File::openRead(words[1]);
  ASSERT_TRUE(file.ok());
  held_ = platform::Held::all;
  Medium* medium = nullptr;
  EXPECT_FALSE(worker.handOver(*kept, *file, medium));  // in memory: read by the worker
  held_ = platform::Held::none;
  EXPECT_TRUE(route(*devices, 1, 2));
  endFifo("fed");
  written_.awaitLines(2);  // the FIFO's line and b's, while the worker still holds its word
  devices->settled(1);     // lets the device go on whatever happened
  devices->finish();
  writer_->finish();
  EXPECT_EQ(written_.lines(),
            (std::vector<std::string>{lineOf(fifo, "fed"), lineOf(words[2], "b")}));
}

// Files read alone whose data memory held (here all of it, as files read
// before or a run interrupted leave some) show nothing of the device: they
// come quickly, but only files memory held none of turn the device parallel.
TEST_F(SeekingDevicesTest, FilesMemoryHeldShowNothingOfTheDevice) {
  std::size_t lines = 0;  // written before each case
  for (const platform::Held held : {platform::Held::some, platform::Held::none}) {
    SCOPED_TRACE(held == platform::Held::some ? "held in part" : "held none");
    std::vector<std::string> words;
    const std::size_t judged = Medium::kFilesToJudge;
    for (std::size_t i = 0; i <= judged; ++i)
      words.push_back(dir_.write(std::to_string(static_cast<int>(held)) + "-" + std::to_string(i), "x"));
    auto devices = devicesOver(words);
    while (claims_->claim()) {  // as workers would, before they route them
    }
    held_ = held;
    for (std::size_t i = 0; i < judged; ++i) EXPECT_TRUE(route(*devices, 1, i));
    written_.awaitLines(lines + judged);
    // Eight quick files: parallel, unless memory held them.
    const bool queued = route(*devices, 1, judged);
    EXPECT_EQ(queued, held == platform::Held::some);
    devices->finish();
    lines += judged + (queued ? 1 : 0);  // else the caller reads it
    written_.awaitLines(lines);
    EXPECT_EQ(written_.lines().size(), lines);
  }
}

// With `ahead` words waiting on a device, a worker routing one more to it
// waits until the device takes one, while words for another device go on;
// every file still gets its line.
TEST_F(SeekingDevicesTest, HoldsWorkersBackPerDevice) {
  std::vector<std::string> words{dir_.file("fifo")};
  for (int i = 1; i <= 5; ++i) words.push_back(dir_.write(std::to_string(i), "x"));
  auto devices = devicesOver(words, 3);
  EXPECT_TRUE(route(*devices, 1, 0));  // its thread is held on the FIFO
  for (std::size_t i = 1; i <= 3; ++i) EXPECT_TRUE(route(*devices, 1, i));
  std::mutex mutex;
  std::condition_variable routed;
  bool done = false;
  std::thread worker([&] {
    auto file = platform::File::openRead(words[4]);
    ASSERT_TRUE(file.ok());
    EXPECT_TRUE(devices->route(4, *file).queued);  // storage_.current is 1
    std::lock_guard lock(mutex);
    done = true;
    routed.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    EXPECT_FALSE(routed.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; }))
        << "routed to a full device";
  }
  endFifo("x");
  worker.join();  // returns once the device has taken a word
  devices->finish();
  writer_->finish();
  EXPECT_EQ(written_.lineCount(), 5u);
}

// Once the run stops, the device stops within a chunk of its file, writes
// nothing more, lets held workers go and drops words routed later.
TEST_F(SeekingDevicesTest, StopsWithTheRun) {
  std::vector<std::string> words{dir_.file("fifo")};
  for (int i = 1; i <= 4; ++i) words.push_back(dir_.write(std::to_string(i), "x"));
  auto devices = devicesOver(words, 2);
  EXPECT_TRUE(route(*devices, 1, 0));
  EXPECT_TRUE(route(*devices, 1, 1));
  EXPECT_TRUE(route(*devices, 1, 2));
  std::thread worker([&] {
    auto file = platform::File::openRead(words[3]);
    ASSERT_TRUE(file.ok());
    EXPECT_TRUE(devices->route(3, *file).queued);  // waits for room, then dropped
  });
  state_.interrupt();  // as the run does on an interrupt
  writer_->interrupt();
  EXPECT_TRUE(fifo_->write("a chunk"));  // read after the stop: the device stops there
  worker.join();
  EXPECT_TRUE(route(*devices, 1, 4));  // dropped
  devices->finish();
  EXPECT_EQ(written_.lineCount(), 0u);
}

// A device that says it has no head keeps its files with the caller, as
// does any device beyond the bound on threads; both report to a schedule.
TEST_F(SeekingDevicesTest, SolidDevicesAndDevicesBeyondTheThreadsStayWithTheCaller) {
  const std::vector<std::string> words{dir_.file("fifo"), dir_.write("a", "a"),
                                       dir_.write("b", "b")};
  auto devices = devicesOver(words, SeekingDevices::kAhead, SeekingDevices::kAwaitEarlier, 1);
  EXPECT_TRUE(route(*devices, 1, 0));   // the one thread
  EXPECT_FALSE(route(*devices, 2, 1));  // no thread left for device 2
  storage_.label = Label::solid;
  storage_.current = 3;
  auto file = platform::File::openRead(words[2]);
  ASSERT_TRUE(file.ok());
  const SeekingDevices::Route route = devices->route(2, *file);
  EXPECT_FALSE(route.queued);
  ASSERT_NE(route.medium, nullptr);
  EXPECT_FALSE(route.medium->serial());
  endFifo("x");
  devices->finish();
}

// The queues alone, under device threads that only note the words they are
// given: they come lowest word first, whatever order they were routed in;
// a second device's thread starts at its first word, however many wait on
// the first; a device whose files come quickly goes parallel, giving the
// words that wait back to the claims in order: its files are read where
// they are claimed, memory unasked, their reads timed for it; and where
// those show a seek each, it turns serial again and its thread takes the
// next word.
TEST(SeekingDevicesQueues, LowestFirstEveryDeviceAtOnceAndParallelOnEvidence) {
  TempDir dir;
  const Settings settings;
  std::vector<std::string> paths;
  for (int i = 0; i < 20; ++i) paths.push_back(dir.write(std::to_string(i), "x"));
  const std::vector<std::string_view> views(paths.begin(), paths.end());
  Claims claims(views, settings, true);
  while (claims.claim()) {
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool routed = false, open = false, released = false;
  std::map<std::uint64_t, std::vector<std::size_t>> given;
  std::uint64_t current = 0;
  int asked = 0;
  SeekingDevices devices(
      [&](const platform::File&, std::string_view) {
        ++asked;
        return std::optional<platform::Storage>({current, Label::seeks});
      },
      [](const platform::File&) { return std::optional(platform::Held::none); }, claims,
      [&](SeekingDevices& queues, std::uint64_t device) {
        {
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return routed; });
        }
        while (auto index = queues.next(device)) {
          std::unique_lock lock(mutex);
          given[device].push_back(index->index);
          changed.notify_all();
          changed.wait(lock, [&] { return open; });
          lock.unlock();
          // Each file read alone in a microsecond: quicker than any head.
          if (device == 7 && !released &&
              queues.readAlone(device, {1, 1, std::chrono::microseconds(1), std::chrono::microseconds(2)})) {
            lock.lock();
            released = true;
            changed.notify_all();
          }
        }
      });
  const auto routeOf = [&](std::uint64_t device, std::size_t index) {
    auto file = platform::File::openRead(paths[index]);
    EXPECT_TRUE(file.ok());
    current = device;
    return devices.route(index, *file);
  };
  const auto route = [&](std::uint64_t device, std::size_t index) {
    return routeOf(device, index).queued;
  };
  const auto readsHere = [&](std::uint64_t device) {
    auto file = platform::File::openRead(paths[0]);
    EXPECT_TRUE(file.ok());
    current = device;
    return devices.readsHere(0, *file);
  };
  EXPECT_FALSE(readsHere(7));
  EXPECT_EQ(asked, 0) << "a device asked for while none went parallel";
  for (std::size_t index : {2u, 0u, 1u}) EXPECT_TRUE(route(7, index));
  for (std::size_t index = 3; index < 18; ++index) EXPECT_TRUE(route(7, index));
  EXPECT_TRUE(route(8, 18));
  {
    std::lock_guard lock(mutex);
    routed = true;
    changed.notify_all();
  }
  {
    // Both devices' threads have their first word while device 7 has 17 waiting.
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return given[7].size() == 1 && given[8].size() == 1; });
    EXPECT_EQ(given[8], std::vector<std::size_t>{18});
    open = true;
    changed.notify_all();
  }
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return released; });
  }
  const SeekingDevices::Route here = routeOf(7, 19);
  EXPECT_FALSE(here.queued);
  ASSERT_NE(here.medium, nullptr) << "reads side by side not timed";
  EXPECT_TRUE(readsHere(7));   // memory need not be asked of its files
  EXPECT_FALSE(readsHere(8));  // still one at a time
  // Device 7 judged after its eighth file (words 0 to 7, lowest first) and
  // gave the other ten back.
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(given[7], (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  }
  // Side by side, each read costs a seek: one at a time again.
  auto t = Medium::Clock::now();
  bool serial = false;
  for (std::size_t i = 0; i < Medium::kReadsToJudge; ++i, t += std::chrono::milliseconds(8))
    serial = here.medium->readSide({t, t + std::chrono::milliseconds(8), 4096, false});
  EXPECT_TRUE(serial);
  EXPECT_FALSE(readsHere(7));
  EXPECT_TRUE(route(7, 19));
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return given[7].size() == 9; });
    EXPECT_EQ(given[7].back(), 19u);
  }
  devices.finish();
  std::vector<std::size_t> back;
  while (auto claim = claims.claim()) back.push_back(claim->index);
  EXPECT_EQ(back, (std::vector<std::size_t>{8, 9, 10, 11, 12, 13, 14, 15, 16, 17}));
}

}  // namespace

namespace {

/// `count` one-byte files, the first `claimed` of them claimed and routed
/// to one device that says it has a head and holds none in memory; its
/// thread runs `thread` (by default nothing: the test's thread plays it).
class PlayedDisk {
 public:
  explicit PlayedDisk(std::size_t count, std::size_t claimed = 0,
                      SeekingDevices::DeviceThread thread = [](SeekingDevices&, std::uint64_t) {})
      : paths_(oneByteFiles(dir_, count)),
        views_(paths_.begin(), paths_.end()),
        claims(views_, settings_, true),
        devices(
            [](const platform::File&, std::string_view) {
              return std::optional<platform::Storage>({1, Label::seeks});
            },
            [](const platform::File&) { return std::optional(platform::Held::none); }, claims,
            std::move(thread)) {
    for (std::size_t i = 0; i < claimed; ++i) {
      EXPECT_TRUE(claims.claim());
      EXPECT_TRUE(route(i).queued) << i;
    }
  }
  /// Routes the `index`-th word's file, open, as a worker does.
  SeekingDevices::Route route(std::size_t index) {
    auto file = platform::File::openRead(paths_[index]);
    EXPECT_TRUE(file.ok());
    return file.ok() ? devices.route(index, *file) : SeekingDevices::Route{};
  }
  std::size_t size() const { return paths_.size(); }

 private:
  static std::vector<std::string> oneByteFiles(TempDir& dir, std::size_t count) {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < count; ++i) paths.push_back(dir.write(std::to_string(i), "x"));
    return paths;
  }
  TempDir dir_;
  const Settings settings_;
  const std::vector<std::string> paths_;
  const std::vector<std::string_view> views_;

 public:
  Claims claims;
  SeekingDevices devices;
};

/// A PlayedDisk with every word claimed, whose thread waits until
/// routeAll() has queued every word, then runs `body` as the device's thread.
class OneDisk : public PlayedDisk {
 public:
  using Body = std::function<void(SeekingDevices&, std::uint64_t)>;
  OneDisk(std::size_t count, Body body)
      : PlayedDisk(count, 0, [this, body = std::move(body)](SeekingDevices& queues, std::uint64_t device) {
          {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return routed_; });
          }
          body(queues, device);
        }) {
    while (claims.claim()) {
    }
  }
  /// As a worker that has started: routes every word to the device, each
  /// queued, then lets its thread go.
  void routeAll() {
    devices.workerStarts();
    for (std::size_t i = 0; i < size(); ++i) EXPECT_TRUE(route(i).queued) << i;
    std::lock_guard lock(mutex_);
    routed_ = true;
    changed_.notify_all();
  }
  /// The words given back, in the order a worker waiting for them claims them.
  std::vector<std::size_t> givenBack() {
    EXPECT_TRUE(devices.moreWords());
    std::vector<std::size_t> back;
    while (auto claim = claims.claim()) back.push_back(claim->index);
    return back;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool routed_ = false;
};

// A worker with nothing left to claim waits for the words a device gives
// back, and returns for good once no device holds or queues a word.
TEST(SeekingDevicesWorkers, WaitForWordsGivenBackUntilNoneCanCome) {
  OneDisk disk(Medium::kFilesToJudge + 2, [](SeekingDevices& queues, std::uint64_t device) {
    // Each file read alone in a microsecond: the device goes parallel
    // after kFilesToJudge of them.
    while (queues.next(device))
      (void)queues.readAlone(device, {1, 1, std::chrono::microseconds(1), std::chrono::microseconds(2)});
  });
  disk.routeAll();
  EXPECT_EQ(disk.givenBack(),
            (std::vector<std::size_t>{Medium::kFilesToJudge, Medium::kFilesToJudge + 1}));
  EXPECT_FALSE(disk.devices.moreWords());
  disk.devices.finish();
}

// A device that goes parallel while its thread reads a file most of which
// is still to read gives that file back first, with its waiting words at
// once: the workers share them all, and none claims the file on its own
// after the rest, to hash it alone.
TEST(SeekingDevicesWorkers, AFileStartingOverGoesBackWithTheWordsWaiting) {
  OneDisk disk(4, [](SeekingDevices& queues, std::uint64_t device) {
    // The first 4 MiB of a large file, from a device that reached it at
    // once and brought it faster than it was hashed.
    const auto word = queues.next(device);
    ASSERT_TRUE(word);
    const auto us = [](int n) { return std::chrono::microseconds(n); };
    EXPECT_TRUE(
        queues.readAlone(device, {0, Medium::kBytesToJudge, us(100), us(4000), 1, us(50)}, &*word));
    EXPECT_FALSE(queues.next(device));  // the run ends with its words read elsewhere
  });
  disk.routeAll();
  EXPECT_EQ(disk.givenBack(), (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_FALSE(disk.devices.moreWords());
  disk.devices.finish();
}

// The file a device's thread reads starts over with the others where the
// device reads side by side by the time the thread tells of its reads,
// turned so by them or before (a trial passed while the thread read a large
// file): it goes back either way, or it had no line.
TEST(SeekingDevicesWorkers, AFileStartingOverGoesBackWhereItsDeviceWentParallelBefore) {
  TempDir dir;
  const Settings settings;
  const std::string path = dir.write("big", "x");
  const std::vector<std::string_view> views{path};
  Claims claims(views, settings, true);
  while (claims.claim()) {
  }
  SeekingDevices devices(
      [](const platform::File&, std::string_view) {
        return std::optional<platform::Storage>({1, Label::solid});
      },
      [](const platform::File&) { return std::optional(platform::Held::none); }, claims,
      [](SeekingDevices&, std::uint64_t) {});
  auto file = platform::File::openRead(path);
  ASSERT_TRUE(file.ok());
  ASSERT_FALSE(devices.route(0, *file).queued);  // the device reads side by side
  const std::optional<platform::FileId> id = file->id();
  ASSERT_TRUE(id);
  const Claims::Opened word{0, *id};
  const auto us = [](int n) { return std::chrono::microseconds(n); };
  EXPECT_TRUE(devices.readAlone(1, {0, 1 << 20, us(100), us(1000), 1, us(50)}, &word));
  const std::optional<Claims::Claim> back = claims.claim();
  ASSERT_TRUE(back) << "the file starting over has no line";
  EXPECT_EQ(back->index, 0u);
  EXPECT_EQ(back->opened, id);
  devices.finish();
}

// A device whose thread brought its data faster than it hashed it, with a
// seek to each file, has its thread read its next file ahead for a worker:
// the word goes back at once, and the worker who claims it reads it where
// it is, untimed, whatever memory holds. Files so read hold
// SeekingDevices::kAheadBytes at most until their lines: kept by a worker
// (settled) is not enough, ended is. Here the test's thread plays the
// device's thread and the worker.
TEST(SeekingDevicesWorkers, ItsThreadReadsAheadForTheWorkersWithinABound) {
  PlayedDisk disk(3, 3);
  SeekingDevices& devices = disk.devices;
  const std::uint64_t large = SeekingDevices::kAheadBytes / 2 + 1;
  const auto first = devices.next(1);
  ASSERT_TRUE(first);
  EXPECT_FALSE(devices.readsAhead(1, *first, 1)) << "read ahead before any read was timed";
  const auto ms = [](int n) { return std::chrono::milliseconds(n); };
  EXPECT_FALSE(devices.readAlone(1, {1, 16 << 20, ms(10), ms(30), 1, ms(8)}));
  const auto second = devices.next(1);
  ASSERT_TRUE(second);
  ASSERT_TRUE(devices.readsAhead(1, *second, large));
  const std::optional<Claims::Claim> back = disk.claims.claim();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->index, second->index);
  EXPECT_EQ(back->opened, second->id);
  const SeekingDevices::Route route = disk.route(back->index);
  EXPECT_FALSE(route.queued) << "a word read ahead went back to its device";
  EXPECT_EQ(route.medium, nullptr);
  const auto third = devices.next(1);
  ASSERT_TRUE(third);
  EXPECT_FALSE(devices.readsAhead(1, *third, large)) << "beyond the bound";
  devices.settled(back->index);
  EXPECT_FALSE(devices.readsAhead(1, *third, large)) << "a word kept by a worker is not hashed yet";
  devices.ended(back->index);
  EXPECT_TRUE(devices.readsAhead(1, *third, large));
  devices.finish();
}

// A device's thread given a loop for its trial reads its words on trial
// itself, at once: they stay with it (claimOnTrial), not given back to the
// workers, who may be busy, and the words no one has claimed yet stay
// with the workers. Their reads far slower than alone end the trial, and
// the thread goes on in order with the words that stayed.
TEST(SeekingDevicesWorkers, ItsThreadReadsItsWordsOnTrialItself) {
  PlayedDisk disk(20, 16);
  SeekingDevices& devices = disk.devices;
  // Each read a seek after the last: the second ends the trial, and the
  // third word, read after that, goes back to the device.
  std::vector<std::size_t> tried;
  Medium::Clock::time_point t;
  const auto tries = [&] {
    while (const auto claim = devices.claimOnTrial(1)) {
      if (tried.empty()) t = Medium::Clock::now();  // once the thread has started on them
      tried.push_back(claim->index);
      const SeekingDevices::Route route = disk.route(claim->index);
      if (route.medium) {
        (void)devices.readSide(*route.medium, {t, t + std::chrono::milliseconds(8), 8192, true});
        t += std::chrono::milliseconds(8);
      }
      if (!route.queued) devices.ended(claim->index);
    }
    return true;
  };
  // Small files from a cloud disk, a request's latency each: put on trial.
  const auto latency = std::chrono::microseconds(1300);
  for (std::size_t i = 0; i < Medium::kFilesToJudge; ++i) {
    const auto word = devices.next(1, {}, tries);
    ASSERT_TRUE(word);
    EXPECT_EQ(word->index, i);
    (void)devices.readAlone(1, {1, 8192, latency, latency, 1, latency});
  }
  ASSERT_TRUE(tried.empty()) << "tried before its trial";
  auto next = std::async(std::launch::async, [&] { return devices.next(1, {}, tries); });
  if (next.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    devices.giveUp();
    FAIL() << "the thread waited for its words on trial";
  }
  const auto word = next.get();
  EXPECT_EQ(tried, (std::vector<std::size_t>{8, 11, 15}));
  EXPECT_TRUE(devices.serial(1));
  ASSERT_TRUE(word);
  EXPECT_EQ(word->index, 9u);
  const auto fresh = disk.claims.claim();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->index, 16u) << "a word on trial went back to the workers";
  devices.giveUp();
  devices.finish();
}

// A device whose files each cost a request's latency, and whose queue is
// full, is tried side by side: its next words go back to the workers, the
// worker waiting for its room goes on to read them, timed, and once they
// are done with (here unread, so showing no gain) the device takes its
// words again in order. Every word is read once, by one or the other.
TEST(SeekingDevicesWorkers, ADeviceOnTrialHoldsNoWorkerBackForRoom) {
  for (const bool threadTries : {false, true}) {
    SCOPED_TRACE(threadTries ? "its thread reads its words on trial" : "the workers read them");
    TempDir dir;
    const Settings settings;
    std::vector<std::string> paths;
    for (int i = 0; i < 16; ++i) paths.push_back(dir.write(std::to_string(i), "x"));
    const std::vector<std::string_view> views(paths.begin(), paths.end());
    Claims claims(views, settings, true);
    while (claims.claim()) {
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t routed = 0;
    // Words read by the device's thread alone, by the worker, by the thread on trial.
    std::vector<std::size_t> alone, here, tried;
    std::optional<SeekingDevices> devices;
    const auto routeOf = [&](std::size_t index) {
      auto file = platform::File::openRead(paths[index]);
      EXPECT_TRUE(file.ok());
      return devices->route(index, *file);
    };
    devices.emplace(
        [](const platform::File&, std::string_view) { return std::optional<platform::Storage>({1, Label::seeks}); },
        [](const platform::File&) { return std::optional(platform::Held::none); }, claims,
        [&](SeekingDevices& queues, std::uint64_t device) {
          // Its words on trial, read unread: done with, showing no gain.
          const std::function<bool()> tries = [&] {
            while (const std::optional<Claims::Claim> claim = queues.claimOnTrial(device)) {
              if (routeOf(claim->index).queued) continue;
              {
                std::lock_guard lock(mutex);
                tried.push_back(claim->index);
              }
              queues.ended(claim->index);
            }
            return true;
          };
          // Small files from a cloud disk: a request's latency each.
          const auto latency = std::chrono::microseconds(1300);
          while (const auto word = queues.next(device, {}, threadTries ? tries : nullptr)) {
            {
              // Each file read once the worker has filled the queue behind it.
              std::unique_lock lock(mutex);
              alone.push_back(word->index);
              changed.wait(lock, [&] { return routed >= std::min(word->index + 3, paths.size()); });
            }
            (void)queues.readAlone(device, {1, 8192, latency, latency, 1, latency});
          }
        },
        SeekingDevices::kThreads, 2);
    auto worker = std::async(std::launch::async, [&] {
      devices->workerStarts();
      for (std::size_t i = 0; i < paths.size(); ++i) {
        EXPECT_TRUE(routeOf(i).queued) << i;
        std::lock_guard lock(mutex);
        ++routed;
        changed.notify_all();
      }
      while (devices->moreWords()) {
        while (const std::optional<Claims::Claim> claim = claims.claim()) {
          const SeekingDevices::Route route = routeOf(claim->index);
          if (route.queued) continue;
          EXPECT_NE(route.medium, nullptr) << "a word on trial read untimed";
          {
            std::lock_guard lock(mutex);
            here.push_back(claim->index);
          }
          devices->settled(claim->index);
        }
      }
    });
    if (worker.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      devices->giveUp();
      ADD_FAILURE() << "the worker waited for room on a device on trial";
    }
    worker.get();
    devices->finish();
    EXPECT_FALSE((threadTries ? tried : here).empty()) << "nothing tried side by side";
    std::vector<std::size_t> all = alone;
    all.insert(all.end(), here.begin(), here.end());
    all.insert(all.end(), tried.begin(), tried.end());
    std::sort(all.begin(), all.end());
    std::vector<std::size_t> each(paths.size());
    for (std::size_t i = 0; i < each.size(); ++i) each[i] = i;
    EXPECT_EQ(all, each);
  }
}

// A worker waiting for words while another is still at work goes once the
// run stops.
TEST(SeekingDevicesWorkers, AStopLetsWaitingWorkersGo) {
  const Settings settings;
  const std::vector<std::string_view> views;
  Claims claims(views, settings, true);
  SeekingDevices devices(
      [](const platform::File&, std::string_view) { return std::optional<platform::Storage>({1, Label::seeks}); },
      [](const platform::File&) { return std::optional(platform::Held::none); }, claims,
      [](SeekingDevices&, std::uint64_t) {});
  devices.workerStarts();
  devices.workerStarts();  // the other, still at work
  std::thread waiting([&] { EXPECT_FALSE(devices.moreWords()); });
  devices.giveUp();
  waiting.join();
}

// Files in memory on this machine's own storage, routed to their device as
// Windows routes every file (it cannot say what memory holds): whatever the
// device says of itself, its thread finds them quick, goes parallel and
// gives the words that wait back, which a worker then claims and reads
// without asking memory again. Each file fits the buffer, so that no read-ahead thread's start
// (late on a busy machine) counts as waiting for the device. (Windows starts
// such a device side by side: there the test has nothing to show.)
TEST(SeekingDevicesOnThisMachine, WarmFilesGoParallelWhateverTheDeviceSays) {
  TempDir dir;
  const Settings settings;
  std::vector<std::string> paths;
  for (int i = 0; i < 40; ++i) paths.push_back(dir.write(std::to_string(i), std::string(16384, 'm')));
  const std::vector<std::string_view> views(paths.begin(), paths.end());
  Claims claims(views, settings, true);
  while (claims.claim()) {
  }
  auto provider = Sha384Provider::load();
  ASSERT_TRUE(provider.ok());
  RunState state;
  FakeDestination written;
  auto writer = LineWriter::start(written.writer(), state);
  ASSERT_TRUE(writer.ok());
  const LineFormat format{Settings{}};
  std::atomic<std::size_t> memoryAsked{0}, storageAsked{0};
  std::atomic<bool> storageKnown{true};
  {
    SeekingDevices devices(
        [&](const platform::File& file, std::string_view name) {
          ++storageAsked;  // once for each word routed, and by a worker for each given back
          const std::optional<platform::Storage> storage = platform::storageOf(file, name);
          if (!storage) storageKnown = false;
          return storage;
        },
        [&](const platform::File&) {
          // Asked by the device's thread of each file it reads alone, and by
          // a worker before it reads a file.
          ++memoryAsked;
          return std::optional<platform::Held>();
        },
        claims,
        [&](SeekingDevices& d, std::uint64_t id) {
          hashOnDevice({claims, *provider, format, **writer, state}, WorkerPlan{}, d, id);
        });
    LineWriter::Outbox& outbox = (**writer).outbox();  // the test's, as a worker's
    devices.workerStarts();
    std::size_t queued = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      auto file = platform::File::openRead(paths[i]);
      ASSERT_TRUE(file.ok());
      const auto route = devices.route(i, *file);
      queued += route.queued;
      ASSERT_TRUE(storageKnown);
      if (i == 0 && !route.queued)  // a solid disk, or Windows' first guess for one that says nothing
        GTEST_SKIP() << "this machine's storage is read side by side from the start";
      if (!route.queued) {
        // Gone parallel already: the caller reads it, as a worker does.
        Sha384 hash(*provider);
        std::vector<std::byte> buffer(kBufferSize);
        const auto outcome = hashRest(*file, hash, buffer, false);
        ASSERT_TRUE(outcome.has_value());
        outbox.add(format.line(paths[i], *outcome));
        ASSERT_TRUE(outbox.send());
      }
    }
    EXPECT_GE(queued, Medium::kFilesToJudge);
    while (devices.moreWords()) {
      while (const std::optional<Claims::Claim> claim = claims.claim()) {
        ASSERT_TRUE(claim->opened);
        const std::string path(claim->word);
        auto file = platform::File::reopen(path, *claim->opened);
        ASSERT_TRUE(file.ok());
        EXPECT_TRUE(devices.readsHere(claim->index, *file)) << "memory to be asked of a device gone parallel";
        Sha384 hash(*provider);
        std::vector<std::byte> buffer(kBufferSize);
        const auto outcome = hashRest(*file, hash, buffer, false);
        ASSERT_TRUE(outcome.has_value());
        outbox.add(format.line(path, *outcome));
        ASSERT_TRUE(outbox.send());
      }
    }
    devices.finish();
  }
  (**writer).finish();
  std::vector<std::string> expected;
  const std::string digest = [&] {
    Sha384 hash(*provider);
    const std::string content(16384, 'm');
    hash.update(std::as_bytes(std::span(content.data(), content.size())));
    return toHex(hash.finish());
  }();
  for (const std::string& path : paths) expected.push_back(digest + " - " + path);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(written.sortedLines(), expected);
  EXPECT_GT(storageAsked, paths.size()) << "no word went back to a worker";
  EXPECT_EQ(memoryAsked, Medium::kFilesToJudge)
      << "memory asked of a device gone parallel, or of files read alone not asked";
}

}  // namespace

namespace {

// The first guess, from what the device says of itself and whether memory
// can be asked of its files: one file at a time where it says it has a head,
// or says nothing and the file routed is known not to be in memory; side by
// side where it says it has none, or where memory cannot be asked (Windows,
// overlayfs: warm files are routed too). Where memory cannot be asked, the
// device's later files are read here unasked.
TEST(SeekingDevicesFirstGuess, ByTheLabelAndWhetherMemoryIsKnown) {
  TempDir dir;
  const Settings settings;
  const std::string path = dir.write("a", "a");
  const std::vector<std::string_view> views{path};
  struct Case {
    Label label;
    bool memoryTold;
    bool serial;
    bool unasked;
  };
  const Case cases[] = {
      {Label::seeks, true, true, false},    {Label::seeks, false, true, false},
      {Label::unknown, true, true, false},  {Label::unknown, false, false, true},
      {Label::solid, true, false, false},   {Label::solid, false, false, true},
  };
  for (const Case& c : cases) {
    Claims claims(views, settings, true);
    SeekingDevices devices(
        [&c](const platform::File&, std::string_view) {
          return std::optional(platform::Storage{1, c.label, c.memoryTold});
        },
        [](const platform::File&) { return std::optional(platform::Held::none); }, claims,
        [](SeekingDevices& queues, std::uint64_t device) {
          while (queues.next(device)) {
          }
        });
    auto file = platform::File::openRead(path);
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(devices.route(0, *file).queued, c.serial)
        << static_cast<int>(c.label) << " " << c.memoryTold;
    EXPECT_EQ(devices.readsHere(0, *file).has_value(), c.unasked)
        << static_cast<int>(c.label) << " " << c.memoryTold;
    devices.finish();
  }
}

}  // namespace

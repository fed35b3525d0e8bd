// Files on seeking devices: one at a time per device in the order of their
// words, devices side by side, workers held back while many files wait, and
// the run's stop. A FIFO that the test feeds stands for a file whose read
// takes long, so that every assertion waits on an event, not on a clock.

#include "run/seeking_devices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hashing/digest.h"
#include "fake_destination.h"
#include "run/file_checksum.h"
#include "common/hex.h"
#include "run/line_format.h"
#include "run/line_writer.h"
#include "run/pool_internal.h"
#include "os_helpers.h"
#include "run/run.h"
#include "temp_dir.h"

namespace {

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
    devices_ =
        std::make_unique<SeekingDevices>(nullptr, claims_, hashingThread());
  }

  /// What the pool runs on a device's thread, its lines going to the writer.
  SeekingDevices::DeviceThread hashingThread() {
    return [this](SeekingDevices& devices, std::uint64_t device) {
      hashOnDevice({claims_, *provider_, format_, *writer_, state_}, devices, device);
    };
  }
  /// Hands the file at `path`, the `index`-th word, to `device`.
  void take(std::uint64_t device, std::size_t index, const std::string& path) {
    auto file = platform::File::openRead(path);
    ASSERT_TRUE(file.ok()) << path;
    EXPECT_TRUE(devices_->take(device, index, path, *file));
  }
  /// The line of a file holding `content` at `path`.
  std::string lineOf(const std::string& path, const std::string& content) {
    Sha384 hash(*provider_);
    hash.update(std::as_bytes(std::span(content.data(), content.size())));
    return toHex(hash.finish()) + " - " + path;
  }
  /// Ends the FIFO's stream after `content`.
  void endFifo(const std::string& content) {
    EXPECT_TRUE(fifo_->write(content));
    fifo_.reset();
  }

  TempDir dir_;
  std::optional<os::Fifo> fifo_;
  std::unique_ptr<Sha384Provider> provider_;
  const Settings settings_;
  Claims claims_{{}, settings_, true};
  const LineFormat format_{Settings{}};
  RunState state_;
  FakeDestination written_;
  std::unique_ptr<LineWriter> writer_;
  std::unique_ptr<SeekingDevices> devices_;
};

// Device 1's thread is held on the FIFO while its other files arrive out of
// order and device 2 hashes its own: device 2's line comes out meanwhile, and
// device 1's files follow the FIFO in the order of their words.
TEST_F(SeekingDevicesTest, OneFileAtATimePerDeviceInTheWordsOrderDevicesSideBySide) {
  const std::string fifo = dir_.file("fifo");
  take(1, 0, fifo);
  std::vector<std::string> paths;
  for (const char* name : {"a1", "a2", "a3"}) paths.push_back(dir_.write(name, name));
  take(1, 3, paths[2]);
  take(1, 1, paths[0]);
  take(1, 2, paths[1]);
  const std::string b = dir_.write("b", "b");
  take(2, 4, b);
  written_.awaitWrites(1);  // device 2's line, while device 1 waits on the FIFO
  EXPECT_EQ(written_.lines(), std::vector<std::string>{lineOf(b, "b")});
  endFifo("fed");
  devices_->finish();
  writer_->finish();
  EXPECT_EQ(written_.lines(),
            (std::vector<std::string>{lineOf(b, "b"), lineOf(fifo, "fed"), lineOf(paths[0], "a1"),
                                      lineOf(paths[1], "a2"), lineOf(paths[2], "a3")}));
}

// A word claimed before the device's next file and not yet handed over may
// still come to the device: it waits for it (here as long as it takes), and
// for nothing once that word is settled elsewhere.
TEST_F(SeekingDevicesTest, WaitsForAnEarlierWordOnItsWay) {
  const std::string fifo = dir_.file("fifo");
  const std::string a = dir_.write("a", "a"), b = dir_.write("b", "b"), c = dir_.write("c", "c");
  const std::string_view words[] = {fifo, "elsewhere", a, b, c};
  Claims claims(words, settings_, true);
  SeekingDevices devices(nullptr, claims, hashingThread(), SeekingDevices::kAhead,
                         std::chrono::hours(1));
  const auto handOver = [&](std::size_t index, const std::string& path) {
    auto file = platform::File::openRead(path);
    ASSERT_TRUE(file.ok()) << path;
    EXPECT_TRUE(devices.take(1, index, path, *file));
  };
  ASSERT_EQ(devices.claim()->index, 0u);
  handOver(0, fifo);  // the device is seen: claims are noted from here
  for (std::size_t i = 1; i <= 4; ++i) ASSERT_EQ(devices.claim()->index, i);
  handOver(4, c);
  devices.settled(1);  // a file in memory, say
  handOver(3, b);
  endFifo("fed");
  written_.awaitWrites(1);  // the FIFO's line: the device now waits for word 2
  handOver(2, a);
  devices.finish();
  writer_->finish();
  EXPECT_EQ(written_.lines(), (std::vector<std::string>{lineOf(fifo, "fed"), lineOf(a, "a"),
                                                        lineOf(b, "b"), lineOf(c, "c")}));
}

// With kAhead files waiting, workers are held back until the device takes
// one; every file still gets its line.
TEST_F(SeekingDevicesTest, HoldsWorkersBackWhileManyFilesWait) {
  take(1, 0, dir_.file("fifo"));
  for (std::size_t i = 1; i <= SeekingDevices::kAhead; ++i)
    take(1, i, dir_.write(std::to_string(i), "x"));
  EXPECT_TRUE(devices_->full());
  std::thread worker([&] { devices_->waitForRoom(); });
  endFifo("");
  worker.join();  // returns once the device has taken a file
  devices_->finish();
  writer_->finish();
  EXPECT_FALSE(devices_->full());
  EXPECT_EQ(written_.lineCount(), SeekingDevices::kAhead + 1);
}

// Once the run stops, the device stops within a chunk of its file,
// writes nothing more, lets held workers go and drops files handed over.
TEST_F(SeekingDevicesTest, StopsWithTheRun) {
  take(1, 0, dir_.file("fifo"));
  for (std::size_t i = 1; i <= SeekingDevices::kAhead; ++i)
    take(1, i, dir_.write(std::to_string(i), "x"));
  std::thread worker([&] { devices_->waitForRoom(); });
  state_.interrupt();  // as the run does on an interrupt
  writer_->interrupt();
  EXPECT_TRUE(fifo_->write("a chunk"));  // read after the stop: the device stops there
  worker.join();
  take(1, 100, dir_.write("late", "x"));  // dropped, closed
  devices_->finish();
  EXPECT_EQ(written_.lineCount(), 0u);
}

// The queues alone, under a device thread that only notes the files it is
// given: they come lowest word first, whatever order they were handed over
// in, and `ahead` files waiting hold the workers back.
TEST(SeekingDevicesQueues, LowestWordFirstAndAtMostAheadWaiting) {
  TempDir dir;
  const Settings settings;
  Claims claims({}, settings, true);
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  std::vector<std::string> given;  // the device's thread's alone until finish()
  SeekingDevices devices(
      nullptr, claims,
      [&](SeekingDevices& queues, std::uint64_t device) {
        std::unique_lock lock(mutex);
        opened.wait(lock, [&] { return open; });
        lock.unlock();
        while (auto file = queues.next(device)) given.push_back(file->path);
      },
      3);
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) paths.push_back(dir.write(std::to_string(i), "x"));
  for (std::size_t index : {std::size_t{2}, std::size_t{0}, std::size_t{1}}) {
    auto file = platform::File::openRead(paths[index]);
    ASSERT_TRUE(file.ok());
    EXPECT_FALSE(devices.full());
    EXPECT_TRUE(devices.take(7, index, paths[index], *file));
  }
  EXPECT_TRUE(devices.full());
  {
    std::lock_guard lock(mutex);
    open = true;
  }
  opened.notify_all();
  devices.finish();
  EXPECT_FALSE(devices.full());
  EXPECT_EQ(given, paths);
}

}  // namespace

// Where an open file is read, as both of the pool's loops ask it: from what
// memory holds of the file (asked without a read, or by a first read of
// memory alone) and what its device says, with fakes of both.

#include "run/pool_internal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "run/claims.h"
#include "run/file_checksum.h"
#include "run/medium.h"
#include "run/seeking_devices.h"
#include "run/settings.h"
#include "temp_dir.h"

namespace {

using Label = platform::Storage::Label;
using Held = platform::Held;
using Where = Placement::Decision::Where;

/// One file, on a device labelled `label`, memory holding `held` of it
/// (nullopt: the OS cannot tell), with the devices a pool would have.
struct OneFile {
  OneFile(Label label, std::optional<Held> held)
      : path(dir.write("f", "data")),
        views{path},
        claims(views, Settings{}, true),
        devices(
            [label](const platform::File&, std::string_view) {
              return std::optional<platform::Storage>({1, label});
            },
            [held](const platform::File&) { return held; }, claims,
            [](SeekingDevices& queues, std::uint64_t device) {
              while (queues.next(device)) {
              }
            }) {
    (void)claims.claim();
    devices.workerStarts();
    file = std::move(platform::File::openRead(path).value());
  }
  ~OneFile() { devices.finish(); }

  TempDir dir;
  std::string path;
  std::vector<std::string_view> views;
  Claims claims;
  SeekingDevices devices;
  platform::File file;
};

// Before any read, and after a first read of memory alone where none could
// tell: a file memory holds all of is read here; one it does not goes to a
// device with a head, and is read here from one without, its reads timed
// for that device's schedule (they may yet show a head).
TEST(Placement, DecidesFromWhatMemoryHoldsAndWhatTheDeviceSays) {
  struct Case {
    const char* what;
    Label label;
    std::optional<Held> held;                       // what the OS says without a read
    Where atOpen;                                   // before any read
    std::optional<std::optional<bool>> firstRead;   // then the first read: nothing, short, full
    Where after;
    bool timed;  // the file read here reports its reads to the device's schedule
  };
  const std::optional<bool> nothing = std::nullopt;
  const Case cases[] = {
      {"all in memory, on a disk", Label::seeks, Held::all, Where::here, {}, Where::here, false},
      {"none in memory, on a disk", Label::seeks, Held::none, Where::device, {}, Where::device,
       false},
      {"part in memory, on a disk", Label::seeks, Held::some, Where::device, {}, Where::device,
       false},
      {"none in memory, on flash", Label::solid, Held::none, Where::here, {}, Where::here, true},
      {"cannot tell, first read finds nothing", Label::seeks, std::nullopt, Where::firstRead,
       nothing, Where::device, false},
      {"cannot tell, first read is the whole file", Label::seeks, std::nullopt, Where::firstRead,
       std::optional<bool>(false), Where::here, false},
      {"cannot tell, first read fills the buffer", Label::seeks, std::nullopt, Where::firstRead,
       std::optional<bool>(true), Where::here, false},
      {"cannot tell, first read finds nothing, on flash", Label::solid, std::nullopt,
       Where::firstRead, nothing, Where::here, true},
  };
  for (const Case& c : cases) {
    OneFile one(c.label, c.held);
    const Placement placement(&one.devices);
    Placement::Decision decision = placement.opened(0, one.file);
    EXPECT_EQ(decision.where, c.atOpen) << c.what;
    if (c.firstRead) {
      decision = placement.afterFirstRead(0, one.file, *c.firstRead);
      EXPECT_EQ(decision.where, c.after) << c.what;
    }
    EXPECT_EQ(decision.medium != nullptr, c.timed) << c.what;
  }
}

// A full first read may be all memory holds of a larger file: where the OS
// can say that the rest is not there, the file goes to its device.
TEST(Placement, AFullFirstReadGoesToTheDeviceWhereTheRestIsNotInMemory) {
  OneFile one(Label::seeks, Held::some);
  const Placement placement(&one.devices);
  EXPECT_EQ(placement.afterFirstRead(0, one.file, true).where, Where::device);
}

// Once files keep coming from memory, memory is no longer asked before a
// read (a question that costs a system call a file): a first read tells.
TEST(Placement, WarmFilesInARowAreAskedByAFirstRead) {
  OneFile one(Label::seeks, Held::all);
  const Placement placement(&one.devices);
  for (int i = 0; i < SeekingDevices::kWarmInARow; ++i)
    ASSERT_EQ(placement.opened(0, one.file).where, Where::here);
  EXPECT_EQ(placement.opened(0, one.file).where, Where::firstRead);
  // A file found not in memory starts the asking again.
  EXPECT_EQ(placement.afterFirstRead(0, one.file, std::nullopt).where, Where::device);
  EXPECT_TRUE(one.devices.askMemoryFirst());
}

// A file read here reports its reads to its device's schedule as they go
// (each chunk read ahead, and the rest at its end), as the one-at-a-time
// worker and a lane's last file do: reads that each wait a seek's time turn
// a device read side by side serial, and reads from memory keep it so.
// The reads' times are given, and so is the clock: each read waited for
// `each`, one after the other.
Medium::Clock::time_point fakeNow;

TEST(ReadsTold, ReadsReachTheSchedule) {
  for (const auto each : {std::chrono::microseconds(2000), std::chrono::microseconds(2)}) {
    OneFile one(Label::solid, Held::none);
    Medium medium(false);
    ReadsTold reads(&one.devices);
    reads.medium = &medium;
    reads.clock = [] { return fakeNow; };
    ReadTimes& times = reads.times;
    const auto read = [&](std::uint64_t bytes) {
      fakeNow += each;
      times.bytes += bytes;
      times.waited += each;
    };
    for (std::size_t n = 0; n <= Medium::kReadsToJudge; ++n) {
      read(32768);
      ASSERT_TRUE(times.progress(times));
    }
    read(100);
    reads.tellRest();
    EXPECT_EQ(medium.serial(), each >= Medium::kSeek) << each.count() << " us a read";
  }
}

// A file read before on the lanes and finished here tells no first read:
// its reads after the first each cost the device, and a seek's worth each
// turns it serial (told as first reads, which any device pays for, they
// never did; a trial counted each as a file to reach).
TEST(ReadsTold, AFileReadBeforeTellsNoFirstRead) {
  OneFile one(Label::solid, Held::none);
  Medium medium(false);
  for (std::size_t file = 0; file < Medium::kReadsToJudge; ++file) {
    ReadsTold reads(&one.devices);
    reads.medium = &medium;
    reads.readBefore = true;
    reads.clock = [] { return fakeNow; };
    fakeNow += std::chrono::milliseconds(2);
    reads.times.bytes = 32768;
    reads.times.waited = std::chrono::milliseconds(2);
    reads.tellRest();
  }
  EXPECT_TRUE(medium.serial());
}

// Without seeking devices (one file, or a run that hands nothing over)
// every file is read here, nothing asked.
TEST(Placement, WithoutDevicesEveryFileIsReadHere) {
  const Placement placement(nullptr);
  TempDir dir;
  auto file = platform::File::openRead(dir.write("f", "x"));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(placement.opened(0, *file).where, Where::here);
  EXPECT_EQ(placement.afterFirstRead(0, *file, std::nullopt).where, Where::here);
}

}  // namespace

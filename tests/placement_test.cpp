// Where an open file is read, as both of the pool's loops ask it: from what
// memory holds of the file (asked without a read, or by a first read of
// memory alone) and what its device says, with fakes of both.

#include "run/pool_internal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "run/claims.h"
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
// device with a head, and is read here from one without.
TEST(Placement, DecidesFromWhatMemoryHoldsAndWhatTheDeviceSays) {
  struct Case {
    const char* what;
    Label label;
    std::optional<Held> held;                       // what the OS says without a read
    Where atOpen;                                   // before any read
    std::optional<std::optional<bool>> firstRead;   // then the first read: nothing, short, full
    Where after;
  };
  const std::optional<bool> nothing = std::nullopt;
  const Case cases[] = {
      {"all in memory, on a disk", Label::seeks, Held::all, Where::here, {}, Where::here},
      {"none in memory, on a disk", Label::seeks, Held::none, Where::device, {}, Where::device},
      {"part in memory, on a disk", Label::seeks, Held::some, Where::device, {}, Where::device},
      {"none in memory, on flash", Label::solid, Held::none, Where::here, {}, Where::here},
      {"cannot tell, first read finds nothing", Label::seeks, std::nullopt, Where::firstRead,
       nothing, Where::device},
      {"cannot tell, first read is the whole file", Label::seeks, std::nullopt, Where::firstRead,
       std::optional<bool>(false), Where::here},
      {"cannot tell, first read fills the buffer", Label::seeks, std::nullopt, Where::firstRead,
       std::optional<bool>(true), Where::here},
      {"cannot tell, first read finds nothing, on flash", Label::solid, std::nullopt,
       Where::firstRead, nothing, Where::here},
  };
  for (const Case& c : cases) {
    OneFile one(c.label, c.held);
    const Placement placement(&one.devices);
    const Placement::Decision atOpen = placement.opened(0, one.file);
    EXPECT_EQ(atOpen.where, c.atOpen) << c.what;
    if (c.firstRead) {
      EXPECT_EQ(placement.afterFirstRead(0, one.file, *c.firstRead).where, c.after) << c.what;
    }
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

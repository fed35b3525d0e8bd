// The platform layer's contract on real files: kinds, reads, the log, the
// executable's path, both forms of the file batch, and what fails with
// which reason.

#include "os/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

#include "os_helpers.h"
#include "os/platform_internal.h"
#include "temp_dir.h"

namespace {

// What the scheduler asks of an open file: its size, a rewind, and a read
// of what memory holds, which reads where the OS can tell (Linux: a file
// just written is in memory) and reads nothing where it cannot (Windows);
// a file in memory, or no regular file, is on no seeking device.
TEST(Platform, OpenFilesTellSizeRewindAndWhatMemoryHolds) {
  TempDir dir;
  const std::string path = dir.write("held", "0123456789");
  auto file = platform::File::openRead(path);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->size(), 10u);
  std::vector<std::byte> buffer(4);
  auto fromMemory = file->readFromMemory(buffer);
  ASSERT_TRUE(fromMemory.ok());
  if (platform::pathStyle() == PathStyle::posix) {
    EXPECT_EQ(*fromMemory, 4u);
    EXPECT_NE(platform::inMemory(*file), std::optional(platform::Held::none));  // or cannot tell
  } else {
    EXPECT_EQ(*fromMemory, std::nullopt);
    EXPECT_EQ(platform::inMemory(*file), std::nullopt);
  }
  const std::optional<platform::Storage> storage = platform::storageOf(*file, dir.file("a"));
  ASSERT_TRUE(storage.has_value());
  EXPECT_EQ(storage->memoryTold, platform::pathStyle() == PathStyle::posix);
  // Another file of the folder lies on the same device.
  {
    std::ofstream(dir.file("b")) << "b";
    auto other = platform::File::openRead(dir.file("b"));
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(platform::storageOf(*other, dir.file("b"))->id, storage->id);
  }
  ASSERT_TRUE(file->rewind());
  auto n = file->read(buffer);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), *n), "0123");

  auto fifo = os::Fifo::make(dir.file("fifo"));
  if (!fifo) return;
  auto pipe = platform::File::openRead(dir.file("fifo"));
  ASSERT_TRUE(pipe.ok());
  EXPECT_EQ(pipe->size(), std::nullopt);
  EXPECT_FALSE(pipe->rewind());
  EXPECT_EQ(platform::storageOf(*pipe, dir.file("fifo")), std::nullopt);
  EXPECT_EQ(platform::inMemory(*pipe), std::nullopt);
  auto empty = pipe->readFromMemory(buffer);  // nothing written yet: would wait
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, std::nullopt);
}

#if !defined(_WIN32)
// What memory holds of a file: none once its pages are dropped, some once
// its start is read again, all once it is read to the end.
TEST(Platform, InMemoryTellsAllSomeOrNone) {
  TempDir dir;
  const std::string path = dir.write("big", std::string(16 << 20, 'x'));
  auto file = platform::File::openRead(path);
  ASSERT_TRUE(file.ok());
  if (!platform::inMemory(*file)) GTEST_SKIP() << "this kernel does not say what memory holds";
  const int fd = static_cast<int>(platform::FileHandles::handleOf(*file));
  ASSERT_EQ(fdatasync(fd), 0);  // dirty pages stay
  ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  EXPECT_EQ(platform::inMemory(*file), platform::Held::none);
  std::vector<std::byte> buffer(1 << 20);
  ASSERT_TRUE(file->read(std::span(buffer).first(4096)).ok());
  EXPECT_EQ(platform::inMemory(*file), platform::Held::some);
  for (;;) {
    auto n = file->read(buffer);
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
  }
  EXPECT_EQ(platform::inMemory(*file), platform::Held::all);
}

// overlayfs keeps no pages of its own (its layers' hold its files' data, and
// cachestat counts none): its storage says memory is not told, where the
// layer beneath, a plain file system, says it is.
TEST(Platform, OverlayfsStorageDoesNotTellMemory) {
  TempDir dir;
  for (const char* folder : {"lower", "upper", "work", "merged"})
    std::filesystem::create_directory(dir.file(folder));
  const std::string path = dir.write("lower/f", "data");
  const std::string merged = dir.file("merged");
  const std::string options =
      "lowerdir=" + dir.file("lower") + ",upperdir=" + dir.file("upper") + ",workdir=" + dir.file("work");
  if (mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) != 0)
    GTEST_SKIP() << "cannot mount overlayfs here: " << std::strerror(errno);
  struct Unmount {
    std::string point;
    ~Unmount() { umount2(point.c_str(), MNT_DETACH); }
  } unmount{merged};
  auto lower = platform::File::openRead(path);
  auto through = platform::File::openRead(merged + "/f");
  ASSERT_TRUE(lower.ok());
  ASSERT_TRUE(through.ok());
  EXPECT_TRUE(platform::storageOf(*lower, path)->memoryTold);
  EXPECT_FALSE(platform::storageOf(*through, merged + "/f")->memoryTold);
}

/// Writes `text` and a line feed to `file`, making its folders: one entry
/// of a fake sysfs tree.
void put(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << text << "\n";
}

// A block device as sysfs describes it: down a stack of single layers
// (device-mapper over a partition) to the disk beneath, a partition's whole
// disk, and its rotational flag; no entry (FUSE, a share, tmpfs) or no flag:
// it says nothing.
TEST(Platform, BlockDevicesFromSysfs) {
  TempDir dir;
  const std::filesystem::path root = dir.path();
  const std::filesystem::path block = root / "devices/pci0/virtio1/block";
  put(block / "sda/dev", "8:0");
  put(block / "sda/queue/rotational", "0");
  put(block / "sda/sda1/dev", "8:1");
  put(block / "sda/sda1/partition", "1");
  put(block / "sdb/dev", "8:16");
  put(block / "sdb/queue/rotational", "1");
  put(block / "sdb/sdb2/dev", "8:18");
  put(block / "sdb/sdb2/partition", "2");
  put(block / "sdc/dev", "8:32");  // says nothing of rotating
  const std::filesystem::path virtualBlock = root / "devices/virtual/block";
  put(virtualBlock / "dm-0/dev", "253:0");  // LUKS over sdb2
  put(virtualBlock / "dm-0/queue/rotational", "0");  // what a layer claims is not the disk's word
  put(virtualBlock / "dm-1/dev", "253:1");  // LVM over dm-0
  put(virtualBlock / "md0/dev", "9:0");  // a mirror over two disks: its own
  put(virtualBlock / "md0/queue/rotational", "1");
  std::filesystem::create_directories(root / "dev/block");
  for (const auto& [name, target] : {std::pair{"8:0", "pci0/virtio1/block/sda"},
                                     std::pair{"8:1", "pci0/virtio1/block/sda/sda1"},
                                     std::pair{"8:18", "pci0/virtio1/block/sdb/sdb2"},
                                     std::pair{"8:32", "pci0/virtio1/block/sdc"},
                                     std::pair{"253:1", "virtual/block/dm-1"},
                                     std::pair{"9:0", "virtual/block/md0"}})
    std::filesystem::create_directory_symlink("../../devices/" + std::string(target),
                                              root / "dev/block" / name);
  const auto slave = [&](const std::string& layer, const std::string& below) {
    std::filesystem::create_directories(virtualBlock / layer / "slaves");
    std::filesystem::create_directory_symlink(below, virtualBlock / layer / "slaves" /
                                                         std::filesystem::path(below).filename());
  };
  slave("dm-0", "../../../../pci0/virtio1/block/sdb/sdb2");
  slave("dm-1", "../../dm-0");
  slave("md0", "../../../../pci0/virtio1/block/sda/sda1");
  slave("md0", "../../../../pci0/virtio1/block/sdc");
  const std::string sysfs = root.string();
  using Label = platform::Storage::Label;
  const struct {
    unsigned major, minor;
    platform::Storage expected;
  } rows[] = {
      {8, 0, {makedev(8, 0), Label::solid}},      // a solid disk
      {8, 1, {makedev(8, 0), Label::solid}},      // its partition: the disk's answer and identity
      {8, 18, {makedev(8, 16), Label::seeks}},    // a rotating disk's partition
      {8, 32, {makedev(8, 32), Label::unknown}},  // a disk that does not say
      {253, 1, {makedev(8, 16), Label::seeks}},   // LVM over LUKS over the rotating disk
      {9, 0, {makedev(9, 0), Label::seeks}},      // a mirror: itself
      {0, 52, {makedev(0, 52), Label::unknown}},  // no block device at all
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.major << ":" << row.minor);
    const platform::Storage device = platform::blockDevice(sysfs, row.major, row.minor);
    EXPECT_EQ(device.id, row.expected.id);
    EXPECT_EQ(device.label, row.expected.label);
  }
}

// Where a mount's source has no node to ask (a container without /dev),
// sysfs names its device: by the kernel's name, or a device-mapper
// device by its own; anything else names none.
TEST(Platform, MountSourceNumbersFromSysfs) {
  TempDir dir;
  const std::filesystem::path root = dir.path();
  const std::filesystem::path devices = root / "devices";
  put(devices / "sdb/sdb2/dev", "8:18");
  put(devices / "nvme0n1/nvme0n1p2/dev", "259:2");
  put(devices / "dm-0/dev", "253:0");
  put(devices / "dm-0/dm/name", "luks-root");
  put(devices / "dm-1/dev", "253:1");
  put(devices / "dm-1/dm/name", "vg-home");
  std::filesystem::create_directories(root / "class/block");
  for (const auto& [name, target] : {std::pair{"sdb2", "sdb/sdb2"},
                                     std::pair{"nvme0n1p2", "nvme0n1/nvme0n1p2"},
                                     std::pair{"dm-0", "dm-0"}, std::pair{"dm-1", "dm-1"}})
    std::filesystem::create_directory_symlink("../../devices/" + std::string(target),
                                              root / "class/block" / name);
  const std::string sysfs = root.string();
  const std::pair<const char*, std::optional<dev_t>> rows[] = {
      {"/dev/sdb2", makedev(8, 18)},
      {"/dev/nvme0n1p2", makedev(259, 2)},
      {"/dev/mapper/vg-home", makedev(253, 1)},
      {"/dev/mapper/luks-root", makedev(253, 0)},
      {"/dev/mapper/gone", std::nullopt},
      {"/dev/sdz1", std::nullopt},
      {"/dev/disk/by-label/sdb2", std::nullopt},  // a link's name is no kernel name
      {"/srv/images/disk.img", std::nullopt},
      {"/dev/", std::nullopt},
  };
  for (const auto& [source, numbers] : rows)
    EXPECT_EQ(platform::sourceNumbers(sysfs, source), numbers) << source;
}

// The source of a mount, from mountinfo's lines: past the optional fields
// and the type, its escapes undone; a mount that is not there, or whose
// source is no path, has none.
TEST(Platform, MountSourceFromMountinfo) {
  const std::string mountinfo =
      "22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "49 22 0:42 / /mnt/btr rw,relatime shared:30 master:2 - btrfs /dev/loop0 rw,space_cache=v2\n"
      "47 22 0:40 / /tmp/ov/merged rw,relatime - overlay overlay rw,lowerdir=/a\n"
      "50 22 8:3 / /mnt/x rw - ext4 /dev/disk/by-label/my\\040disk\\134x rw\n";
  EXPECT_EQ(platform::mountSource(mountinfo, 49), "/dev/loop0");
  EXPECT_EQ(platform::mountSource(mountinfo, 22), "/dev/vda");
  EXPECT_EQ(platform::mountSource(mountinfo, 47), std::nullopt);  // no path: none in the working folder
  EXPECT_EQ(platform::mountSource(mountinfo, 50), "/dev/disk/by-label/my disk\\x");
  EXPECT_EQ(platform::mountSource(mountinfo, 4), std::nullopt);
  EXPECT_EQ(platform::mountSource("", 49), std::nullopt);
}

#endif

// A name's folder is everything up to its last separator, either slash.
TEST(Platform, FolderOfANameAsGiven) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a.txt", ""},
      {"dir/a.txt", "dir/"},
      {"C:\\photos\\2024\\a.jpg", "C:\\photos\\2024\\"},
      {"C:a.jpg", "C:"},
      {"\\\\server\\share\\a", "\\\\server\\share\\"},
      {"\\\\?\\D:\\x/y\\z", "\\\\?\\D:\\x/y\\"},
      {"/abs/a", "/abs/"},
  };
  for (const auto& [name, folder] : cases) EXPECT_EQ(platform::folderOf(name), folder) << name;
}

// Each folder's volume is asked once, however many files come from it, and
// each volume of its disks once, however many folders lie on it; files
// whose volume cannot be told are one unknown device, asked nothing more.
TEST(Platform, VolumesAreAskedOncePerFolderAndKeyAndFailedKeysAreOneDevice) {
  platform::Volumes volumes;
  int keys = 0, asked = 0;
  const auto key = [&](std::optional<std::uint64_t> serial) {
    return [&keys, serial] {
      ++keys;
      return serial;
    };
  };
  const auto ask = [&](std::uint64_t disk, platform::Storage::Label label) {
    return [&asked, disk, label] {
      ++asked;
      return platform::Storage{disk, label};
    };
  };
  using Label = platform::Storage::Label;
  for (int file = 0; file < 1000; ++file) {
    const std::string name = std::to_string(file);
    EXPECT_EQ(volumes.storageOf("C:\\a\\" + name, key(0x1234), ask(0, Label::seeks)).id, 0u);
    EXPECT_EQ(volumes.storageOf("C:\\b\\" + name, key(0x1234), ask(9, Label::solid)).id, 0u);
    EXPECT_EQ(volumes.storageOf("D:\\" + name, key(0x5678), ask(1, Label::solid)).label,
              Label::solid);
  }
  EXPECT_EQ(keys, 3);
  EXPECT_EQ(asked, 2);
  const platform::Storage unknown =
      volumes.storageOf("\\\\server\\share\\x", key(std::nullopt), ask(2, Label::seeks));
  EXPECT_EQ(unknown.label, Label::unknown);
  for (int file = 0; file < 10; ++file) {
    // Built piece by piece: GCC 12 for 32-bit Windows takes a literal's
    // `+` here for overlapping copies (-Wrestrict).
    std::string folder = "\\\\server\\share";
    folder += std::to_string(file % 2);
    folder += "\\";
    EXPECT_EQ(volumes.storageOf(folder + "x", key(std::nullopt), ask(3, Label::seeks)).id,
              unknown.id);
  }
  EXPECT_EQ(keys, 6);
  EXPECT_EQ(asked, 2);
  EXPECT_NE(unknown.id, 0u);
  EXPECT_NE(unknown.id, 1u);
}

// A file opened again is told from one put in its place: deleted and made
// anew (whatever number it gets), renamed over, or a FIFO made there.
TEST(Platform, ReopenTellsTheFileOpenedFromOnePutInItsPlace) {
  TempDir dir;
  const std::string path = dir.write("f", "first");
  auto first = platform::File::openRead(path);
  ASSERT_TRUE(first.ok());
  const std::optional<platform::FileId> id = first->id();
  ASSERT_TRUE(id);
  ASSERT_TRUE(platform::File::reopen(path, *id).ok());
  first = platform::File{};  // Windows deletes a file only once no one holds it
  // Made while the first exists, so with another number even under Wine,
  // whose file index is the inode number alone.
  const std::string second = dir.write("g", "second");
  std::filesystem::remove(path);
  EXPECT_FALSE(platform::File::reopen(path, *id).ok()) << "gone";
  std::filesystem::rename(second, path);
  auto again = platform::File::reopen(path, *id);
  EXPECT_FALSE(again.ok()) << "renamed over";
  if (again.failed()) {
    EXPECT_EQ(again.error().text, "not the file opened before");
  }
  std::filesystem::remove(path);
  if (os::Fifo::makeUnopened(path)) {
    EXPECT_FALSE(platform::File::reopen(path, *id).ok()) << "a FIFO";  // and it did not wait
  }
}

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
  auto file = platform::File::openRead(dir.write("data", "hello"));
  ASSERT_TRUE(file.ok()) << file.error().text;
  std::byte buffer[16];
  auto first = file->read(buffer);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, 5u);
  auto second = file->read(buffer);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, 0u);
  EXPECT_FALSE(file->close());
}

// The log is created when missing and only ever appended to.
TEST(Platform, OpenLogCreatesThenAppends) {
  TempDir dir;
  const std::string path = dir.file("log.txt");
  for (const char* line : {"one\n", "two\n"}) {
    auto log = platform::File::openLog(path);
    ASSERT_TRUE(log.ok()) << log.error().text;
    EXPECT_FALSE(log->write(line));
    EXPECT_FALSE(log->close());
  }
  EXPECT_EQ(dir.read("log.txt"), "one\ntwo\n");
}

// What fails to open says why, in the system's words.
TEST(Platform, OpenFailuresGiveTheSystemsReason) {
  TempDir dir;
  const bool windows = platform::pathStyle() == PathStyle::windows;
  std::filesystem::create_directory(dir.path() / "folder");
  const struct {
    const char* name;
    bool log;  // File::openLog, else File::openRead
    std::string path;
    std::vector<std::string> reasons;  // Windows' wording, then Wine's
  } rows[] = {
      {"missing file", false, dir.file("absent"),
       windows ? std::vector<std::string>{"The system cannot find the file specified", "File not found"}
               : std::vector<std::string>{"No such file or directory"}},
      {"log in a missing folder", true, dir.file("absent/log.txt"),
       windows ? std::vector<std::string>{"The system cannot find the path specified", "Path not found"}
               : std::vector<std::string>{"No such file or directory"}},
      {"log that is a folder", true, dir.file("folder"),
       windows ? std::vector<std::string>{"Access is denied", "Access denied"}
               : std::vector<std::string>{"Is a directory"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto err = row.log ? platform::File::openLog(row.path).errorIfAny()
                             : platform::File::openRead(row.path).errorIfAny();
    ASSERT_TRUE(err);
    EXPECT_NE(std::find(row.reasons.begin(), row.reasons.end(), err->text), row.reasons.end())
        << err->text;
  }
}

TEST(Platform, ExecutablePathIsAbsoluteAndNamesThisProgram) {
  const auto executable = platform::executablePath();
  ASSERT_TRUE(executable.ok()) << executable.error().text;
  const std::string& path = *executable;
  const std::filesystem::path exe = std::filesystem::u8path(path);
  EXPECT_TRUE(exe.is_absolute()) << path;
  EXPECT_EQ(exe.stem().string(), "unit_tests") << path;
  EXPECT_TRUE(std::filesystem::exists(exe)) << path;
}

// Both forms of the batch, which must behave alike: the OS's own and the
// one-by-one fallback.
class FileBatchTest : public ::testing::TestWithParam<bool> {
 protected:
  std::unique_ptr<platform::FileBatch> make() const {
    return GetParam() ? platform::FileBatch::create(4) : platform::FileBatch::oneByOne();
  }
  /// Waits until the one request in flight is done.
  static platform::FileBatch::Done one(platform::FileBatch& batch) {
    std::vector<platform::FileBatch::Done> done;
    while (done.empty()) batch.wait(done);
    EXPECT_EQ(done.size(), 1u);
    return std::move(done.front());
  }
  TempDir dir_;
};

// Several files open and read at once, each in pieces from its own position;
// a file's own reads then go on where the batch's left off.
TEST_P(FileBatchTest, ReadsEachFileFromItsPosition) {
  const std::string big(40000, 'b');
  const std::string paths[] = {dir_.write("big", big), dir_.write("small", "abc")};
  auto batch = make();
  for (std::size_t slot = 0; slot < 2; ++slot) batch->open(slot, paths[slot]);
  std::vector<platform::FileBatch::Done> done;
  while (done.size() < 2) batch->wait(done);
  EXPECT_EQ(batch->pending(), 0u);
  platform::File files[2];
  for (auto& d : done) {
    ASSERT_EQ(d.kind, platform::FileBatch::Done::Kind::opened) << (d.err ? d.err->text : "");
    files[d.slot] = std::move(d.file);
  }
  std::vector<std::byte> buffers[2] = {std::vector<std::byte>(32768), std::vector<std::byte>(32768)};
  batch->read(0, files[0], buffers[0]);
  batch->read(1, files[1], buffers[1]);
  done.clear();
  while (done.size() < 2) batch->wait(done);
  for (const auto& d : done) {
    ASSERT_EQ(d.kind, platform::FileBatch::Done::Kind::data) << (d.err ? d.err->text : "");
    EXPECT_EQ(d.bytes, d.slot == 0 ? 32768u : 3u);
  }
  EXPECT_EQ(std::memcmp(buffers[1].data(), "abc", 3), 0);
  auto rest = files[0].read(buffers[0]);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(*rest, 40000u - 32768u);
  batch->read(1, files[1], buffers[1]);
  auto end = one(*batch);
  EXPECT_EQ(end.kind, platform::FileBatch::Done::Kind::endOfFile);
  EXPECT_EQ(end.bytes, 0u);
  for (auto& f : files) batch->close(std::move(f));
}

// What fails through the batch fails as it does called directly, with the
// same reason: a name naming nothing, and a directory (which some systems
// open and then refuse to read).
TEST_P(FileBatchTest, FailsAsTheDirectCallsDo) {
  std::filesystem::create_directory(dir_.path() / "folder");
  auto batch = make();
  std::vector<std::byte> buffer(32768);
  for (const std::string& path : {dir_.file("absent"), dir_.file("folder")}) {
    SCOPED_TRACE(path);
    auto direct = platform::File::openRead(path);
    batch->open(0, path);
    auto opened = one(*batch);
    ASSERT_EQ(bool(opened.err), direct.failed());
    if (direct.failed()) {
      EXPECT_EQ(opened.err->text, direct.error().text);
      continue;
    }
    auto directRead = direct->read(buffer);
    batch->read(0, opened.file, buffer);
    auto read = one(*batch);
    ASSERT_EQ(bool(read.err), directRead.failed());
    if (read.err) {
      EXPECT_EQ(read.err->text, directRead.error().text);
    }
    batch->close(std::move(opened.file));
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, FileBatchTest, ::testing::Bool(),
                         [](const auto& param) { return param.param ? "os" : "oneByOne"; });

// Where the kernel offers io_uring, the batch must use it: falling back
// unseen would cost most of the speed on many small files.
TEST(FileBatch, UsesIoUringWhereTheKernelHasIt) {
  if (!os::kernelOffersIoUring()) GTEST_SKIP() << "no io_uring here";
  EXPECT_TRUE(platform::FileBatch::create(4)->batched());
}

// A batch with a FIFO opened for reading; the test holds the writing end, so
// that a read of the FIFO waits until the test writes.
class FifoBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    batch_ = platform::FileBatch::create(4);
    if (!batch_->batched()) GTEST_SKIP() << "requests are carried out one by one here";
    const std::string fifo = dir_.file("fifo");
    writer_ = os::Fifo::make(fifo);
    ASSERT_TRUE(writer_);
    auto file = platform::File::openRead(fifo);
    ASSERT_TRUE(file.ok()) << file.error().text;
    fifo_ = std::move(file).value();
  }
  TempDir dir_;
  std::vector<std::byte> buffer_ = std::vector<std::byte>(64, std::byte{0x55});
  platform::File fifo_;
  std::optional<os::Fifo> writer_;
  // Last, so gone first: a read still in flight when a test fails is called
  // off before the buffer it writes to goes.
  std::unique_ptr<platform::FileBatch> batch_;
};

// A read that would wait for ever (a FIFO nobody writes to) is called off
// when the batch goes, and its buffer is left alone.
TEST_F(FifoBatchTest, DestroyingCallsOffWhatIsInFlight) {
  batch_->read(0, fifo_, buffer_);
  // A second request that does finish, so that the wait returns with the
  // first one sent and still in flight.
  batch_->open(1, dir_.write("plain", "x"));
  std::vector<platform::FileBatch::Done> done;
  batch_->wait(done);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].slot, 1u);
  EXPECT_EQ(batch_->pending(), 1u);
  batch_.reset();
  ASSERT_TRUE(writer_->write("late"));
  EXPECT_EQ(buffer_[0], std::byte{0x55});
  auto late = fifo_.read(buffer_);
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(*late, 4u);
}

}  // namespace

#if !defined(_WIN32)
// The signal watch on POSIX. Each case runs in a child process of its own
// (a death test), since the signal mask and the process's end are its subject.

// A run that ends while the interrupt's flush is under way must not cut it
// short: stop() waits, the flush finishes, and the process dies by the
// signal that asked it to stop, not by the one stop() uses to wake the watch.
TEST(InterruptWatchDeathTest, StopDuringTheFlushWaitsForItAndTheSignalEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    EXPECT_EXIT(
        {
          std::signal(sig, SIG_DFL);
          auto watch = std::make_unique<platform::InterruptWatch>();
          std::atomic<bool> flushing{false};
          std::atomic<bool> stopping{false};
          watch->start([&] {
            flushing = true;
            while (!stopping) std::this_thread::yield();
            // Time for a stop() that does not wait to end the process first.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            (void)platform::File::standardError().write("flushed\n");
          });
          kill(getpid(), sig);
          while (!flushing) std::this_thread::yield();
          stopping = true;
          watch->stop();
          (void)platform::File::standardError().write("stop returned\n");
          std::exit(0);
        },
        ::testing::KilledBySignal(sig), "^flushed\n$");
  }
}

// An exception that escapes a worker, as running out of memory does, ends
// the process with the internal fault's line rather than a bare abort.
TEST(InternalFaultDeathTest, UncaughtExceptionOnAnyThreadIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        reportUncaughtAsInternalFault();
        std::thread([] { throw std::bad_alloc(); }).join();
      },
      "^panic: internal: out of memory\n$");
}

// A request that comes after the run was done with the watch is not lost:
// it ends the process by its default action once the watch is gone.
TEST(InterruptWatchDeathTest, RequestAfterStopIsDeliveredByDefault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::signal(SIGTERM, SIG_DFL);
        {
          auto watch = std::make_unique<platform::InterruptWatch>();
          watch->start([] { (void)platform::File::standardError().write("flushed\n"); });
          watch->stop();
          kill(getpid(), SIGTERM);  // blocked still: pending until the watch goes
        }
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "^$");
}
#endif

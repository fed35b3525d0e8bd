// The platform layer on Linux: descriptors, io_uring batches, and the
// thread that takes the signals asking the process to stop.

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <liburing.h>
#include <poll.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "os/platform.h"
#include "os/platform_internal.h"

namespace platform {
namespace {

// strerror_r comes in two flavours: GNU's returns the text, POSIX's fills the buffer.
[[maybe_unused]] const char* errorText(const char* text, const char*) { return text; }
[[maybe_unused]] const char* errorText(int failed, const char* buffer) {
  return failed ? "unknown error" : buffer;
}

// strerror_r rather than strerror: reasons are composed on worker threads.
Error reason(int err) {
  char buffer[256];
  return Error{errorText(strerror_r(err, buffer, sizeof buffer), buffer)};
}

// Whether the open file `fd` lies on a file system of the kind `magic`
// (statfs(2)'s f_type); false where that cannot be asked.
bool onFileSystem(int fd, long magic) {
  struct statfs fs {};
  return fstatfs(fd, &fs) == 0 && fs.f_type == magic;
}

}  // namespace

PathStyle pathStyle() { return PathStyle::posix; }

Result<std::vector<std::string_view>> commandLine(int argc, char** argv) {
  return std::vector<std::string_view>(argv, argv + argc);
}

Result<std::string> executablePath() {
  std::string path(256, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return Error{"readlink /proc/self/exe: " + reason(errno).text};
    if (static_cast<std::size_t>(n) < path.size()) {
      path.resize(static_cast<std::size_t>(n));
      return path;
    }
    path.resize(path.size() * 2);  // possibly truncated: try again with more room
  }
}

// The shell's job.
Matches filesMatching(const std::string&, std::span<const std::string>) {
  return {};
}

void keepMessagesOnScreen(bool) {}  // a terminal outlives the programs run in it

void loadLibrariesFromSystemOnly() {}  // the dynamic loader never looks beside the executable

std::optional<std::uint64_t> fileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

namespace {

class TerminalScreen final : public StatusScreen {
 public:
  std::size_t width() override {
    struct winsize size {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
    return size.ws_col;
  }
  void write(std::string_view text) override {
    (void)File::standardError().write(text);  // a line lost on a failing terminal is no loss
  }
  void title(std::string_view) override {}  // a terminal's title is its shell's
  // Several terminals read OSC 9 as a desktop notification, and none can be
  // known to take the progress sequence without reading the environment
  // (which the tool does not) or asking the terminal (whose answer would mix
  // with what the user types): nothing.
  void taskbar(std::optional<TaskbarMark>) override {}
  bool inForeground() override {
    // A terminal that is not this process's controlling one has no jobs.
    const pid_t front = tcgetpgrp(STDERR_FILENO);
    return front < 0 || front == getpgrp();
  }
  bool showsStandardOutput() override { return isatty(STDOUT_FILENO); }
};

}  // namespace

std::unique_ptr<StatusScreen> StatusScreen::open() {
  if (!isatty(STDERR_FILENO)) return nullptr;
  // A reader of standard output that goes away ends the process by SIGPIPE,
  // as pipelines expect; a status line it showed goes first. A SIGPIPE the
  // process was started with ignored stays so.
  static const bool watched = [] {
    struct sigaction current;
    if (sigaction(SIGPIPE, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return false;
    struct sigaction last {};
    last.sa_handler = [](int) {
      sayLastWords();
      raise(SIGPIPE);  // now with its default action
    };
    sigemptyset(&last.sa_mask);
    last.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
    return sigaction(SIGPIPE, &last, nullptr) == 0;
  }();
  (void)watched;
  return std::make_unique<TerminalScreen>();
}

std::size_t openFileLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return SIZE_MAX;
  return static_cast<std::size_t>(limit.rlim_cur);
}

PathKind statPath(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return errno == ENOENT || errno == ENOTDIR ? PathKind::missing : PathKind::failed;
  return S_ISDIR(st.st_mode) ? PathKind::directory : PathKind::file;
}

Result<File> File::openRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return reason(errno);
  return File(fd, true);
}

Result<File> File::reopen(const std::string& path, const FileId& id) {
  // Without waiting: a FIFO put where the file was would hold the open until
  // a writer came.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return reason(errno);
  File file(fd, true);
  if (file.id() != id) return Error{"not the file opened before"};
  // Reads of the same file wait as those of any file opened for them.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return reason(errno);
  return file;
}

Result<File> File::openLog(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return reason(errno);
  return File(fd, true);
}

// Requests to stop are blocked in every thread and taken by one thread of
// the watch's own with sigwaitinfo, so that nothing runs in a signal handler.
//
// One state decides between the two ways the watch ends: the watch thread
// takes a request (watching -> flushing: it writes the lines and ends the
// process by that signal), or stop() closes it (watching -> closing: stop
// wakes it with a signal of its own and joins it). Whoever moves first wins;
// a stop() that loses waits for the flush, which never returns.
struct InterruptWatch::Watch {
 public:
  Watch() {
    sigemptyset(&set_);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      // One the process was started with ignored (nohup, a background job) stays so.
      struct sigaction current;
      if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
        sigaddset(&set_, sig);
    }
    mask(SIG_BLOCK, &set_, &previous_);
  }

  ~Watch() {
    stop();
    // Requests still pending are delivered now, with their default action;
    // so is one the watch took after the run was done with it.
    mask(SIG_SETMASK, &previous_, nullptr);
    if (late_ != 0) raise(late_);
  }

  void start(std::function<void()> onInterrupt) {
    if (sigisemptyset(&set_)) return;
    onInterrupt_ = std::move(onInterrupt);
    try {
      thread_ = std::thread(&Watch::watch, this);
    } catch (const std::system_error&) {
      // No thread to take them: this thread takes them with their default
      // action, which ends the process without writing the lines held.
      mask(SIG_UNBLOCK, &set_, nullptr);
    }
  }

  void stop() {
    if (!thread_.joinable()) return;
    State expected = State::watching;
    if (state_.compare_exchange_strong(expected, State::closing)) {
      const int err = pthread_kill(thread_.native_handle(), firstOf(set_));
      if (err != 0) internalFault("pthread_kill: " + reason(err).text);
    }
    // Closing, the thread returns at the wake-up; flushing, it ends the
    // process and this never returns.
    thread_.join();
  }

 private:
  enum class State { watching, flushing, closing };

  void watch() {
    int sig;
    for (;;) {
      siginfo_t info;
      sig = sigwaitinfo(&set_, &info);
      if (sig < 0) continue;  // EINTR
      State expected = State::watching;
      if (state_.compare_exchange_strong(expected, State::flushing)) break;
      // Closed: stop() woke this thread with a signal from this process
      // (glibc reports pthread_kill's as SI_TKILL or SI_USER, so the sender's
      // process is what tells them apart). A request from elsewhere that came
      // first is kept for the destructor to deliver.
      if (info.si_pid != getpid()) late_ = sig;
      return;
    }
    // From here a second request ends the process at once, by its default
    // action, here: a write to a stuck destination cannot keep it alive.
    mask(SIG_UNBLOCK, &set_, nullptr);
    onInterrupt_();
    // Death by the signal itself, as a shell, `timeout` or a script expects.
    signal(sig, SIG_DFL);
    raise(sig);
    _exit(128 + sig);  // not reached: the default action of each is to end the process
  }

  // The first of SIGINT, SIGTERM, SIGHUP in set.
  static int firstOf(const sigset_t& set) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
      if (sigismember(&set, sig)) return sig;
    return SIGINT;
  }

  // pthread_sigmask fails only on a bad argument: a fault of this code.
  static void mask(int how, const sigset_t* set, sigset_t* old) {
    const int err = pthread_sigmask(how, set, old);
    if (err != 0) internalFault("pthread_sigmask: " + reason(err).text);
  }

  sigset_t set_;
  sigset_t previous_;
  std::function<void()> onInterrupt_;
  std::atomic<State> state_{State::watching};
  int late_ = 0;  // a request taken while closing; read after the join
  std::thread thread_;
};

InterruptWatch::InterruptWatch() : watch_(std::make_unique<Watch>()) {}
InterruptWatch::~InterruptWatch() = default;
void InterruptWatch::start(std::function<void()> onInterrupt) { watch_->start(std::move(onInterrupt)); }
void InterruptWatch::stop() { watch_->stop(); }

File File::standardOutput() { return File(STDOUT_FILENO, false); }
File File::standardError() { return File(STDERR_FILENO, false); }

Result<std::size_t> File::read(std::span<std::byte> buffer) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle_), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return reason(errno);
  }
}

Result<std::optional<std::size_t>> File::readFromMemory(std::span<std::byte> buffer) {
  iovec piece{buffer.data(), buffer.size()};
  for (;;) {
    // Offset -1: from the file's position, moving it on, as read(2) does.
    ssize_t n = preadv2(static_cast<int>(handle_), &piece, 1, -1, RWF_NOWAIT);
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    // EAGAIN: not all in memory; EOPNOTSUPP: this file system cannot tell.
    if (errno == EAGAIN || errno == EOPNOTSUPP) return std::optional<std::size_t>();
    if (errno != EINTR) return reason(errno);
  }
}

bool File::rewind() { return lseek(static_cast<int>(handle_), 0, SEEK_SET) == 0; }

void File::willReadInOrder() {
  (void)posix_fadvise(static_cast<int>(handle_), 0, 0, POSIX_FADV_SEQUENTIAL);
}

void File::willNeedStart(std::uint64_t bytes) const {
  (void)posix_fadvise(static_cast<int>(handle_), 0, static_cast<off_t>(bytes), POSIX_FADV_WILLNEED);
}

void File::awaitWriter() {
  // A FIFO opened without waiting (as io_uring opens one) reports no
  // hang-up until a writer has come, so poll waits for one; a file is
  // readable at once.
  pollfd wanted{static_cast<int>(handle_), POLLIN, 0};
  while (poll(&wanted, 1, -1) < 0 && errno == EINTR) {
  }
}

std::optional<std::uint64_t> File::size() const {
  struct stat st;
  if (fstat(static_cast<int>(handle_), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<FileId> File::id() const {
  // An inode number is reused at once on most file systems: a file or a
  // FIFO made where a file was deleted can have the file's. Its kind, birth
  // time (to the file system's clock tick, a few ms) and generation (a
  // number ext4, btrfs and XFS give each new inode) tell them apart.
  const int fd = static_cast<int>(handle_);
  struct statx sx {};
  if (statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO | STATX_BTIME | STATX_MTIME | STATX_SIZE,
            &sx) != 0)
    return std::nullopt;
  const dev_t device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  // FUSE numbers a file anew once the kernel forgets it (memory wanted
  // elsewhere, a dropped cache) unless its server keeps numbers of its own:
  // there every file waiting for its disk had lost its line. Its kind, size
  // and last change tell it instead.
  if (onFileSystem(fd, FUSE_SUPER_MAGIC)) {
    const std::uint64_t changed =
        static_cast<std::uint64_t>(sx.stx_mtime.tv_sec) * 1000000000u + sx.stx_mtime.tv_nsec;
    return FileId{device, sx.stx_size, changed << 4 ^ (sx.stx_mode & S_IFMT) >> 12};
  }
  const std::uint64_t born =
      (sx.stx_mask & STATX_BTIME)
          ? static_cast<std::uint64_t>(sx.stx_btime.tv_sec) * 1000000000u + sx.stx_btime.tv_nsec
          : 0;
  unsigned int generation = 0;
  if (S_ISREG(sx.stx_mode) && ioctl(fd, FS_IOC_GETVERSION, &generation) != 0) generation = 0;
  return FileId{device, sx.stx_ino,
                (born << 4 ^ (sx.stx_mode & S_IFMT) >> 12) ^ std::uint64_t{generation} << 32};
}

bool File::isDirectory() const {
  struct stat st;
  return fstat(static_cast<int>(handle_), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<Error> File::write(std::string_view data) {
  // SIGPIPE keeps its default disposition, so a reader that went away ends
  // the process quietly here, as pipelines expect.
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return reason(errno);
    }
    if (n == 0) return Error{"short write"};  // never loop on a writer that takes nothing
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

std::optional<Error> File::close() {
  if (!owned_) return std::nullopt;
  int fd = static_cast<int>(std::exchange(handle_, -1));
  owned_ = false;
  // The descriptor is gone whatever close says, so EINTR is not retried.
  if (::close(fd) != 0 && errno != EINTR) return reason(errno);
  return std::nullopt;
}

namespace {

// The first line of a small text file, or nothing.
std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The device numbers in a sysfs "dev" file ("8:1"), or nullopt.
std::optional<dev_t> devNumbers(const std::string& path) {
  unsigned major = 0, minor = 0;
  if (std::sscanf(firstLine(path).c_str(), "%u:%u", &major, &minor) != 2) return std::nullopt;
  return makedev(major, minor);
}

// The block device beneath a file system with no block device of its own
// in st_dev (btrfs gives each subvolume a number of its own; overlayfs,
// FUSE and shares have none): the source of the mount the open file is on,
// where that is a block device.
std::optional<dev_t> mountSourceDevice(int fd) {
  struct statx sx {};
  if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 || !(sx.stx_mask & STATX_MNT_ID))
    return std::nullopt;
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream text;
  text << in.rdbuf();
  const std::optional<std::string> source = mountSource(text.str(), sx.stx_mnt_id);
  if (!source) return std::nullopt;
  struct stat st;
  if (stat(source->c_str(), &st) == 0) {
    if (!S_ISBLK(st.st_mode)) return std::nullopt;
    return st.st_rdev;
  }
  // No node to ask (a container without /dev): sysfs names the device.
  return sourceNumbers("/sys", *source);
}

}  // namespace

std::optional<std::string> mountSource(std::string_view mountinfo, std::uint64_t mountId) {
  // Each line: ID PARENT MAJ:MIN ROOT POINT OPTIONS [FIELDS...] - TYPE SOURCE SUPER
  while (!mountinfo.empty()) {
    const std::size_t eol = std::min(mountinfo.find('\n'), mountinfo.size());
    const std::string_view line = mountinfo.substr(0, eol);
    mountinfo.remove_prefix(std::min(eol + 1, mountinfo.size()));
    unsigned long long id = 0;
    if (std::sscanf(std::string(line.substr(0, line.find(' '))).c_str(), "%llu", &id) != 1 ||
        id != mountId)
      continue;
    const std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(dash + 3);
    rest.remove_prefix(std::min(rest.find(' ') + 1, rest.size()));  // the type
    const std::string_view field = rest.substr(0, rest.find(' '));
    // The kernel writes a space, a tab, a line feed and a backslash in a
    // field as \040, \011, \012 and \134.
    std::string source;
    for (std::size_t i = 0; i < field.size(); ++i) {
      if (field[i] == '\\' && i + 3 < field.size() &&
          field.substr(i + 1, 3).find_first_not_of("01234567") == std::string_view::npos) {
        source += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                    (field[i + 3] - '0'));
        i += 3;
      } else {
        source += field[i];
      }
    }
    // A source that is no path (overlay, tmpfs, a share's server:path)
    // names no device; looked up, it would be taken from the working folder.
    if (!source.starts_with('/')) return std::nullopt;
    return source;
  }
  return std::nullopt;
}

std::optional<dev_t> sourceNumbers(const std::string& sysfs, const std::string& source) {
  const std::string classes = sysfs + "/class/block/";
  const std::string name = source.substr(source.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // /dev/sdb2, /dev/loop0, /dev/nvme0n1p2: the kernel's own name.
  if (source == "/dev/" + name) return devNumbers(classes + name + "/dev");
  // /dev/mapper/vg-lv: the device-mapper device of that name.
  if (source == "/dev/mapper/" + name) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(classes, ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string device = it->path().string();
      if (firstLine(device + "/dm/name") == name) return devNumbers(device + "/dev");
    }
  }
  return std::nullopt;
}

Storage blockDevice(const std::string& sysfs, unsigned major, unsigned minor) {
  const Storage unknown{makedev(major, minor), Storage::Label::unknown};
  char resolved[PATH_MAX];
  const std::string link =
      sysfs + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
  if (!realpath(link.c_str(), resolved)) return unknown;  // no block device: FUSE, a share, tmpfs
  std::string disk = resolved;
  // Down a stack of layers over one device (device-mapper: LVM, LUKS), to
  // the device beneath; several beneath (RAID) are the stack's own affair.
  for (int depth = 0; depth < 8; ++depth) {
    std::vector<std::string> slaves;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(disk + "/slaves", ec), end; !ec && it != end;
         it.increment(ec))
      slaves.push_back(it->path().string());
    if (slaves.size() != 1 || !realpath(slaves.front().c_str(), resolved)) break;
    disk = resolved;
  }
  // A partition's disk is the folder above it.
  if (access((disk + "/partition").c_str(), F_OK) == 0) disk.erase(disk.rfind('/'));
  const std::optional<dev_t> id = devNumbers(disk + "/dev");
  if (!id) return unknown;
  const std::string rotational = firstLine(disk + "/queue/rotational");
  return {*id, rotational == "0"   ? Storage::Label::solid
               : rotational == "1" ? Storage::Label::seeks
                                   : Storage::Label::unknown};
}

std::optional<Storage> storageOf(const File& file, std::string_view) {
  const int fd = static_cast<int>(FileHandles::handleOf(file));
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Each device is asked once; the answers are kept for the process's life.
  static std::mutex mutex;
  static std::map<dev_t, Storage> known;
  std::lock_guard lock(mutex);
  auto it = known.find(st.st_dev);
  if (it == known.end()) {
    dev_t device = st.st_dev;
    if (major(device) == 0) device = mountSourceDevice(fd).value_or(device);
    Storage storage = blockDevice("/sys", major(device), minor(device));
    // overlayfs keeps no pages of its own: its files' are their layers'.
    storage.memoryTold = !onFileSystem(fd, OVERLAYFS_SUPER_MAGIC);
    it = known.emplace(st.st_dev, storage).first;
  }
  return it->second;
}

std::optional<Held> inMemory(const File& file) {
  const int fd = static_cast<int>(FileHandles::handleOf(file));
  // cachestat(2), from Linux 6.5 on; its number is the same on every architecture.
  constexpr long kCachestat = 451;
  struct {
    std::uint64_t offset, length;
  } range{0, 0};  // length 0: to the end of the file
  struct {
    std::uint64_t cached, dirty, writeback, evicted, recentlyEvicted;
  } stat{};
  if (syscall(kCachestat, fd, &range, &stat, 0) != 0) return std::nullopt;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  if (stat.cached >= (static_cast<std::uint64_t>(st.st_size) + page - 1) / page) return Held::all;
  return stat.cached > 0 ? Held::some : Held::none;
}

namespace {

// io_uring: a ring of requests shared with the kernel, so that the opens,
// reads and closes of many files cost one system call together.
class Uring final : public FileBatch {
 public:
  static std::unique_ptr<FileBatch> make(std::size_t slots) {
    auto batch = std::unique_ptr<Uring>(new Uring);
    batch->reads_.resize(slots);
    batch->inFlight_.assign(slots, kIdle);
    // Room for one open or read per slot and as many closes beside them.
    const auto entries = static_cast<unsigned>(2 * slots);
    io_uring_params params{};
    if (io_uring_queue_init_params(entries, &batch->ring_, &params) < 0) return nullptr;
    batch->live_ = true;
    ringsEnded().load(std::memory_order_acquire);
    // Reads must go on from the file's own position, where the one-by-one
    // reads that may follow them expect it.
    if (!(params.features & IORING_FEAT_RW_CUR_POS)) return nullptr;
    io_uring_probe* probe = io_uring_get_probe_ring(&batch->ring_);
    const bool supported = probe && io_uring_opcode_supported(probe, IORING_OP_OPENAT) &&
                           io_uring_opcode_supported(probe, IORING_OP_READ) &&
                           io_uring_opcode_supported(probe, IORING_OP_CLOSE) &&
                           io_uring_opcode_supported(probe, IORING_OP_ASYNC_CANCEL);
    io_uring_free_probe(probe);
    if (!supported) return nullptr;
    return batch;
  }

  ~Uring() override {
    if (!live_) return;
    std::vector<Done> ignored;  // files opened meanwhile close as it goes
    if (requests_ > 0) {
      // Buffers and paths in flight belong to the caller and are about to
      // go: nothing may still write to them once this returns. Each is
      // called off by its own tag, which every kernel with io_uring's
      // opens and reads can do (calling off all at once needs 5.19).
      cancelling_ = true;
      for (std::uint64_t tag : inFlight_) {
        if (tag == kIdle) continue;
        io_uring_sqe* sqe = entry();
        io_uring_prep_cancel64(sqe, tag, 0);
        io_uring_sqe_set_data64(sqe, kOther);
        ++pending_;
      }
    }
    while (pending_ > 0) wait(ignored);
    io_uring_queue_exit(&ring_);
    ringsEnded().fetch_add(1, std::memory_order_release);
  }

  bool batched() const override { return true; }

  void open(std::size_t slot, const std::string& path) override {
    io_uring_sqe* sqe = entry();
    io_uring_prep_openat(sqe, AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY, 0);
    io_uring_sqe_set_data64(sqe, slot * 4 + kOpen);
    inFlight_[slot] = slot * 4 + kOpen;
    ++pending_;
    ++requests_;
  }

  void read(std::size_t slot, File& f, std::span<std::byte> buffer, bool fromMemory) override {
    queueRead(slot, static_cast<int>(FileHandles::handleOf(f)), buffer, fromMemory);
  }

  void close(File f) override {
    const auto fd = static_cast<int>(FileHandles::release(f));
    if (fd < 0) return;
    io_uring_sqe* sqe = entry();
    io_uring_prep_close(sqe, fd);
    io_uring_sqe_set_data64(sqe, kOther);
    ++pending_;
  }

  std::size_t pending() const override { return pending_; }

  void wait(std::vector<Done>& done) override {
    if (pending_ == 0) return;
    submitAndWait();
    unsigned head;
    unsigned seen = 0;
    io_uring_cqe* cqe;
    io_uring_for_each_cqe(&ring_, head, cqe) {
      ++seen;
      take(io_uring_cqe_get_data64(cqe), cqe->res, done);
    }
    io_uring_cq_advance(&ring_, seen);
  }

 private:
  enum : std::uint64_t { kOpen, kRead, kOther };  // what a request is, in its low bits
  static constexpr std::uint64_t kIdle = ~std::uint64_t{0};  // a slot with no request
  Uring() = default;

  // A ring's memory is mapped by system calls that ThreadSanitizer does not
  // see, and a ring ended on one thread may be mapped again at the same
  // address for another: this count tells it that the new ring comes after
  // the old one ended, as the kernel makes it.
  static std::atomic<unsigned>& ringsEnded() {
    static std::atomic<unsigned> count{0};
    return count;
  }

  // Sends what is queued and waits until some request is done.
  void submitAndWait() {
    // With nothing left to send and something done, the kernel has nothing to add.
    while (io_uring_sq_ready(&ring_) > 0 || io_uring_cq_ready(&ring_) == 0) {
      const int r = io_uring_submit_and_wait(&ring_, 1);
      if (r >= 0) return;
      // The completion queue is full: take what is in it first.
      if (r == -EBUSY || r == -EAGAIN) return;
      if (r != -EINTR) {
        // The requests' fate is unknown and the caller's buffers may still
        // be written: there is no safe way to go on.
        internalFault("io_uring_enter: " + reason(-r).text);
      }
    }
  }

  // Takes in one completion: the request tagged `data` ended with `res`.
  void take(std::uint64_t data, int res, std::vector<Done>& done) {
    --pending_;
    const std::size_t slot = data / 4;
    if (data % 4 == kOther) return;  // a close or a cancel: nothing to tell
    --requests_;
    inFlight_[slot] = kIdle;
    if (data % 4 == kOpen) {
      done.push_back(res >= 0 ? openDone(slot, FileHandles::adopt(res))
                              : openDone(slot, reason(-res)));
    } else if (res == -EINTR && !cancelling_) {
      // Interrupted before any data moved: ask again, as read(2)'s callers do.
      queueRead(slot, reads_[slot].fd, reads_[slot].buffer, reads_[slot].fromMemory);
    } else if (reads_[slot].fromMemory && (res == -EAGAIN || res == -EOPNOTSUPP)) {
      done.push_back(readDone(slot, std::optional<std::size_t>()));
    } else {
      done.push_back(res >= 0 ? readDone(slot, static_cast<std::size_t>(res))
                              : readDone(slot, Result<std::size_t>(reason(-res))));
    }
  }

  // Queues reading into buffer from the file's position (offset -1: as
  // read(2) does, moving it on); `fromMemory`: only what memory holds.
  void queueRead(std::size_t slot, int fd, std::span<std::byte> buffer, bool fromMemory) {
    io_uring_sqe* sqe = entry();
    io_uring_prep_read(sqe, fd, buffer.data(), static_cast<unsigned>(buffer.size()),
                       static_cast<std::uint64_t>(-1));
    if (fromMemory) sqe->rw_flags = RWF_NOWAIT;
    io_uring_sqe_set_data64(sqe, slot * 4 + kRead);
    reads_[slot] = {fd, buffer, fromMemory};
    inFlight_[slot] = slot * 4 + kRead;
    ++pending_;
    ++requests_;
  }

  // A free submission entry, sending the queued ones first if all are taken.
  io_uring_sqe* entry() {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    while (!sqe) {
      // The completion queue has room for twice the entries, and nothing is
      // left in it unread between calls, so only a broken ring refuses.
      const int r = io_uring_submit(&ring_);
      if (r < 0 && r != -EINTR) internalFault("io_uring_submit: " + reason(-r).text);
      sqe = io_uring_get_sqe(&ring_);
    }
    return sqe;
  }

  io_uring ring_{};
  bool live_ = false;
  bool cancelling_ = false;  // what is in flight is being called off
  std::size_t pending_ = 0;   // requests of any kind not yet completed
  std::size_t requests_ = 0;  // of them, opens and reads
  struct Read {
    int fd = -1;
    std::span<std::byte> buffer;
    bool fromMemory = false;
  };
  std::vector<Read> reads_;  // each slot's read, to ask again if interrupted
  std::vector<std::uint64_t> inFlight_;  // each slot's request's tag, or kIdle
};

}  // namespace

std::unique_ptr<FileBatch> systemFileBatch(std::size_t slots) { return Uring::make(slots); }

}  // namespace platform

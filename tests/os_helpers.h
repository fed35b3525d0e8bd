#pragma once

// What some tests need of the OS beyond the platform layer: FIFOs, an
// io_uring probe, a file whose reads fail part way, the threads that run and
// a lower limit on open files. Where a system has no such thing the helpers
// say so, and the test skips at run time.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "os/platform.h"
#include "os/platform_internal.h"

#if defined(__linux__)
#include <fcntl.h>
#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace os {

/// Writes the file at `path` back to its disk and waits for that (Linux;
/// nothing elsewhere): a page under writeback is locked, and a read of
/// memory alone then says it would wait.
inline void writeBack([[maybe_unused]] const std::string& path) {
#if defined(__linux__)
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
#endif
}

/// The writing end of a new FIFO at `path`, opened read-write so that neither
/// end's open waits for the other; nullopt where there are no FIFOs.
class Fifo {
 public:
  static std::optional<Fifo> make([[maybe_unused]] const std::string& path) {
#if defined(__linux__)
    if (mkfifo(path.c_str(), 0600) != 0) return std::nullopt;
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) return std::nullopt;
    return Fifo(fd);
#else
    return std::nullopt;
#endif
  }
  /// Makes a FIFO at `path` with no end open; false where there are no FIFOs.
  static bool makeUnopened([[maybe_unused]] const std::string& path) {
#if defined(__linux__)
    return mkfifo(path.c_str(), 0600) == 0;
#else
    return false;
#endif
  }
  Fifo(Fifo&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fifo& operator=(Fifo&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;
  ~Fifo() {
#if defined(__linux__)
    if (fd_ >= 0) ::close(fd_);
#endif
  }
  /// True once a reader has taken every byte written (false where it
  /// cannot tell): a reader that has them has the FIFO open.
  bool drained() {
#if defined(__linux__)
    int pending = 0;
    return ::ioctl(fd_, FIONREAD, &pending) == 0 && pending == 0;
#else
    return false;
#endif
  }
  /// Writes all of data; false if it could not.
  bool write([[maybe_unused]] std::string_view data) {
#if defined(__linux__)
    return ::write(fd_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
#else
    return false;
#endif
  }

 private:
  explicit Fifo(int fd) : fd_(fd) {}
  int fd_;
};

/// Opens `path` for writing, waiting for a reader, writes data and closes
/// it; false where there are no FIFOs or the write failed.
inline bool writeToFifo([[maybe_unused]] const std::string& path,
                        [[maybe_unused]] std::string_view data) {
#if defined(__linux__)
  const int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0) return false;
  const bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ::close(fd);
  return ok;
#else
  return false;
#endif
}

/// The calling thread's number in the OS (Linux; 0 elsewhere).
inline long threadNumber() {
#if defined(__linux__)
  return syscall(SYS_gettid);
#else
  return 0;
#endif
}

/// Whether the thread numbered `number` (see threadNumber) of this process
/// still runs (Linux; false elsewhere).
inline bool threadRuns([[maybe_unused]] long number) {
#if defined(__linux__)
  return ::access(("/proc/self/task/" + std::to_string(number)).c_str(), F_OK) == 0;
#else
  return false;
#endif
}

/// The numbers of the threads this process runs (Linux; nullopt elsewhere).
inline std::optional<std::set<long>> threadNumbers() {
#if defined(__linux__)
  std::error_code error;
  std::set<long> numbers;
  for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
       it.increment(error))
    numbers.insert(std::stol(it->path().filename().string()));
  if (error) return std::nullopt;
  return numbers;
#else
  return std::nullopt;
#endif
}

/// Lowers the limit on this process's open files to `limit` while it lives
/// (Linux; nothing elsewhere).
class OpenFileLimit {
 public:
  explicit OpenFileLimit([[maybe_unused]] std::size_t limit) {
#if defined(__linux__)
    if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    struct rlimit lower = saved_;
    lower.rlim_cur = std::min<rlim_t>(limit, saved_.rlim_cur);
    lowered_ = setrlimit(RLIMIT_NOFILE, &lower) == 0;
#endif
  }
  ~OpenFileLimit() {
#if defined(__linux__)
    if (lowered_) setrlimit(RLIMIT_NOFILE, &saved_);
#endif
  }
  OpenFileLimit(const OpenFileLimit&) = delete;
  OpenFileLimit& operator=(const OpenFileLimit&) = delete;

 private:
#if defined(__linux__)
  struct rlimit saved_ {};
  bool lowered_ = false;
#endif
};

/// True when the kernel offers io_uring to this process.
inline bool kernelOffersIoUring() {
#if defined(__linux__)
  io_uring_params params{};
  const long fd = syscall(__NR_io_uring_setup, 4, &params);
  if (fd < 0) return false;
  ::close(static_cast<int>(fd));
  return true;
#else
  return false;
#endif
}

/// A file whose first read gives `good` bytes (a multiple of the page size)
/// and whose next read fails: this process's memory, read through
/// /proc/self/mem from a mapping followed by a hole. nullopt where there is
/// no such file.
class FailingPartWay {
 public:
  static std::optional<platform::File> open([[maybe_unused]] std::size_t good) {
#if defined(__linux__)
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* map = mmap(nullptr, good + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
    if (map == MAP_FAILED) return std::nullopt;
    auto* bytes = static_cast<unsigned char*>(map);
    for (std::size_t i = 0; i < good; ++i) bytes[i] = static_cast<unsigned char>(i * 7);
    munmap(bytes + good, page);  // the hole; the good part stays mapped for good
    const int fd = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    if (lseek(fd, static_cast<off_t>(reinterpret_cast<std::uintptr_t>(map)), SEEK_SET) < 0) {
      ::close(fd);
      return std::nullopt;
    }
    return platform::FileHandles::adopt(fd);
#else
    return std::nullopt;
#endif
  }

};

}  // namespace os

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform.h"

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

}  // namespace

PathStyle pathStyle() { return PathStyle::posix; }

std::vector<std::string_view> commandLine(int argc, char** argv) {
  return std::vector<std::string_view>(argv, argv + argc);
}

Result<std::string> executablePath() {
  std::string path(256, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return {{}, Error{"readlink /proc/self/exe: " + reason(errno).text}};
    if (static_cast<std::size_t>(n) < path.size()) {
      path.resize(static_cast<std::size_t>(n));
      return {std::move(path), {}};
    }
    path.resize(path.size() * 2);  // possibly truncated: try again with more room
  }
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
  if (fd < 0) return {{}, reason(errno)};
  return {File(fd, true), {}};
}

Result<File> File::openLog(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return {{}, reason(errno)};
  return {File(fd, true), {}};
}

File File::standardOutput() { return File(STDOUT_FILENO, false); }
File File::standardError() { return File(STDERR_FILENO, false); }

Result<std::size_t> File::read(std::span<std::byte> buffer) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle_), buffer.data(), buffer.size());
    if (n >= 0) return {static_cast<std::size_t>(n), {}};
    if (errno != EINTR) return {0, reason(errno)};
  }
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

}  // namespace platform

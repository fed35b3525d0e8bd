#pragma once

// The operating system as this tool sees it. One implementation file per
// platform; nothing here names an OS header or type.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "path.h"

namespace platform {

/// The path rules of this platform.
PathStyle pathStyle();

/// The command-line words as UTF-8, program name first. The text they view
/// stays valid for the life of the process.
std::vector<std::string_view> commandLine(int argc, char** argv);

/// Full path of the running executable; err names the failed call and the OS's reason.
Result<std::string> executablePath();

/// How many files this process may hold open at once.
std::size_t openFileLimit();

/// What a query that follows symbolic links finds at a path.
enum class PathKind {
  file,       ///< Exists and is not a directory.
  directory,
  missing,    ///< The path or a directory on its way does not exist.
  failed,     ///< Any other failure (no access, malformed name, ...).
};
PathKind statPath(const std::string& path);

/// An open file or stream. Move-only; closes what it owns when destroyed.
/// Errors carry the OS's reason alone; callers add the operation and path.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  /// Opens an existing file for reading, sharing it with other readers and writers.
  static Result<File> openRead(const std::string& path);
  /// Opens the log for appending in one step, creating it (mode 0666 before
  /// umask) when missing and never truncating it.
  static Result<File> openLog(const std::string& path);
  /// The process's standard output or error; never closed by this object.
  static File standardOutput();
  static File standardError();

  /// Reads up to buffer.size() bytes; 0 means end of file.
  Result<std::size_t> read(std::span<std::byte> buffer);
  /// True when the open file is a directory (some systems let one be opened
  /// for reading; reading it then fails).
  bool isDirectory() const;
  /// Writes all of data, in one system call unless the OS takes it in parts.
  std::optional<Error> write(std::string_view data);
  /// Closes an owned file and reports the OS's verdict; a no-op otherwise.
  std::optional<Error> close();

 private:
  File(std::intptr_t handle, bool owned) : handle_(handle), owned_(owned) {}
  std::intptr_t handle_ = -1;
  bool owned_ = false;
};

}  // namespace platform

#pragma once

// The operating system as this tool sees it. One implementation file per
// platform; nothing here names an OS header or type.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "os/taskbar.h"
#include "os/path.h"

namespace platform {

/// The path rules of this platform.
PathStyle pathStyle();

/// The command-line words as UTF-8, program name first, viewing text that lives
/// as long as the process; or why the system would not give them.
Result<std::vector<std::string_view>> commandLine(int argc, char** argv);

/// From now on, a library the process loads by name comes from the system's
/// folder alone (Windows: System32, never the executable's folder, where a
/// download could sit beside it); nothing on POSIX.
void loadLibrariesFromSystemOnly();

/// The files a wildcard word matches, as cmd's `for` would (no folders, hidden
/// or system files, none of `skip`), named by nameOfMatch in name order; none
/// where the shell expands wildcards itself (POSIX).
struct Matches {
  std::vector<std::string> names;
  bool whole = true;  ///< false: the folder could not be listed, or its listing was cut short
};
Matches filesMatching(const std::string& pattern, std::span<const std::string> skip);

/// Full path of the running executable, or the failed call and the OS's reason.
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

/// What tells one file from every other, even from one made later under a
/// number a deleted file had: its volume or device, its number there, and
/// (POSIX) its kind, birth time and generation, where the file system keeps
/// them (Windows' file index holds a count of the number's reuses).
struct FileId {
  std::uint64_t volume = 0;
  std::uint64_t number = 0;
  std::uint64_t birth = 0;
  bool operator==(const FileId&) const = default;
};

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
  /// Opens again, for reading, the file at `path` that was open as `id`
  /// before: fails (with "not the file opened before") where the name now
  /// leads elsewhere, a file put in its place or a FIFO, and never waits
  /// for a FIFO's writer.
  static Result<File> reopen(const std::string& path, const FileId& id);
  /// Opens the log for appending in one step, creating it (mode 0666 before
  /// umask) when missing and never truncating it.
  static Result<File> openLog(const std::string& path);
  /// The process's standard output or error; never closed by this object.
  static File standardOutput();
  static File standardError();

  /// Reads up to buffer.size() bytes; 0 means end of file.
  Result<std::size_t> read(std::span<std::byte> buffer);
  /// Reads as read() does, but only what memory already holds: nullopt,
  /// reading nothing, where the data would have to come from the device or
  /// the OS cannot tell (Windows).
  Result<std::optional<std::size_t>> readFromMemory(std::span<std::byte> buffer);
  /// Goes back to the start of the file; false where it cannot (a pipe).
  bool rewind();
  /// Waits until a read finds data or an end that a writer made: a FIFO
  /// that a batch opened before its writer came would otherwise read as
  /// ended at once (POSIX). At once for anything else, and on Windows.
  void awaitWriter();
  /// Tells the OS the file will be read from its start to its end, so that
  /// it reads further ahead (POSIX); nothing on Windows.
  void willReadInOrder();
  /// Asks the OS to read the file's first `bytes` now, in as few requests
  /// as it can (POSIX); nothing on Windows.
  void willNeedStart(std::uint64_t bytes) const;
  /// The size of the open file; nullopt where it has none (a pipe).
  std::optional<std::uint64_t> size() const;
  /// What tells this open file from every other; nullopt where the OS
  /// will not say.
  std::optional<FileId> id() const;
  /// True when the open file is a directory (some systems let one be opened
  /// for reading; reading it then fails).
  bool isDirectory() const;
  /// Writes all of data, in one system call unless the OS takes it in parts.
  std::optional<Error> write(std::string_view data);
  /// Closes an owned file and reports the OS's verdict; a no-op otherwise.
  std::optional<Error> close();

 private:
  friend struct FileHandles;
  File(std::intptr_t handle, bool owned) : handle_(handle), owned_(owned) {}
  std::intptr_t handle_ = -1;
  bool owned_ = false;
};

/// Opens, reads and closes many files together, queued requests going to the
/// OS in one call where it takes them so (io_uring), else one by one. One
/// thread's; a slot has one request in flight, whose arguments must outlive it.
class FileBatch {
 public:
  /// A finished request.
  struct Done {
    enum class Kind {
      openFailed,   ///< err holds the OS's reason
      opened,       ///< file is the file opened
      readFailed,   ///< err holds the OS's reason
      data,         ///< bytes (more than 0) were read into the slot's buffer
      endOfFile,    ///< a read found nothing more
      notInMemory,  ///< a read from memory only found that the device must be asked
    };
    std::size_t slot = 0;
    Kind kind = Kind::endOfFile;
    File file;
    std::size_t bytes = 0;
    std::optional<Error> err;
  };

  /// The OS's batching where it has it, else the one-by-one form.
  static std::unique_ptr<FileBatch> create(std::size_t slots);
  /// Carries out every request as it is queued (also for tests).
  static std::unique_ptr<FileBatch> oneByOne();
  /// Waits for every request still in flight.
  virtual ~FileBatch() = default;

  /// True when requests go to the OS in batches.
  virtual bool batched() const = 0;
  /// Queues opening an existing file for reading, as File::openRead does.
  virtual void open(std::size_t slot, const std::string& path) = 0;
  /// Queues reading up to buffer.size() bytes from f's current position;
  /// `fromMemory`: only what memory holds, as File::readFromMemory does.
  virtual void read(std::size_t slot, File& f, std::span<std::byte> buffer,
                    bool fromMemory = false) = 0;
  /// Queues closing a file opened for reading (its verdict is of no use).
  virtual void close(File f) = 0;
  /// Requests queued or in flight.
  virtual std::size_t pending() const = 0;
  /// Sends what is queued and waits until at least one request is done (if
  /// any is pending); appends every finished one to `done`.
  virtual void wait(std::vector<Done>& done) = 0;

 protected:
  /// The outcome of an open of `slot`, as a finished request.
  static Done openDone(std::size_t slot, Result<File> opened) {
    if (opened.failed()) return {slot, Done::Kind::openFailed, {}, 0, std::move(opened).error()};
    return {slot, Done::Kind::opened, std::move(opened).value(), 0, {}};
  }
  /// The outcome of a read of `slot`, as a finished request.
  static Done readDone(std::size_t slot, Result<std::size_t> read) {
    if (read.failed()) return {slot, Done::Kind::readFailed, {}, 0, std::move(read).error()};
    return {slot, *read ? Done::Kind::data : Done::Kind::endOfFile, {}, *read, {}};
  }
  /// The outcome of a read from memory only (nullopt: not in memory).
  static Done readDone(std::size_t slot, Result<std::optional<std::size_t>> read) {
    if (read.failed()) return readDone(slot, Result<std::size_t>(std::move(read).error()));
    if (!*read) return {slot, Done::Kind::notInMemory, {}, 0, {}};
    return readDone(slot, Result<std::size_t>(**read));
  }
};

/// Takes the requests to stop that a user or the system sends a running
/// process: SIGINT, SIGTERM and SIGHUP on POSIX (those not ignored when the
/// process started), Ctrl+C, Ctrl+Break and the console closing on Windows.
class InterruptWatch {
 public:
  /// Holds the requests back from this thread and every thread it starts, so
  /// that only the watch takes them: make it before any other thread, and
  /// start it before any work is worth saving.
  InterruptWatch();
  /// Stops watching and gives the requests back their default handling.
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  /// The first request from now on runs onInterrupt on a thread of its own,
  /// then ends the process as that request does by default; a second one
  /// while onInterrupt runs ends it at once.
  void start(std::function<void()> onInterrupt);
  /// Stops watching: afterwards onInterrupt is never called. If it is
  /// running, this waits, and the process ends before stop returns.
  void stop();

 private:
  struct Watch;  // each platform's own
  std::unique_ptr<Watch> watch_;
};

/// The storage a regular file is read from, as far as the tool tells disks
/// apart: one id for every file on the same disk (a file system's
/// subvolumes and snapshots, layers such as LVM or LUKS over one disk), and
/// what the disk says of itself, which is a first guess and no more.
struct Storage {
  enum class Label {
    seeks,    ///< it says it has a head to move (often untrue of virtual disks)
    solid,    ///< it says it has none
    unknown,  ///< it says nothing (a share, FUSE, overlayfs, a failed query)
  };
  std::uint64_t id;
  Label label;
  /// Whether the OS says what memory holds of its files (cachestat, a read
  /// of memory alone): not on Windows, nor through overlayfs, whose files
  /// show none of the pages their layers hold.
  bool memoryTold = true;
};
/// The storage the open `file`, opened by the name `name`, is read from;
/// nullopt where it is no regular file. Each device is asked once per
/// process; on Windows each folder's volume is asked once too (see Volumes).
std::optional<Storage> storageOf(const File& file, std::string_view name);

/// How much of a file memory holds.
enum class Held { none, some, all };
/// What memory holds of the open regular file, asked without reading it: a
/// read of memory alone still sets the device reading what is missing.
/// nullopt where the OS cannot tell (Linux before 6.5, or a sandbox that
/// refuses the call; Windows; no regular file).
std::optional<Held> inMemory(const File& file);

/// The size of the file at a path, following symbolic links; nullopt where
/// it is no file or cannot be asked.
std::optional<std::uint64_t> fileSize(const std::string& path);

/// Standard error's terminal (POSIX) or console (Windows), for a status line.
class StatusScreen {
 public:
  /// Standard error's terminal or console; null where it goes elsewhere.
  static std::unique_ptr<StatusScreen> open();
  /// Gives the window its own title back.
  virtual ~StatusScreen() = default;
  /// Columns the screen shows (80 where it cannot tell).
  virtual std::size_t width() = 0;
  /// Writes UTF-8 text as it is; unlike a message, it does not count as
  /// printed for keepMessagesOnScreen.
  virtual void write(std::string_view text) = 0;
  /// Shows `text` as the window's title where there is one (Windows); an
  /// empty text gives the window its own title back.
  virtual void title(std::string_view text) = 0;
  /// Shows `mark` on the window's taskbar button where the console can
  /// (Windows Terminal, the classic console); nullopt clears it.
  virtual void taskbar(std::optional<TaskbarMark> mark) = 0;
  /// False while the process is a job in the background of the terminal,
  /// where a write would stop it or mix with what the user types.
  virtual bool inForeground() = 0;
  /// True when standard output shows on this screen too.
  virtual bool showsStandardOutput() = 0;
};

/// At the end of a run, keeps a console window made for this run alone (a
/// drop onto the executable) open until a key or a minute has passed, where
/// it printed something; `lines`: the lines went to standard output.
void keepMessagesOnScreen(bool lines);

}  // namespace platform

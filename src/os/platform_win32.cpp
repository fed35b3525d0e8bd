// The platform layer on Win32: UTF-16 names in their long form, handles,
// the console, and the error texts the system gives.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>
#include <shobjidl.h>
#include <winioctl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "os/console_end.h"
#include "os/path.h"
#include "os/platform.h"
#include "os/platform_internal.h"
#include "common/utf.h"

namespace platform {
namespace {

std::string narrow(const wchar_t* text, std::size_t length) {
  return utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), length));
}

/// GetFullPathNameW's answer for path, grown to whatever length it needs.
std::optional<std::u16string> fullPathName(std::u16string_view path) {
  const std::wstring in(path.begin(), path.end());
  std::wstring out(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        GetFullPathNameW(in.c_str(), static_cast<DWORD>(out.size()), out.data(), nullptr);
    if (n == 0) return std::nullopt;
    if (n < out.size()) return std::u16string(out.data(), out.data() + n);
    out.resize(n);  // too small: n counts the terminator it needs
  }
}

/// The name Win32 file calls are given for a path: its long form, so that a
/// path beyond the old 260-character limit still opens. The path itself, as
/// typed, is what the tool prints.
std::wstring fileName(const std::string& path) {
  const std::u16string name = longPathForm(utf8ToUtf16(path), fullPathName);
  return std::wstring(name.begin(), name.end());
}

/// Turns WoW64 file-system redirection off on this thread while it lives, so
/// that a 32-bit process opens what a path under System32 names; no DLL may
/// load meanwhile, so it spans single file calls. Elsewhere it does nothing.
class NoRedirection {
 public:
  NoRedirection() : off_(Wow64DisableWow64FsRedirection(&old_) != 0) {}
  ~NoRedirection() {
    if (off_) Wow64RevertWow64FsRedirection(old_);
  }
  NoRedirection(const NoRedirection&) = delete;
  NoRedirection& operator=(const NoRedirection&) = delete;

 private:
  PVOID old_ = nullptr;
  bool off_;
};

/// A handle CreateFileW gave, or INVALID_HANDLE_VALUE with the reason why.
struct Created {
  HANDLE handle;
  DWORD error;  ///< GetLastError's code when handle is invalid
};

/// CreateFileW on a path's long form with redirection off. The error code is
/// taken inside, before turning redirection back on can change it.
Created createFile(const std::string& path, DWORD access, DWORD disposition, DWORD flags) {
  const std::wstring name = fileName(path);
  const NoRedirection noRedirection;
  const HANDLE h =
      CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, disposition, flags, nullptr);
  return {h, h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS};
}

/// The system's text for an error code, without its trailing period and line
/// end: in English, as the tool's own words are, or where this Windows has
/// no English messages in the user's language.
Error reason(DWORD code) {
  wchar_t* text = nullptr;
  DWORD n = 0;
  for (const DWORD language : {DWORD{MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)}, DWORD{0}}) {
    n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                           FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, language, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (n != 0) break;
  }
  if (n == 0) return Error{"error " + std::to_string(code)};
  while (n > 0 && (text[n - 1] == L'\r' || text[n - 1] == L'\n' || text[n - 1] == L' ' ||
                   text[n - 1] == L'.'))
    --n;
  std::string out = narrow(text, n);
  LocalFree(text);
  return Error{out};
}

Error lastError() { return reason(GetLastError()); }

HANDLE handleOf(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

/// Set once anything has been written to a console: a message someone may
/// still need to read.
std::atomic<bool> printedToConsole{false};

/// True when h is a console.
bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return GetConsoleMode(h, &mode) != 0;
}

/// The exit status of a run whose reader went away: that of any run that
/// could not write every line it owed.
constexpr UINT kReaderGoneStatus = 2;

// A function of one of the system's DLLs (loaded from System32 alone),
// or null where the DLL or the function is missing.
template <class Function>
Function systemFunction(const wchar_t* dll, const char* name) {
  const HMODULE module = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  const HMODULE loaded = module ? module : LoadLibraryW(dll);  // a Windows 7 without KB2533623
  if (!loaded) return nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(loaded, name)));
}

/// Whether an open handle names a directory; nullopt when the system will not say.
std::optional<bool> isDirectoryHandle(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return std::nullopt;
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

PathStyle pathStyle() { return PathStyle::windows; }

void loadLibrariesFromSystemOnly() {
  // Windows 8 on, and 7 with KB2533623; asked by name, so that a Windows 7
  // without it still starts. There only the current folder is taken out of
  // the search: bcrypt.dll, the one library loaded that is no known DLL, is
  // loaded by its full path anyway.
  const auto setDirectories =
      systemFunction<BOOL(WINAPI*)(DWORD)>(L"kernel32.dll", "SetDefaultDllDirectories");
  if (!setDirectories || !setDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) SetDllDirectoryW(L"");
}

Result<std::vector<std::string_view>> commandLine(int, char**) {
  // The CRT's argv is in the ANSI code page and loses what it cannot show;
  // the wide command line holds every name exactly. The UTF-8 text is kept
  // in one block that is never freed, as argv is elsewhere.
  std::string& text = *new std::string;
  int count = 0;
  wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!words) return Error{"CommandLineToArgvW: " + lastError().text};
  std::vector<std::size_t> ends;
  for (int i = 0; i < count; ++i) {
    text += narrow(words[i], wcslen(words[i]));
    ends.push_back(text.size());
  }
  LocalFree(words);
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t end : ends) {
    out.push_back(std::string_view(text).substr(start, end - start));
    start = end;
  }
  return out;
}

Result<std::string> executablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return Error{"GetModuleFileNameW: " + lastError().text};
    if (n < path.size()) return narrow(path.data(), n);
    path.resize(path.size() * 2);  // truncated: try again with more room
  }
}

Matches filesMatching(const std::string& pattern, std::span<const std::string> skip) {
  Matches matched;
  std::vector<std::string>& names = matched.names;
  WIN32_FIND_DATAW found;
  HANDLE search;
  DWORD error = 0;
  const Search asked = searchPattern(utf8ToUtf16(pattern), fullPathName);
  const std::wstring name(asked.pattern.begin(), asked.pattern.end());
  {
    const NoRedirection noRedirection;
    search = FindFirstFileExW(name.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                              nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) error = GetLastError();
  }
  if (search == INVALID_HANDLE_VALUE) {
    // Nothing matches or no such folder: a word naming nothing; else a failure.
    matched.whole = !listingFailed(error, 0);
    return matched;
  }
  // The files to leave out, as the listing's folder spells them.
  const std::wstring folder = name.substr(0, name.find_last_of(L'\\') + 1);
  std::vector<std::wstring> left;
  for (const std::string& path : skip) left.push_back(fileName(path));
  const auto isLeftOut = [&](const wchar_t* match) {
    const std::wstring full = folder + match;
    return std::any_of(left.begin(), left.end(), [&](const std::wstring& l) {
      return CompareStringOrdinal(full.c_str(), -1, l.c_str(), -1, TRUE) == CSTR_EQUAL;
    });
  };
  // Folders (among them "." and "..") are skipped, as any folder named is;
  // hidden and system files (desktop.ini, Thumbs.db), as cmd's for skips them.
  constexpr DWORD kSkipped =
      FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  do {
    if (found.dwFileAttributes & kSkipped || isLeftOut(found.cFileName)) continue;
    if (asked.noExtension && wcschr(found.cFileName, L'.')) continue;
    names.push_back(narrow(found.cFileName, wcslen(found.cFileName)));
  } while (FindNextFileW(search, &found));
  error = GetLastError();
  FindClose(search);
  matched.whole = !listingFailed(0, error);  // else cut short
  std::sort(names.begin(), names.end());
  for (std::string& match : names) match = nameOfMatch(pattern, match);
  return matched;
}

namespace {

// True when this process's window station is the one a user sees (WinSta0
// with WSF_VISIBLE), not a service's or a background task's. user32 is
// loaded only here, at the end of a run that would wait, so that no other
// run pays for it; where it cannot be asked, the station counts as seen.
bool interactiveStation() {
  const auto station =
      systemFunction<HWINSTA(WINAPI*)()>(L"user32.dll", "GetProcessWindowStation");
  const auto information = systemFunction<BOOL(WINAPI*)(HANDLE, int, PVOID, DWORD, LPDWORD)>(
      L"user32.dll", "GetUserObjectInformationW");
  if (!station || !information) return true;
  USEROBJECTFLAGS flags{};
  const HWINSTA ours = station();
  return !ours || !information(ours, UOI_FLAGS, &flags, sizeof flags, nullptr) ||
         (flags.dwFlags & WSF_VISIBLE);
}

}  // namespace

void keepMessagesOnScreen(bool lines) {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD processes[2];
  ConsoleEnd end;
  end.ownedAlone = GetConsoleProcessList(processes, 2) == 1;
  end.inputIsConsole = isConsole(input);
  end.printedToConsole = printedToConsole;
  end.linesRedirected = lines && !isConsole(GetStdHandle(STD_OUTPUT_HANDLE));
  end.consoleWindow = GetConsoleWindow() != nullptr;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  GetStartupInfoW(&startup);
  end.startedShown = !(startup.dwFlags & STARTF_USESHOWWINDOW) || startup.wShowWindow != SW_HIDE;
  end.interactiveStation = true;  // asked last, only where it decides
  if (!keepConsoleOpen(end) || !interactiveStation()) return;
  const HANDLE screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                    nullptr);
  if (screen == INVALID_HANDLE_VALUE) return;
  static constexpr wchar_t kPrompt[] = L"Press any key to close this window.\n";
  DWORD written = 0;
  WriteConsoleW(screen, kPrompt, DWORD{std::size(kPrompt) - 1}, &written, nullptr);
  CloseHandle(screen);
  // Keys pressed while the run went on are not an answer to the prompt.
  FlushConsoleInputBuffer(input);
  const ULONGLONG deadline = GetTickCount64() + 1000 * ULONGLONG{kKeepOpenLimit.count()};
  for (ULONGLONG now = GetTickCount64(); now < deadline; now = GetTickCount64()) {
    if (WaitForSingleObject(input, static_cast<DWORD>(deadline - now)) != WAIT_OBJECT_0) return;
    INPUT_RECORD record;
    DWORD read = 0;
    if (!ReadConsoleInputW(input, &record, 1, &read)) return;
    if (read == 1 && record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) return;
  }
}

std::size_t openFileLimit() {
  return SIZE_MAX;  // handles are limited only by memory
}

std::optional<std::uint64_t> fileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  const std::wstring name = fileName(path);
  const NoRedirection noRedirection;
  if (!GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return std::nullopt;
  return (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

namespace {

// The taskbar list of the shell (ITaskbarList3), made on the first thread
// that asks, which joins the process's multithreaded apartment for good, so
// that every thread may call it. ole32 is loaded only here, once a run's
// status line has a share to show.
ITaskbarList3* taskbarList() {
  static ITaskbarList3* const list = []() -> ITaskbarList3* {
    const auto initialize =
        systemFunction<HRESULT(WINAPI*)(LPVOID, DWORD)>(L"ole32.dll", "CoInitializeEx");
    const auto create =
        systemFunction<HRESULT(WINAPI*)(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID*)>(
            L"ole32.dll", "CoCreateInstance");
    if (!initialize || !create || FAILED(initialize(nullptr, COINIT_MULTITHREADED))) return nullptr;
    static constexpr GUID kTaskbarList = {
        0x56fdf344, 0xfd6d, 0x11d0, {0x95, 0x8a, 0x00, 0x60, 0x97, 0xc9, 0xa0, 0x90}};
    static constexpr GUID kTaskbarList3 = {
        0xea1afb91, 0x9e28, 0x4b86, {0x90, 0xe9, 0x9e, 0x9f, 0x8a, 0x5e, 0xef, 0xaf}};
    void* made = nullptr;
    if (FAILED(create(kTaskbarList, nullptr, CLSCTX_INPROC_SERVER, kTaskbarList3, &made)))
      return nullptr;
    auto* found = static_cast<ITaskbarList3*>(made);
    if (FAILED(found->HrInit())) {
      found->Release();
      return nullptr;
    }
    return found;
  }();
  return list;
}

class ConsoleScreen final : public StatusScreen {
 public:
  explicit ConsoleScreen(HANDLE console) : console_(console) {
    SetLastError(ERROR_SUCCESS);  // an empty title is a title too
    const DWORD n = GetConsoleTitleW(ownTitle_, static_cast<DWORD>(std::size(ownTitle_)));
    hasTitle_ = n > 0 || GetLastError() == ERROR_SUCCESS;
  }
  ~ConsoleScreen() override { title({}); }
  std::size_t width() override {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(console_, &info)) return 80;
    return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
  }
  void write(std::string_view text) override {
    // Not through File::write: a status line is no message to keep on screen.
    const std::u16string wide = utf8ToUtf16(text);
    DWORD n = 0;
    WriteConsoleW(console_, wide.data(), static_cast<DWORD>(wide.size()), &n, nullptr);
  }
  void title(std::string_view text) override {
    if (!hasTitle_) return;
    if (text.empty()) {
      if (changed_) SetConsoleTitleW(ownTitle_);
      changed_ = false;
      return;
    }
    const std::u16string wide = utf8ToUtf16(text);
    changed_ = SetConsoleTitleW(std::wstring(wide.begin(), wide.end()).c_str()) || changed_;
  }
  void taskbar(std::optional<TaskbarMark> mark) override {
    if (!mark && !marked_) return;
    if (!way_) way_ = wayOfThisConsole();
    switch (*way_) {
      case TaskbarWay::sequence:
        write(taskbarSequence(mark));
        break;
      case TaskbarWay::list:
        if (ITaskbarList3* const list = taskbarList()) {
          const HWND window = GetConsoleWindow();
          if (mark) list->SetProgressValue(window, mark->percent, 100);
          list->SetProgressState(window, !mark         ? TBPF_NOPROGRESS
                                         : mark->failed ? TBPF_ERROR
                                                        : TBPF_NORMAL);
        }
        break;
      case TaskbarWay::none:
        break;
    }
    marked_ = mark.has_value();
  }
  bool inForeground() override { return true; }  // a console has no background jobs
  bool showsStandardOutput() override { return isConsole(GetStdHandle(STD_OUTPUT_HANDLE)); }

 private:
  // How this console shows a mark on the taskbar: asked at the first mark.
  TaskbarWay wayOfThisConsole() {
    DWORD mode = 0;
    const bool virtualTerminal =
        GetConsoleMode(console_, &mode) && (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    const HWND window = GetConsoleWindow();
    const auto className =
        systemFunction<int(WINAPI*)(HWND, LPWSTR, int)>(L"user32.dll", "GetClassNameW");
    wchar_t name[64] = {};
    const int n = window && className ? className(window, name, 64) : 0;
    return taskbarWay(virtualTerminal, std::u16string(name, name + std::max(n, 0)));
  }

  HANDLE console_;
  wchar_t ownTitle_[1024] = {};
  bool hasTitle_ = false;
  bool changed_ = false;
  std::optional<TaskbarWay> way_;
  bool marked_ = false;  // a mark is on the button
};

}  // namespace

std::unique_ptr<StatusScreen> StatusScreen::open() {
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (!isConsole(error)) return nullptr;
  return std::make_unique<ConsoleScreen>(error);
}

PathKind statPath(const std::string& path) {
  // Opening with no access rights follows symbolic links, works on
  // directories (with backup semantics) and is not refused by other
  // programs' share modes; the handle then tells the kind of what it names.
  const auto [h, error] = createFile(path, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (h == INVALID_HANDLE_VALUE)
    return isMissingPathError(error) ? PathKind::missing : PathKind::failed;
  const std::optional<bool> directory = isDirectoryHandle(h);
  CloseHandle(h);
  if (!directory) return PathKind::failed;
  return *directory ? PathKind::directory : PathKind::file;
}

Result<File> File::openRead(const std::string& path) {
  // Virus scanners, indexers and sync clients hold a file just written for
  // a moment: a file held so is asked for again for about a second.
  static constexpr DWORD kWaits[] = {20, 40, 80, 160, 300, 400};  // milliseconds
  for (std::size_t attempt = 0;; ++attempt) {
    // Full sharing: other programs may go on reading, writing or renaming the file.
    const auto [h, code] = createFile(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN);
    if (h != INVALID_HANDLE_VALUE) return File(reinterpret_cast<std::intptr_t>(h), true);
    const bool held = code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
    if (!held || attempt == std::size(kWaits)) return reason(code);
    Sleep(kWaits[attempt]);
  }
}

Result<File> File::reopen(const std::string& path, const FileId& id) {
  auto file = openRead(path);
  if (file.ok() && file->id() != id) return Error{"not the file opened before"};
  return file;
}

Result<File> File::openLog(const std::string& path) {
  // Append-only access makes every write land at the current end of the
  // file, even with other programs appending; OPEN_ALWAYS never truncates.
  const auto [h, code] =
      createFile(path, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  if (h == INVALID_HANDLE_VALUE) return reason(code);
  return File(reinterpret_cast<std::intptr_t>(h), true);
}

File File::standardOutput() {
  return File(reinterpret_cast<std::intptr_t>(GetStdHandle(STD_OUTPUT_HANDLE)), false);
}

File File::standardError() {
  return File(reinterpret_cast<std::intptr_t>(GetStdHandle(STD_ERROR_HANDLE)), false);
}

Result<std::size_t> File::read(std::span<std::byte> buffer) {
  DWORD n = 0;
  const auto size = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  if (ReadFile(handleOf(handle_), buffer.data(), size, &n, nullptr)) return std::size_t{n};
  // A pipe whose writer has finished reports that as an error: it is the end.
  if (GetLastError() == ERROR_BROKEN_PIPE) return std::size_t{0};
  return lastError();
}

namespace {

/// The open file `h`'s volume serial and 128-bit file id, from one query of
/// the handle that the file system answers itself (Windows 8 on); nullopt
/// where it cannot (Windows 7, some file systems and shares).
std::optional<FILE_ID_INFO> fileIdInfo(HANDLE h) {
  FILE_ID_INFO info{};
  if (!GetFileInformationByHandleEx(h, FileIdInfo, &info, sizeof info)) return std::nullopt;
  return info;
}

}  // namespace

std::optional<FileId> File::id() const {
  const HANDLE h = handleOf(handle_);
  if (const auto info = fileIdInfo(h)) {
    std::uint64_t half[2];
    static_assert(sizeof half == sizeof info->FileId.Identifier);
    std::memcpy(half, info->FileId.Identifier, sizeof half);
    return FileId{info->VolumeSerialNumber, half[0], half[1]};
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return std::nullopt;
  return FileId{info.dwVolumeSerialNumber,
                (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

bool File::isDirectory() const { return isDirectoryHandle(handleOf(handle_)).value_or(false); }

Result<std::optional<std::size_t>> File::readFromMemory(std::span<std::byte>) {
  return std::optional<std::size_t>();  // Windows cannot tell what its cache holds
}

void File::willReadInOrder() {}  // ahead of the reads as it is

void File::willNeedStart(std::uint64_t) const {}  // reads ahead as it is

void File::awaitWriter() {}  // opening a pipe already waits for its writer

bool File::rewind() {
  const HANDLE h = handleOf(handle_);
  return GetFileType(h) == FILE_TYPE_DISK && SetFilePointerEx(h, LARGE_INTEGER{}, nullptr, FILE_BEGIN);
}

std::optional<std::uint64_t> File::size() const {
  const HANDLE h = handleOf(handle_);
  LARGE_INTEGER size;
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &size)) return std::nullopt;
  return static_cast<std::uint64_t>(size.QuadPart);
}

namespace {

/// What the disk `\\.\PhysicalDriveN` says of seeks; unknown where it does
/// not say (USB bridges often do not).
Storage::Label diskLabel(DWORD disk) {
  const std::wstring name = L"\\\\.\\PhysicalDrive" + std::to_wstring(disk);
  // No access asked: a query of properties needs no administrator's rights.
  const HANDLE h = CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Storage::Label::unknown;
  STORAGE_PROPERTY_QUERY query{};
  query.PropertyId = StorageDeviceSeekPenaltyProperty;
  query.QueryType = PropertyStandardQuery;
  DEVICE_SEEK_PENALTY_DESCRIPTOR penalty{};
  DWORD bytes = 0;
  const bool told = DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query,
                                    &penalty, sizeof penalty, &bytes, nullptr) &&
                    bytes >= sizeof penalty;
  CloseHandle(h);
  if (!told) return Storage::Label::unknown;
  return penalty.IncursSeekPenalty ? Storage::Label::seeks : Storage::Label::solid;
}

/// The volume's name in GUID form (\\?\Volume{...}\...) of the open file
/// `h`, or nothing where it has none (a share) or the query fails.
std::wstring guidPath(HANDLE h) {
  std::vector<wchar_t> path(MAX_PATH);
  DWORD n = GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()),
                                      VOLUME_NAME_GUID);
  if (n >= path.size()) {
    path.resize(n + 1);
    n = GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()), VOLUME_NAME_GUID);
  }
  if (n == 0 || n >= path.size()) return {};
  return std::wstring(path.data(), n);
}

/// The disks a volume (\\.\Volume{...}) lies on, however many; none where
/// it cannot be asked.
std::vector<DWORD> volumeDisks(const std::u16string& volume) {
  const HANDLE v = CreateFileW(std::wstring(volume.begin(), volume.end()).c_str(), 0,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                               nullptr);
  if (v == INVALID_HANDLE_VALUE) return {};
  // Room for one extent at first, more where the volume says it has more.
  std::vector<std::byte> layout(sizeof(VOLUME_DISK_EXTENTS));
  DWORD bytes = 0;
  bool told = false;
  for (int tries = 0; tries < 4 && !told; ++tries) {
    told = DeviceIoControl(v, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, layout.data(),
                           static_cast<DWORD>(layout.size()), &bytes, nullptr);
    if (told || GetLastError() != ERROR_MORE_DATA) break;
    const auto* head = reinterpret_cast<const VOLUME_DISK_EXTENTS*>(layout.data());
    layout.resize(sizeof(VOLUME_DISK_EXTENTS) + head->NumberOfDiskExtents * sizeof(DISK_EXTENT));
  }
  CloseHandle(v);
  std::vector<DWORD> disks;
  if (!told) return disks;
  const auto* extents = reinterpret_cast<const VOLUME_DISK_EXTENTS*>(layout.data());
  for (DWORD i = 0; i < extents->NumberOfDiskExtents; ++i)
    disks.push_back(extents->Extents[i].DiskNumber);
  return disks;
}

/// The storage behind the volume `volume` (\\.\Volume{...}), as its disks say.
Storage volumeStorage(const std::u16string& volume) {
  const std::vector<DWORD> disks = volumeDisks(volume);
  if (disks.empty()) return {unknownStorageId(), Storage::Label::unknown};
  Storage::Label label = Storage::Label::solid;
  for (DWORD disk : disks) {
    const Storage::Label said = diskLabel(disk);
    if (said == Storage::Label::seeks) label = said;
    if (said == Storage::Label::unknown && label == Storage::Label::solid) label = said;
  }
  return {disks.front(), label};
}

/// The storage of the open file `h`'s volume, asked of its volume device
/// (\\.\Volume{...}) and that volume's disks; a share, which has no volume
/// device, or a volume that cannot be asked, is a device of its own.
Storage askVolume(HANDLE h) {
  const std::wstring guid = guidPath(h);
  if (auto volume = volumeDeviceName(
          std::u16string_view(reinterpret_cast<const char16_t*>(guid.data()), guid.size())))
    return volumeStorage(*volume);
  return {unknownStorageId(), Storage::Label::unknown};
}

}  // namespace

std::optional<Storage> storageOf(const File& file, std::string_view name) {
  const HANDLE h = handleOf(FileHandles::handleOf(file));
  if (GetFileType(h) != FILE_TYPE_DISK) return std::nullopt;  // a pipe, a console
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
      (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return std::nullopt;
  // The volume is told by its serial, asked of the first file of each
  // folder: a query of the handle that under Wine goes to the mount manager
  // (0.6 ms a file, four times the rest of a small file's cost). The volume
  // itself (its GUID name, disks and seek penalty) is asked once per serial.
  // Two volumes with one serial (a cloned disk) are then taken for one
  // device: files read in turn that could have gone side by side, never
  // the other way round.
  const auto serial = [h]() -> std::optional<std::uint64_t> {
    if (const auto info = fileIdInfo(h)) return info->VolumeSerialNumber;
    DWORD told = 0;
    if (GetVolumeInformationByHandleW(h, nullptr, 0, &told, nullptr, nullptr, nullptr, 0))
      return told;
    return std::nullopt;
  };
  static Volumes volumes;
  Storage storage = volumes.storageOf(name, serial, [h] { return askVolume(h); });
  storage.memoryTold = false;  // every file is routed by its device, warm ones too
  return storage;
}

std::optional<Held> inMemory(const File&) { return std::nullopt; }  // Windows does not say

std::optional<Error> File::write(std::string_view data) {
  const HANDLE h = handleOf(handle_);
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    // A console shows UTF-16; handing it UTF-8 bytes would garble non-ASCII
    // text under most code pages. Consoles of older Windows versions fail a
    // write of more than about 64 KB, so the text goes in smaller pieces.
    static constexpr std::size_t kPiece = 8192;  // UTF-16 units
    const std::u16string text = utf8ToUtf16(data);
    for (std::u16string_view rest = text; !rest.empty();) {
      DWORD n = 0;
      const auto piece = static_cast<DWORD>(utf16PieceLength(rest, kPiece));
      if (!WriteConsoleW(h, rest.data(), piece, &n, nullptr)) return lastError();
      if (n == 0) return Error{"short write"};
      rest.remove_prefix(n);
    }
    printedToConsole = true;
    return std::nullopt;
  }
  while (!data.empty()) {
    DWORD n = 0;
    if (!WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr)) {
      const DWORD code = GetLastError();
      // The reader of a pipe went away (`checksum -i ... | more`, quit): end
      // quietly, as console programs in a pipeline do, and as SIGPIPE ends
      // the run on POSIX; the status still says the lines were not all written.
      if (code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED) {
        sayLastWords();  // the status line and the title it set go first
        TerminateProcess(GetCurrentProcess(), kReaderGoneStatus);
      }
      return reason(code);
    }
    if (n == 0) return Error{"short write"};
    data.remove_prefix(n);
  }
  return std::nullopt;
}

std::optional<Error> File::close() {
  if (!owned_) return std::nullopt;
  const HANDLE h = handleOf(std::exchange(handle_, -1));
  owned_ = false;
  if (!CloseHandle(h)) return lastError();
  return std::nullopt;
}

namespace {

// The console calls its handlers with nothing but the event, on a thread it
// starts for each: what the watch does is kept here.
std::mutex watchMutex;
std::function<void()> onWatchedEvent;  // set between start and stop
std::atomic<bool> interrupting{false};

BOOL WINAPI onConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
    return FALSE;
  // A second request while the lines are written ends the process at once:
  // a write to a stuck destination cannot keep it alive.
  if (interrupting.exchange(true)) TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  // Held until the process ends, so that stop() waits for it.
  std::lock_guard lock(watchMutex);
  if (!onWatchedEvent) return FALSE;  // stopped: the default handler ends the process
  onWatchedEvent();
  // The status the default handler gives. TerminateProcess rather than
  // ExitProcess: the other threads may hold locks that exit handlers need.
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return TRUE;
}

}  // namespace

// Console events, taken by a handler that the console runs on a thread of
// its own; closing the console leaves it about five seconds. A console event
// before start() ends the process by default, at a time when no line is
// finished yet: nothing needs holding back.
struct InterruptWatch::Watch {
 public:
  ~Watch() { stop(); }

  void start(std::function<void()> onInterrupt) {
    {
      std::lock_guard lock(watchMutex);
      onWatchedEvent = std::move(onInterrupt);
    }
    // Fails only without memory for the handler list: without the handler
    // an interrupt would lose the lines held, so the run does not go on.
    if (!SetConsoleCtrlHandler(onConsoleEvent, TRUE))
      internalFault("SetConsoleCtrlHandler: " + lastError().text);
    started_ = true;
  }

  void stop() {
    if (!started_) return;
    {
      std::lock_guard lock(watchMutex);
      onWatchedEvent = nullptr;
    }
    if (!SetConsoleCtrlHandler(onConsoleEvent, FALSE))
      internalFault("SetConsoleCtrlHandler: " + lastError().text);
    started_ = false;
  }

 private:
  bool started_ = false;
};

InterruptWatch::InterruptWatch() : watch_(std::make_unique<Watch>()) {}
InterruptWatch::~InterruptWatch() = default;
void InterruptWatch::start(std::function<void()> onInterrupt) { watch_->start(std::move(onInterrupt)); }
void InterruptWatch::stop() { watch_->stop(); }

// Windows's IoRing reads only files already open, so opening, the costly
// part with many small files, would gain nothing: requests go one by one.
std::unique_ptr<FileBatch> systemFileBatch(std::size_t) { return nullptr; }

}  // namespace platform

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <optional>
#include <utility>

#include "platform.h"
#include "utf.h"

namespace platform {
namespace {

std::wstring wide(std::string_view utf8) {
  std::u16string w = utf8ToUtf16(utf8);
  return std::wstring(w.begin(), w.end());
}

std::string narrow(const wchar_t* text, std::size_t length) {
  return utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), length));
}

/// The system's text for an error code, without its trailing period and line end.
Error reason(DWORD code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<wchar_t*>(&text), 0, nullptr);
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

/// Whether an open handle names a directory; nullopt when the system will not say.
std::optional<bool> isDirectoryHandle(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return std::nullopt;
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

PathStyle pathStyle() { return PathStyle::windows; }

std::vector<std::string_view> commandLine(int, char**) {
  // The CRT's argv is in the ANSI code page and loses what it cannot show;
  // the wide command line holds every name exactly. The UTF-8 text is kept
  // in one block that is never freed, as argv is elsewhere.
  std::string& text = *new std::string;
  int count = 0;
  wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::size_t> ends;
  for (int i = 0; words && i < count; ++i) {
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
    if (n == 0) return {{}, Error{"GetModuleFileNameW: " + lastError().text}};
    if (n < path.size()) return {narrow(path.data(), n), {}};
    path.resize(path.size() * 2);  // truncated: try again with more room
  }
}

std::size_t openFileLimit() {
  return SIZE_MAX;  // handles are limited only by memory
}

PathKind statPath(const std::string& path) {
  // Opening with no access rights follows symbolic links, works on
  // directories (with backup semantics) and is not refused by other
  // programs' share modes; the handle then tells the kind of what it names.
  HANDLE h = CreateFileW(wide(path).c_str(), 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    switch (GetLastError()) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
      case ERROR_BAD_NETPATH:
      case ERROR_BAD_NET_NAME:
      case ERROR_NETWORK_UNREACHABLE:
      case ERROR_INVALID_DRIVE:
        return PathKind::missing;
      default:
        return PathKind::failed;
    }
  }
  const std::optional<bool> directory = isDirectoryHandle(h);
  CloseHandle(h);
  if (!directory) return PathKind::failed;
  return *directory ? PathKind::directory : PathKind::file;
}

Result<File> File::openRead(const std::string& path) {
  // Full sharing: other programs may go on reading, writing or renaming the file.
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {{}, lastError()};
  return {File(reinterpret_cast<std::intptr_t>(h), true), {}};
}

Result<File> File::openLog(const std::string& path) {
  // Append-only access makes every write land at the current end of the
  // file, even with other programs appending; OPEN_ALWAYS never truncates.
  HANDLE h = CreateFileW(wide(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {{}, lastError()};
  return {File(reinterpret_cast<std::intptr_t>(h), true), {}};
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
  if (ReadFile(handleOf(handle_), buffer.data(), size, &n, nullptr)) return {n, {}};
  // A pipe whose writer has finished reports that as an error: it is the end.
  if (GetLastError() == ERROR_BROKEN_PIPE) return {0, {}};
  return {0, lastError()};
}

bool File::isDirectory() const { return isDirectoryHandle(handleOf(handle_)).value_or(false); }

std::optional<Error> File::write(std::string_view data) {
  const HANDLE h = handleOf(handle_);
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    // A console shows UTF-16; handing it UTF-8 bytes would garble non-ASCII
    // text under most code pages.
    std::wstring text = wide(data);
    for (std::wstring_view rest = text; !rest.empty();) {
      DWORD n = 0;
      if (!WriteConsoleW(h, rest.data(), static_cast<DWORD>(rest.size()), &n, nullptr))
        return lastError();
      rest.remove_prefix(n);
    }
    return std::nullopt;
  }
  while (!data.empty()) {
    DWORD n = 0;
    if (!WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr))
      return lastError();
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


// Windows's IoRing reads only files already open, so opening, the costly
// part with many small files, would gain nothing: requests go one by one.
std::unique_ptr<FileBatch> systemFileBatch(std::size_t) { return nullptr; }

}  // namespace platform

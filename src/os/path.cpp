// Path rules as pure text work: clean form, directory part and joins for
// both styles, and the long form of Windows paths.

#include "os/path.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace {

bool isSeparator(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::windows && c == '\\');
}

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the leading element of `path` that ends at a separator, counted from `from`.
std::size_t elementEnd(std::string_view path, std::size_t from, PathStyle style) {
  while (from < path.size() && !isSeparator(path[from], style)) ++from;
  return from;
}

// Length of the volume name in front of a Windows path: "C:", "\\server\share",
// or the device forms "\\?\C:", "\\.\pipe" and "\\?\UNC\server\share".
std::size_t volumeLength(std::string_view path, PathStyle style) {
  if (style != PathStyle::windows) return 0;
  if (path.size() >= 2 && path[1] == ':' && isLetter(path[0])) return 2;
  if (path.size() < 3 || !isSeparator(path[0], style) || !isSeparator(path[1], style) ||
      isSeparator(path[2], style))
    return 0;
  std::size_t first = elementEnd(path, 2, style);
  bool device = first == 3 && (path[2] == '?' || path[2] == '.');
  if (first >= path.size()) return device ? 0 : path.size();
  std::size_t second = elementEnd(path, first + 1, style);
  if (!device) return second;
  std::string_view name = path.substr(first + 1, second - first - 1);
  bool unc = name.size() == 3 && (name[0] | 0x20) == 'u' && (name[1] | 0x20) == 'n' &&
             (name[2] | 0x20) == 'c';
  if (!unc || second >= path.size()) return second;
  std::size_t server = elementEnd(path, second + 1, style);
  return server >= path.size() ? server : elementEnd(path, server + 1, style);
}

char separator(PathStyle style) { return style == PathStyle::windows ? '\\' : '/'; }

}  // namespace

std::string cleanPath(std::string_view path, PathStyle style) {
  const char sep = separator(style);
  std::size_t volLen = volumeLength(path, style);
  std::string volume(path.substr(0, volLen));
  for (char& c : volume)
    if (isSeparator(c, style)) c = sep;
  std::string_view rest = path.substr(volLen);
  bool rooted = !rest.empty() && isSeparator(rest[0], style);

  std::vector<std::string_view> parts;
  std::size_t leadingUps = 0;  // ".." that climb above a relative start
  for (std::size_t i = 0; i < rest.size();) {
    std::size_t end = elementEnd(rest, i, style);
    std::string_view part = rest.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty())
        parts.pop_back();
      else if (!rooted)
        ++leadingUps;
      continue;
    }
    parts.push_back(part);
  }

  std::string out = volume;
  if (rooted) out += sep;
  for (std::size_t i = 0; i < leadingUps; ++i) {
    if (i) out += sep;
    out += "..";
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i || leadingUps) out += sep;
    out += parts[i];
  }
  // Nothing after the volume: a share or device names its root, a drive or
  // an empty path the current directory.
  if (out.size() == volume.size()) out += volLen > 2 ? sep : '.';
  return out;
}

std::string directoryOf(std::string_view path, PathStyle style) {
  std::size_t volLen = volumeLength(path, style);
  std::size_t i = path.size();
  while (i > volLen && !isSeparator(path[i - 1], style)) --i;
  // The separator stays in what is cleaned, so a root remains a root.
  return cleanPath(path.substr(0, i), style);
}

std::string joinPath(std::string_view dir, std::string_view name, PathStyle style) {
  std::string joined(dir);
  if (!joined.empty()) joined += separator(style);
  joined += name;
  return cleanPath(joined, style);
}

namespace {

bool startsWith(std::u16string_view text, std::u16string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

char16_t upper(char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - u'a' + u'A') : c; }

// True when the last element of a Windows path names a DOS device. Win32
// finds those in any directory and behind any extension ("C:\dir\nul.txt"
// is NUL), and a `\\?\` prefix would turn the name into an ordinary file.
bool isDosDevice(std::u16string_view path) {
  const std::size_t slash = path.find_last_of(u"\\/:");
  std::u16string_view name = slash == path.npos ? path : path.substr(slash + 1);
  name = name.substr(0, name.find(u'.'));
  while (!name.empty() && name.back() == u' ') name.remove_suffix(1);
  std::u16string stem;
  for (char16_t c : name) stem += upper(c);
  if (stem == u"CON" || stem == u"PRN" || stem == u"AUX" || stem == u"NUL" ||
      stem == u"CONIN$" || stem == u"CONOUT$")
    return true;
  if (stem.size() != 4 || !(startsWith(stem, u"COM") || startsWith(stem, u"LPT"))) return false;
  const char16_t n = stem[3];
  return (n >= u'0' && n <= u'9') || n == u'\u00b9' || n == u'\u00b2' || n == u'\u00b3';
}

}  // namespace

std::u16string longPathForm(std::u16string_view path, const FullPathName& fullPath) {
  if (path.empty() || startsWith(path, u"\\\\?\\") || startsWith(path, u"\\\\.\\") ||
      startsWith(path, u"\\??\\") || isDosDevice(path))
    return std::u16string(path);
  std::optional<std::u16string> full = fullPath(path);
  if (!full) return std::u16string(path);
  const std::u16string_view f = *full;
  if (f.size() >= 3 && f[1] == u':' && f[2] == u'\\') return u"\\\\?\\" + *full;
  if (startsWith(f, u"\\\\") && !startsWith(f, u"\\\\?\\") && !startsWith(f, u"\\\\.\\"))
    return u"\\\\?\\UNC\\" + std::u16string(f.substr(2));
  return *full;  // a device or an already verbatim path
}

std::optional<std::u16string> volumeDeviceName(std::u16string_view finalPath) {
  constexpr std::u16string_view prefix = u"\\\\?\\Volume{";
  if (!startsWith(finalPath, prefix)) return std::nullopt;
  const std::size_t end = finalPath.find(u'}', prefix.size());
  if (end == finalPath.npos || (end + 1 < finalPath.size() && finalPath[end + 1] != u'\\'))
    return std::nullopt;
  return u"\\\\.\\" + std::u16string(finalPath.substr(4, end + 1 - 4));
}

bool isWildcardPattern(std::string_view word) {
  for (std::string_view prefix : {"\\\\?\\", "\\\\.\\", "\\??\\"}) {
    if (word.starts_with(prefix)) word.remove_prefix(prefix.size());
  }
  return word.find_first_of("*?") != std::string_view::npos;
}

Search searchPattern(std::u16string_view pattern, const FullPathName& fullPath) {
  const std::size_t cut = pattern.find_last_of(u"\\/:");
  const bool hasFolder = cut != std::u16string_view::npos;
  std::u16string_view folder = hasFolder ? pattern.substr(0, cut) : u".";
  // The folder keeps a drive's colon and a root's separator ("C:", "C:\\").
  if (hasFolder && (pattern[cut] == u':' || folder.empty() || folder.back() == u':'))
    folder = pattern.substr(0, cut + 1);
  std::u16string search = longPathForm(folder, fullPath);
  if (!search.empty() && search.back() != u'\\' && search.back() != u':') search += u'\\';
  std::u16string_view last = pattern.substr(hasFolder ? cut + 1 : 0);
  const bool period = !last.empty() && last.back() == u'.';
  while (!last.empty() && last.back() == u'.') last.remove_suffix(1);
  return {search + std::u16string(last), period && last.find(u'.') == last.npos};
}

bool isMissingPathError(unsigned long error) {
  constexpr unsigned long kMissing[] = {
      2,     // ERROR_FILE_NOT_FOUND
      3,     // ERROR_PATH_NOT_FOUND
      15,    // ERROR_INVALID_DRIVE
      53,    // ERROR_BAD_NETPATH
      67,    // ERROR_BAD_NET_NAME
      1231,  // ERROR_NETWORK_UNREACHABLE
  };
  return std::find(std::begin(kMissing), std::end(kMissing), error) != std::end(kMissing);
}

bool listingFailed(unsigned long firstError, unsigned long lastError) {
  constexpr unsigned long kNoMoreFiles = 18;  // ERROR_NO_MORE_FILES: the normal end
  // A name no file can have, or a folder part that names a file: nothing.
  constexpr unsigned long kInvalidName = 123;  // ERROR_INVALID_NAME
  constexpr unsigned long kNotAFolder = 267;   // ERROR_DIRECTORY
  if (firstError != 0)
    return firstError != kNoMoreFiles && firstError != kInvalidName &&
           firstError != kNotAFolder && !isMissingPathError(firstError);
  return lastError != kNoMoreFiles;
}

std::string nameOfMatch(std::string_view pattern, std::string_view matched) {
  const std::size_t cut = pattern.find_last_of("\\/:");
  const std::size_t keep = cut == std::string_view::npos ? 0 : cut + 1;
  return std::string(pattern.substr(0, keep)) + std::string(matched);
}

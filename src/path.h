#pragma once

// Path rules of both platform families as pure text work: the clean form,
// the directory part and joins for either style, and the long form that
// Win32's file calls take. Both can be tested on any machine.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

/// Path rules of one platform family. Pure text work, so both can be tested anywhere.
enum class PathStyle { posix, windows };

/// The path in clean form: one separator between elements, no "." or ".."
/// elements, and for Windows backslashes with the drive or share in front.
std::string cleanPath(std::string_view path, PathStyle style);

/// Everything up to, not including, the last separator, cleaned; a root keeps its separator.
std::string directoryOf(std::string_view path, PathStyle style);

/// dir and name joined by one separator, cleaned.
std::string joinPath(std::string_view dir, std::string_view name, PathStyle style);

/// GetFullPathNameW's answer for a Windows path (absolute, with "/", "." and
/// ".." resolved), or nullopt when it has none.
using FullPathName = std::function<std::optional<std::u16string>(std::u16string_view)>;

/// The form in which a Windows path reaches Win32's file calls so that no
/// length limit applies to it: absolute, then `\\?\C:\...` for a drive and
/// `\\?\UNC\server\share\...` for a share. A path already in `\\?\`, `\\.\` or
/// `\??\` form, an empty path and a DOS device name (NUL, CON, COM1, ...) are
/// left as they are; so is any path that fullPath cannot make absolute.
std::u16string longPathForm(std::u16string_view path, const FullPathName& fullPath);

/// True when a Windows command-line word is a wildcard pattern: it holds a
/// `*` or `?`, which no Windows file name can, outside the `\\?\`,
/// `\\.\` or `\??\` that may begin it.
bool isWildcardPattern(std::string_view word);

/// What a wildcard pattern asks the directory listing for: the long form of
/// its directory part (the working directory when it has none) and its last
/// component exactly as typed, since a full-path conversion would drop a
/// trailing period that cmd keeps ("*." matches names without an extension).
std::u16string searchPattern(std::u16string_view pattern, const FullPathName& fullPath);

/// Whether a Win32 error code means that a path, or a folder on its way,
/// does not exist (not found, no such path, drive, network path or share),
/// rather than that it could not be reached or read.
bool isMissingPathError(unsigned long error);

/// Whether a wildcard's directory listing failed, given the error with which
/// it began (0 when it found a first entry) and the one with which it ended:
/// not when there is simply nothing to list, but when the folder could not
/// be listed (access denied, ...) or the listing was cut short.
bool listingFailed(unsigned long firstError, unsigned long lastError);

/// How a file a pattern matched is named: the pattern's directory part as
/// typed (everything up to its last `\`, `/` or drive colon) followed by the
/// matched name.
std::string nameOfMatch(std::string_view pattern, std::string_view matched);

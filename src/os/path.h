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

/// A Windows path in the form no length limit applies to: `\\?\C:\...` or
/// `\\?\UNC\server\share\...`. Device names, paths already in a `\\?\`-like form,
/// and empty or unresolvable paths are left as they are.
std::u16string longPathForm(std::u16string_view path, const FullPathName& fullPath);

/// The device name of the volume a GetFinalPathNameByHandleW answer in GUID
/// form lies on (`\\?\Volume{...}\dir\file` gives `\\.\Volume{...}`, which
/// opens the volume itself); nullopt for any other form.
std::optional<std::u16string> volumeDeviceName(std::u16string_view finalPath);

/// True when a Windows command-line word is a wildcard pattern: it holds a
/// `*` or `?`, which no Windows file name can, outside the `\\?\`,
/// `\\.\` or `\??\` that may begin it.
bool isWildcardPattern(std::string_view word);

/// What a wildcard pattern asks a listing for, as cmd means it.
struct Search {
  /// The folder's long form and the last component, its trailing periods
  /// left out: in the long form Windows would keep them, and then match no
  /// name, where cmd reads "*." as the names with no extension.
  std::u16string pattern;
  /// Only names without a period count: the last component ended in a
  /// period and has none of its own.
  bool noExtension = false;
};
Search searchPattern(std::u16string_view pattern, const FullPathName& fullPath);

/// Whether a Win32 error code means that a path, or a folder on its way,
/// does not exist (not found, no such path, drive, network path or share),
/// rather than that it could not be reached or read.
bool isMissingPathError(unsigned long error);

/// Whether a wildcard's listing failed, from the error it began with (0 on a
/// first entry) and the one it ended with: the folder could not be listed,
/// or the listing was cut short; finding nothing is no failure.
bool listingFailed(unsigned long firstError, unsigned long lastError);

/// How a file a pattern matched is named: the pattern's directory part as
/// typed (everything up to its last `\`, `/` or drive colon) followed by the
/// matched name.
std::string nameOfMatch(std::string_view pattern, std::string_view matched);

#pragma once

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

#pragma once

// The command-line options: their table, the parser and the usage text.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "run/settings.h"

/// What a parse of the command line came to.
struct ParseOutcome {
  enum class Kind { ok, help, error };
  Kind kind = Kind::ok;
  std::string message;  ///< The error line (without newline) when kind is error.
  std::size_t optionWords = 0;  ///< Words taken as options, their values and "--".
};

/// The single-dash options, each bound to a setting: registering one writes
/// its default, parsing what the user gave; the usage text is made from it.
class OptionTable {
 public:
  void addBool(std::string_view name, bool& setting, bool byDefault, std::string_view usage);
  void addText(std::string_view name, std::string& setting, std::string_view byDefault,
               std::string_view usage);

  /// Consumes option words from the front of `words` (the words after the
  /// program name) and sets the bound settings. Never reports through the
  /// process; the caller prints and exits.
  ParseOutcome parse(std::span<const std::string_view> words) const;

  /// The usage text, options in order of name.
  std::string usage(std::string_view programName) const;

 private:
  struct Option {
    std::string name;
    std::string usage;
    bool* flag = nullptr;         // set for a boolean option
    std::string* text = nullptr;  // set for a text option
    std::string defaultText;
  };
  const Option* find(std::string_view name) const;
  std::vector<Option> options_;
};

/// The tool's options, bound to `settings`, with their defaults written.
OptionTable registerOptions(Settings& settings);

/// Text in double quotes with escapes for quotes, backslashes, control and
/// invisible characters and bytes that are not valid UTF-8.
std::string quote(std::string_view text);

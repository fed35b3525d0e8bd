// The option table, the parser of option words and the usage text.

#include "options.h"

#include "common/hex.h"
#include "common/utf.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace {

// Registering an option writes its default into the caller's setting and keeps a pointer to it,
// and parsing later writes through that pointer, so the settings must outlive the table. Each word
// goes from the dash check through the split of name and value to a lookup, and whichever pointer
// the entry holds decides between boolean and text handling. Parsing stops at the first error,
// with the settings of earlier words already changed. The usage text is built from the stored
// defaults, so it reads the same before and after a parse.
constexpr std::string_view kBoolParser = "parseBool";

// The match is exact: "yes", "tRUE" and empty text all give nullopt, so "-i=" is an error and not
// false.
std::optional<bool> parseBool(std::string_view value) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                             "FALSE", "false", "False"};
  if (std::find(kTrue.begin(), kTrue.end(), value) != kTrue.end()) return true;
  if (std::find(kFalse.begin(), kFalse.end(), value) != kFalse.end()) return false;
  return std::nullopt;
}

/// Appends prefix and the low `digits` hex digits of value.
void appendEscape(std::string& out, std::string_view prefix, std::uint32_t value, int digits) {
  out += prefix;
  appendHex(out, value, digits);
}

// Code points beyond ASCII that would not show as themselves in a message:
// controls, format characters, unusual spaces and line separators.
bool isInvisible(char32_t cp) {
  // The first test also covers all of ASCII, so a caller must deal with code points below 0x80
  // before asking, as quote does.
  return cp <= 0xa0 || cp == 0xad || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200f) ||
         (cp >= 0x2028 && cp <= 0x202f) || (cp >= 0x205f && cp <= 0x206f) || cp == 0x3000 ||
         cp == 0xfeff || (cp >= 0xfff9 && cp <= 0xfffb) || cp == 0xfffe || cp == 0xffff ||
         (cp >= 0xe0000 && cp <= 0xe007f);
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const auto [cp, length] = decodeUtf8(text);
    // Invalid sequences and surrogates are shown byte by byte.
    if (length == 0 || (cp >= 0xd800 && cp <= 0xdfff)) {
      appendEscape(out, "\\x", static_cast<unsigned char>(text[0]), 2);
      // Dropping a single byte keeps the loop moving and lets valid text right after a broken byte
      // still be decoded.
      text.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (cp < 0x20 || cp == 0x7f)
          appendEscape(out, "\\x", cp, 2);
        else if (cp < 0x80 || !isInvisible(cp))
          out += text.substr(0, length);
        else if (cp < 0x10000)
          appendEscape(out, "\\u", cp, 4);
        else
          appendEscape(out, "\\U", cp, 8);
    }
    text.remove_prefix(length);
  }
  return out + "\"";
}

void OptionTable::addBool(std::string_view name, bool& setting, bool byDefault,
                          std::string_view usage) {
  setting = byDefault;
  // One of the two pointers is set and the other null; parse and usage tell the kinds apart by
  // this alone.
  options_.push_back({std::string(name), std::string(usage), &setting, nullptr,
                      byDefault ? "true" : "false"});
}

void OptionTable::addText(std::string_view name, std::string& setting, std::string_view byDefault,
                          std::string_view usage) {
  setting = byDefault;
  options_.push_back(
      {std::string(name), std::string(usage), nullptr, &setting, std::string(byDefault)});
}

const OptionTable::Option* OptionTable::find(std::string_view name) const {
  // Names compare exactly, and the first of two equal names wins. The pointer returned holds only
  // until another option is added.
  for (const Option& option : options_)
    if (option.name == name) return &option;
  return nullptr;
}

ParseOutcome OptionTable::parse(std::span<const std::string_view> words) const {
  auto error = [](std::string message) {
    return ParseOutcome{ParseOutcome::Kind::error, std::move(message)};
  };
  std::size_t next = 0;
  while (next < words.size()) {
    const std::string_view word = words[next];
    // A lone dash or a word that is not an option ends the options, unconsumed.
    if (word.size() < 2 || word[0] != '-') break;
    // One dash or two lead to the same name, so "-o" and "--o" are equal.
    std::string_view name = word.substr(1);
    if (word[1] == '-') {
      if (word.size() == 2) {  // "--" is consumed and ends the options
        ++next;
        break;
      }
      name.remove_prefix(1);
    }
    // Rejects words such as "---x" and "-=x", and ensures the name has a first character that is
    // not "=".
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return error("bad flag syntax: " + std::string(word));
    // From here next points at the word after the option, which a text option may take as its
    // value.
    ++next;

    std::optional<std::string_view> value;
    // The first "=" splits the word, so "-o=a=b" gives the name "o" and the value "a=b".
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const Option* option = find(name);
    if (!option) {
      // Help is tried only after the lookup fails, so a registered "h" or "help" would take its
      // place.
      if (name == "help" || name == "h") return {ParseOutcome::Kind::help, {}};
      return error("flag provided but not defined: -" + std::string(name));
    }
    if (option->flag) {
      // A bare boolean is true and never takes the next word: "-i false" sets true, and "false"
      // then ends the options.
      std::optional<bool> flag = value ? parseBool(*value) : true;
      if (!flag)
        return error("invalid boolean value " + quote(*value) + " for -" + std::string(name) +
                     ": " + std::string(kBoolParser) + ": parsing " + quote(*value) +
                     ": invalid syntax");
      *option->flag = *flag;
    } else {
      // "-o=" does have a value, the empty text, so it does not reach for the next word.
      if (!value) {
        if (next == words.size())
          return error("flag needs an argument: -" + std::string(name));
        value = words[next++];  // taken whatever it looks like
      }
      *option->text = std::string(*value);
    }
  }
  // Only this result carries the count; help and error results leave optionWords at 0.
  return {ParseOutcome::Kind::ok, {}, next};
}

std::string OptionTable::usage(std::string_view programName) const {
  // Sorting pointers leaves the table itself in the order of registration.
  std::vector<const Option*> sorted;
  for (const Option& option : options_) sorted.push_back(&option);
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });

  std::string out = "Usage of " + std::string(programName) + ":\n";
  for (const Option* option : sorted) {
    std::string entry = "  -" + option->name;
    if (option->text) entry += " string";
    // "  -i" is 4 characters long, so its description follows a tab on the same line; "  -o
    // string" is 11 and pushes it to the next line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    for (char c : option->usage) entry += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    // A default is shown unless it is the zero value: false, or empty text.
    if (option->text && !option->defaultText.empty())
      entry += " (default " + quote(option->defaultText) + ")";
    else if (option->flag && option->defaultText != "false")
      entry += " (default " + option->defaultText + ")";
    out += entry + "\n";
  }
  return out;
}

// Calling this overwrites the three bound settings, so it has to come before anything else that
// sets them.
OptionTable registerOptions(Settings& settings) {
  OptionTable table;
  table.addBool("i", settings.cliOutput, false, "Outputs checksum to stdout instead of file.");
  table.addBool("c", settings.checksumOnly, false, "Disables filename print.");
  table.addText("o", settings.filename, "checksum.txt", "Sets output filename.");
  return table;
}

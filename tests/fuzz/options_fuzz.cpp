// Arbitrary command lines through the option parser: it must never crash or
// hang, never change the words, and end in settings or one of its messages.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "options.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool isAnyWord(const std::vector<std::string>& words, std::string_view text) {
  for (const std::string& w : words)
    if (w == text) return true;
  return false;
}

bool isInAnyWord(const std::vector<std::string>& words, std::string_view text) {
  for (const std::string& w : words)
    if (w.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Words are separated by NUL bytes, as they would be in a process's argv.
  std::vector<std::string> words(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0)
      words.emplace_back();
    else
      words.back() += static_cast<char>(data[i]);
  }
  const std::vector<std::string> before = words;

  Settings settings;
  const OptionTable table = registerOptions(settings);
  const std::vector<std::string_view> views(words.begin(), words.end());
  const ParseOutcome outcome = table.parse(views);
  require(words == before);

  const std::string& m = outcome.message;
  switch (outcome.kind) {
    case ParseOutcome::Kind::ok:
    case ParseOutcome::Kind::help:
      require(m.empty());
      require(settings.filename == "checksum.txt" || isInAnyWord(words, settings.filename));
      break;
    case ParseOutcome::Kind::error:
      if (startsWith(m, "bad flag syntax: ")) {
        require(isAnyWord(words, m.substr(17)));
      } else if (startsWith(m, "flag provided but not defined: -")) {
        require(isInAnyWord(words, m.substr(32)));
      } else if (startsWith(m, "flag needs an argument: -")) {
        require(m.substr(25) == "o");
      } else {
        require(startsWith(m, "invalid boolean value \""));
        require(m.find("\" for -c: parseBool: parsing \"") != std::string::npos ||
                m.find("\" for -i: parseBool: parsing \"") != std::string::npos);
        require(m.ends_with("\": invalid syntax"));
      }
      // Names and words are shown as typed (%s), control characters included;
      // only boolean values are quoted.
      break;
  }
  require(table.usage("p") ==
          "Usage of p:\n  -c\tDisables filename print.\n"
          "  -i\tOutputs checksum to stdout instead of file.\n"
          "  -o string\n    \tSets output filename. (default \"checksum.txt\")\n");
  return 0;
}

// The entry: start-up fixes the settings and expands wildcards, then hands
// the words to the run.

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <deque>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "options.h"
#include "os/path.h"
#include "os/platform.h"
#include "run/run.h"
#include "run/settings.h"

namespace {

/// The lines of this run go to standard output (-i); read as the process ends.
bool linesToStandardOutput = false;

/// Ends the process on a condition the tool does not handle, once every
/// thread the run started has been joined: "panic: <error>", status 2.
[[noreturn]] void fatal(const Error& err) {
  (void)platform::File::standardError().write("panic: " + err.text + "\n");
  std::exit(2);
}

/// Fixes the settings (executable, defaults, the log beside the executable,
/// then the options) and sets optionWords to the words the options took; a
/// bad command line or a help request ends the process with status 2.
Settings init(std::span<const std::string_view> args, std::size_t& optionWords) {
  Settings settings;
  auto executable = platform::executablePath();
  if (executable.failed()) fatal(executable.error());
  settings.executable = std::move(executable).value();

  const OptionTable options = registerOptions(settings);
  const PathStyle style = platform::pathStyle();
  // Joined before parsing: -o names a file from the working directory, as typed.
  settings.filename = joinPath(directoryOf(settings.executable, style), settings.filename, style);

  ParseOutcome outcome = options.parse(args.subspan(args.empty() ? 0 : 1));
  if (outcome.kind != ParseOutcome::Kind::ok) {
    std::string text;
    if (outcome.kind == ParseOutcome::Kind::error) text = outcome.message + "\n";
    text += options.usage(args.empty() ? std::string_view() : args.front());
    (void)platform::File::standardError().write(text);
    std::exit(2);
  }
  optionWords = outcome.optionWords;
  return settings;
}

/// On Windows, whose shells pass wildcards on as typed, replaces each pattern
/// after the options by the files it matches (held in `names`); one matching
/// nothing stays, and one that could not be listed goes to `unlistable`.
void expandWildcards(const Settings& settings, std::vector<std::string_view>& words,
                     std::size_t optionWords, std::deque<std::string>& names,
                     std::vector<std::string_view>& unlistable) {
  if (platform::pathStyle() != PathStyle::windows ||
      std::none_of(words.begin() + static_cast<std::ptrdiff_t>(optionWords), words.end(),
                   isWildcardPattern))
    return;  // no second list of a hundred thousand words for nothing; POSIX shells expand
  std::vector<std::string> skip{settings.executable};
  if (!settings.cliOutput) skip.push_back(settings.filename);
  std::vector<std::string_view> expanded(words.begin(),
                                         words.begin() + static_cast<std::ptrdiff_t>(optionWords));
  for (std::size_t i = optionWords; i < words.size(); ++i) {
    platform::Matches matched;
    if (isWildcardPattern(words[i])) matched = platform::filesMatching(std::string(words[i]), skip);
    if (!matched.whole) {
      unlistable.push_back(words[i]);  // and what it listed before it was cut short
    } else if (matched.names.empty()) {
      expanded.push_back(words[i]);
      continue;
    }
    for (std::string& name : matched.names) expanded.push_back(names.emplace_back(std::move(name)));
  }
  words = std::move(expanded);
}

}  // namespace

int main(int argc, char** argv) {
  reportUncaughtAsInternalFault();
  platform::loadLibrariesFromSystemOnly();  // before any library is loaded by name
  // Every end but an interrupt or an internal fault passes here: a normal
  // return, a fatal stop, a bad command line.
  std::atexit([] { platform::keepMessagesOnScreen(linesToStandardOutput); });
  auto commandLine = platform::commandLine(argc, argv);
  if (commandLine.failed()) fatal(commandLine.error());
  std::vector<std::string_view> args = std::move(commandLine).value();
  std::size_t optionWords = 0;
  const Settings settings = init(args, optionWords);
  linesToStandardOutput = settings.cliOutput;
  if (!args.empty()) args.erase(args.begin());  // the program name is no candidate
  std::deque<std::string> matchedNames;  // what the words of expanded wildcards view
  std::vector<std::string_view> unlistable;
  expandWildcards(settings, args, optionWords, matchedNames, unlistable);
  if (auto err = run::main(settings, std::move(args), unlistable, *run::processDestination()))
    fatal(*err);
  return 0;
}

// The entry: start-up fixes the settings, then the run driver hashes the
// files named on the command line and writes one line per file.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "byte_buffer.h"
#include "checksum.h"
#include "claims.h"
#include "file_checksum.h"
#include "digest.h"
#include "line_writer.h"
#include "options.h"
#include "path.h"
#include "platform.h"
#include "progress.h"
#include "settings.h"

namespace {

/// The lines of this run go to standard output (-i); read as the process ends.
bool linesToStandardOutput = false;

constexpr std::string_view kNoFiles = "No valid files specified\n";
constexpr std::string_view kStandardOutput = "standard output";

/// Ends the process on a condition the tool does not handle. Only start-up
/// and the driver call this, after every thread they started has been joined.
[[noreturn]] void fatal(const Error& err) {
  (void)platform::File::standardError().write("panic: " + err.text + "\n");
  std::exit(2);
}

/// Fixes the settings: executable path, defaults, the default log beside the
/// executable, then the options. A bad command line or a help request ends
/// the process with status 2. Sets optionWords to the number of words after
/// the program name that the options took.
Settings init(std::span<const std::string_view> args, std::size_t& optionWords) {
  Settings settings;
  auto [executable, err] = platform::executablePath();
  if (err) fatal(*err);
  settings.executable = std::move(executable);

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

/// Windows shells pass wildcards on as typed: each file operand (a word after
/// the options) that is a pattern becomes the files it matches, held in
/// `names`, but never the executable or the log being written. A pattern
/// that matches nothing stays, as a word naming nothing; one whose folder
/// could not be listed goes to `unlistable`, to take the line of a file
/// that cannot be opened.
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
    Result<std::vector<std::string>> listed;
    if (isWildcardPattern(words[i])) listed = platform::filesMatching(std::string(words[i]), skip);
    std::vector<std::string>& matched = listed.value;
    if (listed.err) {
      unlistable.push_back(words[i]);  // and what it listed before it was cut short
    } else if (matched.empty()) {
      expanded.push_back(words[i]);
      continue;
    }
    for (std::string& name : matched) expanded.push_back(names.emplace_back(std::move(name)));
  }
  words = std::move(expanded);
}

}  // namespace

namespace run {

/// True when path is, character for character, the running executable's path.
bool isExecutable(const Settings& settings, std::string_view path) {
  return path == settings.executable;
}

/// True when the word names an existing file that is not a directory.
bool isFile(std::string_view word) {
  return platform::statPath(std::string(word)) == platform::PathKind::file;
}

/// The sizes of the files among `words` (how many, and their bytes), for a
/// status line; a word naming no file counts for nothing.
std::pair<std::uint64_t, std::uint64_t> sizesOf(std::span<const std::string_view> words) {
  std::pair<std::uint64_t, std::uint64_t> total{0, 0};
  for (std::string_view word : words) {
    if (const auto size = platform::fileSize(std::string(word))) {
      ++total.first;
      total.second += *size;
    }
  }
  return total;
}

/// One file, as a script calling the tool once per file gives it: hashed on
/// this thread and its line written at once, with no thread started (a
/// helper reads ahead only in a file larger than the buffer). Nothing is
/// held unwritten, so interrupts keep their default action; on a terminal a
/// status line is drawn from a thread of its own, and erased first.
void checksumOneFile(const Settings& settings, const std::string& filepath, bool selected,
                     const Sha384Provider& provider, platform::File& output,
                     const std::string& destination) {
  std::unique_ptr<platform::InterruptWatch> watch;
  std::unique_ptr<ProgressDisplay> progress;
  std::atomic<std::uint64_t> hashed{0};
  if (auto screen = platform::StatusScreen::open()) {
    watch = platform::InterruptWatch::create();  // before the drawing thread
    const std::string_view word = filepath;
    progress = ProgressDisplay::start(
        std::move(screen),
        [&] {
          Progress p;
          p.bytes = hashed.load(std::memory_order_relaxed);
          return p;
        },
        [word] { return sizesOf(std::span(&word, 1)); });
    watch->start([&] {
      if (progress) progress->stop();
    });
  }
  Sha384 hash(provider);
  ByteBuffer buffer{kBufferSize};
  const auto checksum =
      checksumWord(filepath, selected, hash, buffer.span(), true, Reading{nullptr, &hashed});
  if (progress) progress->stop();
  if (watch) watch->stop();
  if (!checksum) return;  // gone since it was chosen, or a directory now
  if (auto err = output.write(resultLine(filepath, *checksum, settings.checksumOnly)))
    fatal(Error{"write " + destination + ": " + err->text});
}

/// Many files: hashed on a bounded pool of workers, their lines written from
/// one writer thread; an interrupt writes every line finished before it.
void checksumMany(const Settings& settings, std::span<const std::string_view> words,
                  bool selected, const Sha384Provider& provider, platform::File& output,
                  const std::string& destination) {
  // Created before any other thread starts, so that every thread leaves the
  // requests to stop to the watch.
  const std::unique_ptr<platform::InterruptWatch> watch = platform::InterruptWatch::create();
  // On a terminal, a status line; lines for the same terminal go out with it
  // erased. It outlives the writer, which writes through it.
  std::unique_ptr<ProgressDisplay> progress;
  std::atomic<ProgressDisplay*> drawn{nullptr};  // progress, once the writer may see it
  auto screen = platform::StatusScreen::open();
  const bool aside = screen && settings.cliOutput && screen->showsStandardOutput();
  auto [writer, writerErr] = LineWriter::start([&](std::string_view batch) {
    ProgressDisplay* const display = aside ? drawn.load() : nullptr;
    if (!display) return output.write(batch);
    std::optional<Error> err;
    display->aside([&] { err = output.write(batch); });
    return err;
  });
  if (writerErr) fatal(*writerErr);
  LineWriter& checksumsChan = *writer;
  if (screen) {
    progress = ProgressDisplay::start(
        std::move(screen),
        [&checksumsChan] {
          Progress p;
          std::tie(p.files, p.bytes) = checksumsChan.progress();
          return p;
        },
        [words] { return sizesOf(words); });
    drawn.store(progress.get());
  }
  std::atomic<std::size_t> nextWord{0};
  Claims claims{words, selected, nextWord};
  // Interrupted, the run claims no more words and writes every line already
  // finished, whole; then the process ends as the interrupt would end it.
  watch->start([&] {
    if (progress) progress->stop();
    nextWord.store(words.size());
    checksumsChan.interrupt();
  });
  // A bounded pool, not a thread per file: thousands of files would otherwise
  // mean thousands of threads and open descriptors.
  const std::size_t workers =
      std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), words.size());
  const auto ran = checksumPool(claims, workers, provider, checksumsChan, settings.checksumOnly);
  checksumsChan.finish();
  if (progress) progress->stop();
  // From here no interrupt touches the run; one under way ends the process
  // inside stop.
  watch->stop();
  if (ran.err) fatal(*ran.err);
  if (auto err = checksumsChan.failure()) fatal(Error{"write " + destination + ": " + err->text});
  if (checksumsChan.written() != checksumsChan.added())
    internalFault(std::to_string(checksumsChan.written()) + " lines written of " +
                  std::to_string(checksumsChan.added()));
}

/// Drops from words the executable and every word before the first that
/// names a file; true when one does (else there is nothing to do).
bool chooseWords(const Settings& settings, std::vector<std::string_view>& words) {
  // Words are dropped in place: with a hundred thousand words, a second
  // list would cost as much memory again.
  std::erase_if(words, [&](std::string_view arg) { return isExecutable(settings, arg); });
  // Whether there is anything to do at all is settled before the destination
  // is touched, but only as far as the first file: the workers check the
  // words after it as they open them, which spares a query per file.
  words.erase(words.begin(), std::find_if(words.begin(), words.end(), isFile));
  return !words.empty();
}

/// The destination opened: standard output, or the log created or opened
/// for appending. A log this run creates did not exist when the words were
/// chosen, so it is no input even when a word names it: then every word is
/// checked first, and `selected` says so.
platform::File openDestination(const Settings& settings, std::vector<std::string_view>& words,
                               bool& selected) {
  if (settings.cliOutput) return platform::File::standardOutput();
  if (platform::statPath(settings.filename) == platform::PathKind::missing) {
    std::erase_if(words, [](std::string_view arg) { return !isFile(arg); });
    selected = true;
  }
  auto [log, err] = platform::File::openLog(settings.filename);
  if (err) fatal(Error{"open " + settings.filename + ": " + err->text});
  return std::move(log);
}

/// The run: selects the files, opens the destination, hashes the files and
/// writes their lines, then closes the destination. Each `unlistable`
/// wildcard pattern takes the line of a file that cannot be opened.
void main(const Settings& settings, std::vector<std::string_view> words,
          std::span<const std::string_view> unlistable) {
  if (!chooseWords(settings, words) && unlistable.empty()) {
    if (auto err = platform::File::standardOutput().write(kNoFiles))
      fatal(Error{"write " + std::string(kStandardOutput) + ": " + err->text});
    return;
  }
  auto [provider, digestErr] = Sha384Provider::load();
  if (digestErr) fatal(Error{"SHA-384: " + digestErr->text});

  bool selected = false;
  platform::File output = openDestination(settings, words, selected);
  const std::string destination =
      settings.cliOutput ? std::string(kStandardOutput) : settings.filename;
  if (!unlistable.empty()) {
    std::string lines;
    for (std::string_view pattern : unlistable)
      lines += resultLine(pattern, {{}, openFailure(pattern)}, settings.checksumOnly);
    if (auto err = output.write(lines)) fatal(Error{"write " + destination + ": " + err->text});
  }
  if (words.size() == 1)
    checksumOneFile(settings, std::string(words.front()), selected, provider, output, destination);
  else if (words.size() > 1)  // none when only unlistable patterns qualified
    checksumMany(settings, words, selected, provider, output, destination);
  if (auto err = output.close()) fatal(Error{"close " + settings.filename + ": " + err->text});
}

}  // namespace run

int main(int argc, char** argv) {
  reportUncaughtAsInternalFault();
  // Every end but an interrupt or an internal fault passes here: a normal
  // return, a fatal stop, a bad command line.
  std::atexit([] { platform::keepMessagesOnScreen(linesToStandardOutput); });
  auto [args, argsErr] = platform::commandLine(argc, argv);
  if (argsErr) fatal(*argsErr);
  std::size_t optionWords = 0;
  const Settings settings = init(args, optionWords);
  linesToStandardOutput = settings.cliOutput;
  if (!args.empty()) args.erase(args.begin());  // the program name is no candidate
  std::deque<std::string> matchedNames;  // what the words of expanded wildcards view
  std::vector<std::string_view> unlistable;
  expandWildcards(settings, args, optionWords, matchedNames, unlistable);
  run::main(settings, std::move(args), unlistable);
  return 0;
}

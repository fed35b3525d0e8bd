// The entry: start-up fixes the settings, then the run driver hashes the
// files named on the command line and writes one line per file.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "checksum.h"
#include "digest.h"
#include "line_writer.h"
#include "options.h"
#include "path.h"
#include "platform.h"
#include "settings.h"
#include "sha384_lanes.h"

namespace {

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
/// the process with status 2.
Settings init(std::span<const std::string_view> args) {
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
  return settings;
}

}  // namespace

namespace run {

/// True when path is, character for character, the running executable's path.
bool isExecutable(const Settings& settings, std::string_view path) {
  return path == settings.executable;
}

/// One worker of the pool: claims words in list order until none is left,
/// hashing each file with its own buffer and digest, and hands each line to
/// the writer. Unless `selected`, the words are checked as they are opened.
void checksumWorker(const Settings& settings, std::span<const std::string_view> words,
                    bool selected, std::atomic<std::size_t>& nextWord,
                    const Sha384Provider& provider, LineWriter& checksumsChan,
                    std::atomic<std::size_t>& lines, bool many) {
  Sha384 hash(provider);
  ByteBuffer buffer{kBufferSize};
  // Lines gather in the outbox and go to the writer several at a time when
  // files are many: handing some over costs a lock that the other workers
  // want too.
  LineWriter::Outbox& outbox = checksumsChan.outbox();
  std::string line;
  std::size_t taken = 0;  // counted once at the end: the counter is shared
  auto take = [&](std::string_view filepath, const Result<std::string>& checksum) {
    line.clear();
    appendResultLine(line, filepath, checksum, settings.checksumOnly);
    outbox.add(line);
    ++taken;
    return true;
  };
  auto handOn = [&] { return outbox.send(); };
  if (many) {
    const Engine engine = Sha384Lanes::supported() ? Engine::lanes : Engine::single;
    (void)hashMany(words, selected, nextWord, platform::FileBatch::create(Sha384Lanes::kLanes),
                   engine, provider, hash, buffer.span(), Report{take, handOn});
  } else {
    for (std::size_t i; (i = nextWord.fetch_add(1)) < words.size();) {
      const std::string filepath(words[i]);
      // With no word left to claim, a core is idle or soon will be: let a
      // helper read ahead while this thread hashes.
      const bool readAhead = nextWord.load() >= words.size();
      auto checksum = checksumWord(filepath, selected, hash, buffer.span(), readAhead);
      // A failed write, or an interrupt, stops the run.
      if (checksum && !(take(filepath, *checksum) && handOn())) break;
    }
  }
  lines.fetch_add(taken, std::memory_order_relaxed);
}

/// One file, as a script calling the tool once per file gives it: hashed on
/// this thread and its line written at once, with no thread started (a
/// helper reads ahead only in a file larger than the buffer). Nothing is
/// held unwritten, so interrupts keep their default action.
void checksumAlone(const Settings& settings, const std::string& filepath, bool selected,
                   const Sha384Provider& provider, platform::File& output,
                   const std::string& destination) {
  Sha384 hash(provider);
  ByteBuffer buffer{kBufferSize};
  const auto checksum = checksumWord(filepath, selected, hash, buffer.span(), true);
  if (!checksum) return;  // gone since it was chosen, or a directory now
  std::string line;
  appendResultLine(line, filepath, *checksum, settings.checksumOnly);
  if (auto err = output.write(line)) fatal(Error{"write " + destination + ": " + err->text});
}

/// Many files: hashed on a bounded pool of workers, their lines written from
/// one writer thread; an interrupt writes every line finished before it.
void checksumPool(const Settings& settings, std::span<const std::string_view> words,
                  bool selected, const Sha384Provider& provider, platform::File& output,
                  const std::string& destination) {
  // Created before any other thread starts, so that every thread leaves the
  // requests to stop to the watch.
  const std::unique_ptr<platform::InterruptWatch> watch = platform::InterruptWatch::create();
  LineWriter checksumsChan([&output](std::string_view batch) { return output.write(batch); });
  std::atomic<std::size_t> nextWord{0};
  std::atomic<std::size_t> lines{0};
  // Interrupted, the run claims no more words and writes every line already
  // finished, whole; then the process ends as the interrupt would end it.
  watch->start([&] {
    nextWord.store(words.size());
    checksumsChan.interrupt();
  });
  // A bounded pool, not a thread per file: thousands of files would otherwise
  // mean thousands of threads and open descriptors.
  const std::size_t poolSize =
      std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), words.size());
  // Many files in flight per worker (side by side in the vector lanes where
  // the processor has them) when there are files enough to keep them busy
  // and the limit on open files leaves room for all of them (else files that
  // exist would fail to open).
  const std::size_t inFlight = poolSize * Sha384Lanes::kLanes;
  const bool many = words.size() > 2 * poolSize && platform::openFileLimit() >= 2 * inFlight + 16;
  std::vector<std::thread> workers;
  try {
    while (workers.size() < poolSize)
      workers.emplace_back(checksumWorker, std::cref(settings),
                           words, selected,
                           std::ref(nextWord), std::cref(provider), std::ref(checksumsChan),
                           std::ref(lines), many);
  } catch (const std::system_error& e) {
    // Fewer workers than hoped still finish the run; none at all cannot.
    if (workers.empty()) {
      checksumsChan.finish();
      watch->stop();
      fatal(Error{std::string("start thread: ") + e.what()});
    }
  }
  for (std::thread& worker : workers) worker.join();
  checksumsChan.finish();
  // From here no interrupt touches the run; one under way ends the process
  // inside stop.
  watch->stop();

  if (auto err = checksumsChan.failure())
    fatal(Error{"write " + destination + ": " + err->text});
  if (checksumsChan.written() != lines.load())
    fatal(Error{"internal: " + std::to_string(checksumsChan.written()) + " lines written of " +
                std::to_string(lines.load())});
}

/// The run: selects the files, opens the destination, hashes the files and
/// writes their lines, then closes the destination.
void main(const Settings& settings, std::vector<std::string_view> words) {
  // Words are dropped in place: with a hundred thousand words, a second
  // list would cost as much memory again.
  std::erase_if(words, [&](std::string_view arg) { return isExecutable(settings, arg); });
  auto isFile = [](std::string_view arg) {
    return platform::statPath(std::string(arg)) == platform::PathKind::file;
  };
  // Whether there is anything to do at all is settled before the destination
  // is touched, but only as far as the first file: the workers check the
  // words after it as they open them, which spares a query per file.
  words.erase(words.begin(), std::find_if(words.begin(), words.end(), isFile));
  if (words.empty()) {
    (void)platform::File::standardOutput().write(kNoFiles);
    return;
  }

  auto [provider, digestErr] = Sha384Provider::load();
  if (digestErr) fatal(Error{"SHA-384: " + digestErr->text});

  platform::File output;
  std::string destination;
  bool selected = false;
  if (settings.cliOutput) {
    output = platform::File::standardOutput();
    destination = kStandardOutput;
  } else {
    // A log this run creates did not exist when the words were chosen, so it
    // is no input even when a word names it: choose them all before creating it.
    if (platform::statPath(settings.filename) == platform::PathKind::missing) {
      std::erase_if(words, [&](std::string_view arg) { return !isFile(arg); });
      selected = true;
    }
    auto [log, err] = platform::File::openLog(settings.filename);
    if (err) fatal(Error{"open " + settings.filename + ": " + err->text});
    output = std::move(log);
    destination = settings.filename;
  }

  if (words.size() == 1)
    checksumAlone(settings, std::string(words.front()), selected, provider, output, destination);
  else
    checksumPool(settings, words, selected, provider, output, destination);
  if (auto err = output.close()) fatal(Error{"close " + settings.filename + ": " + err->text});
}

}  // namespace run

int main(int argc, char** argv) {
  std::vector<std::string_view> args = platform::commandLine(argc, argv);
  const Settings settings = init(args);
  if (!args.empty()) args.erase(args.begin());  // the program name is no candidate
  run::main(settings, std::move(args));
  return 0;
}

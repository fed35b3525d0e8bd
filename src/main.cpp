// The entry: start-up fixes the settings, then the run driver hashes the
// files named on the command line and writes one line per file.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <latch>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "channel.h"
#include "checksum.h"
#include "digest.h"
#include "options.h"
#include "path.h"
#include "platform.h"
#include "settings.h"

namespace {

constexpr std::string_view kNoFiles = "No valid files specified\n";
constexpr std::string_view kStandardOutput = "standard output";

/// Ends the process on a condition the tool does not handle. Only start-up
/// and the driver call this, after every thread they started has been joined.
[[noreturn]] void fatal(const Error& err) {
  (void)platform::File::standardError().write("panic: " + err.text + "\n");
  std::exit(2);
}

std::span<const std::string> wordsAfterProgramName(const std::vector<std::string>& args) {
  return std::span(args).subspan(args.empty() ? 0 : 1);
}

/// Fixes the settings: executable path, defaults, the default log beside the
/// executable, then the options. A bad command line or a help request ends
/// the process with status 2.
Settings init(const std::vector<std::string>& args) {
  Settings settings;
  auto [executable, err] = platform::executablePath();
  if (err) fatal(*err);
  settings.executable = std::move(executable);

  const OptionTable options = registerOptions(settings);
  const PathStyle style = platform::pathStyle();
  // Joined before parsing: -o names a file from the working directory, as typed.
  settings.filename = joinPath(directoryOf(settings.executable, style), settings.filename, style);

  ParseOutcome outcome = options.parse(wordsAfterProgramName(args));
  if (outcome.kind != ParseOutcome::Kind::ok) {
    std::string text;
    if (outcome.kind == ParseOutcome::Kind::error) text = outcome.message + "\n";
    text += options.usage(args.empty() ? std::string() : args.front());
    (void)platform::File::standardError().write(text);
    std::exit(2);
  }
  return settings;
}

}  // namespace

namespace run {

/// True when path is, character for character, the running executable's path.
bool isExecutable(const Settings& settings, const std::string& path) {
  return path == settings.executable;
}

/// One worker of the pool: claims files in list order until none is left,
/// hashing each with its own buffer and digest, and hands each line over.
void checksumWorker(const Settings& settings, std::span<const std::string> files,
                    std::atomic<std::size_t>& nextFile, const Sha384Provider& provider,
                    LineChannel& checksumsChan) {
  Sha384 hash(provider);
  std::vector<std::byte> buffer(kBufferSize);
  for (std::size_t i; (i = nextFile.fetch_add(1)) < files.size();) {
    const std::string& filepath = files[i];
    std::string line =
        resultLine(filepath, calculateChecksum(filepath, hash, buffer), settings.checksumOnly);
    if (!checksumsChan.send(std::move(line))) return;  // the run is stopping
  }
}

/// The single writer: puts each line out whole, with its line feed, in one
/// write, and counts it done. On a failed write it records the error, stops
/// the workers and releases the driver, which then stops the run.
void checksumWriter(platform::File& output, LineChannel& checksumsChan, std::latch& wg,
                    std::ptrdiff_t lines, std::optional<Error>& failure) {
  while (auto line = checksumsChan.receive()) {
    line->push_back('\n');
    if (auto err = output.write(*line)) {
      failure = std::move(err);
      checksumsChan.close();
      wg.count_down(lines);
      return;
    }
    --lines;
    wg.count_down();
  }
}

/// The run: selects the files, opens the destination, hashes every file on a
/// bounded pool of workers and writes their lines through one writer.
void main(const Settings& settings, std::span<const std::string> words) {
  std::vector<std::string> files;
  for (const std::string& arg : words) {
    if (isExecutable(settings, arg)) continue;
    if (platform::statPath(arg) == platform::PathKind::file) files.push_back(arg);
  }
  if (files.empty()) {
    (void)platform::File::standardOutput().write(kNoFiles);
    return;
  }

  auto [provider, digestErr] = Sha384Provider::load();
  if (digestErr) fatal(Error{"SHA-384: " + digestErr->text});

  platform::File output;
  std::string destination;
  if (settings.cliOutput) {
    output = platform::File::standardOutput();
    destination = kStandardOutput;
  } else {
    auto [log, err] = platform::File::openLog(settings.filename);
    if (err) fatal(Error{"open " + settings.filename + ": " + err->text});
    output = std::move(log);
    destination = settings.filename;
  }

  LineChannel checksumsChan;
  const auto lines = static_cast<std::ptrdiff_t>(files.size());
  std::latch wg(lines);
  std::atomic<std::size_t> nextFile{0};
  std::optional<Error> writeFailure;

  // A bounded pool, not a thread per file: thousands of files would otherwise
  // mean thousands of threads and open descriptors.
  const std::size_t poolSize =
      std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), files.size());
  std::vector<std::thread> workers;
  std::thread writer;
  std::optional<Error> startFailure;
  try {
    while (workers.size() < poolSize)
      workers.emplace_back(checksumWorker, std::cref(settings), std::span<const std::string>(files),
                           std::ref(nextFile), std::cref(provider), std::ref(checksumsChan));
    writer = std::thread(checksumWriter, std::ref(output), std::ref(checksumsChan), std::ref(wg),
                         lines, std::ref(writeFailure));
  } catch (const std::system_error& e) {
    startFailure = Error{std::string("start thread: ") + e.what()};
    checksumsChan.close();
  }
  if (!startFailure) wg.wait();
  checksumsChan.close();  // the writer has taken every line; let it return
  if (writer.joinable()) writer.join();
  for (std::thread& worker : workers) worker.join();

  if (startFailure) fatal(*startFailure);
  if (writeFailure) fatal(Error{"write " + destination + ": " + writeFailure->text});
  if (auto err = output.close()) fatal(Error{"close " + settings.filename + ": " + err->text});
}

}  // namespace run

int main(int argc, char** argv) {
  const std::vector<std::string> args = platform::commandLine(argc, argv);
  const Settings settings = init(args);
  run::main(settings, wordsAfterProgramName(args));
  return 0;
}

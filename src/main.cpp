// The entry: start-up fixes the settings, then the run driver hashes the
// files named on the command line and writes one line per file.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <span>
#include <string>
#include <system_error>
#include <thread>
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

/// One worker of the pool: claims files in list order until none is left,
/// hashing each with its own buffer and digest, and hands each line to the
/// writer.
void checksumWorker(const Settings& settings, std::span<const std::string_view> files,
                    std::atomic<std::size_t>& nextFile, const Sha384Provider& provider,
                    LineWriter& checksumsChan, bool useLanes) {
  Sha384 hash(provider);
  std::vector<std::byte> buffer(kBufferSize);
  if (useLanes) {
    (void)hashInLanes(files, nextFile, hash, buffer,
                      [&](const std::string& filepath, const Result<std::string>& checksum) {
                        return checksumsChan.submit(
                            resultLine(filepath, checksum, settings.checksumOnly));
                      });
    return;
  }
  for (std::size_t i; (i = nextFile.fetch_add(1)) < files.size();) {
    const std::string filepath(files[i]);
    // With no file left to claim, a core is idle or soon will be: let a
    // helper read ahead while this thread hashes.
    const bool readAhead = nextFile.load() >= files.size();
    const std::string line = resultLine(
        filepath, calculateChecksum(filepath, hash, buffer, readAhead), settings.checksumOnly);
    if (!checksumsChan.submit(line)) return;  // a write failed: the run is stopping
  }
}

/// The run: selects the files, opens the destination, hashes every file on a
/// bounded pool of workers and writes their lines from one writer thread.
void main(const Settings& settings, std::vector<std::string_view> words) {
  // Selected in place: with a hundred thousand words, a second list would
  // cost as much memory again.
  std::vector<std::string_view> files = std::move(words);
  std::erase_if(files, [&](std::string_view arg) {
    return isExecutable(settings, arg) ||
           platform::statPath(std::string(arg)) != platform::PathKind::file;
  });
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

  LineWriter checksumsChan(output);
  std::atomic<std::size_t> nextFile{0};
  // A bounded pool, not a thread per file: thousands of files would otherwise
  // mean thousands of threads and open descriptors.
  const std::size_t poolSize =
      std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), files.size());
  // Side by side in the vector lanes where the processor has them, there are
  // files enough to keep them busy, and the limit on open files leaves room
  // for every lane's file (else files that exist would fail to open).
  const std::size_t lanesOpen = poolSize * Sha384Lanes::kLanes;
  const bool useLanes = Sha384Lanes::supported() && files.size() > 2 * poolSize &&
                        platform::openFileLimit() >= 2 * lanesOpen + 16;
  std::vector<std::thread> workers;
  try {
    while (workers.size() < poolSize)
      workers.emplace_back(checksumWorker, std::cref(settings),
                           std::span<const std::string_view>(files), std::ref(nextFile),
                           std::cref(provider), std::ref(checksumsChan), useLanes);
  } catch (const std::system_error& e) {
    // Fewer workers than hoped still finish the run; none at all cannot.
    if (workers.empty()) {
      checksumsChan.finish();
      fatal(Error{std::string("start thread: ") + e.what()});
    }
  }
  for (std::thread& worker : workers) worker.join();
  checksumsChan.finish();

  if (auto err = checksumsChan.failure())
    fatal(Error{"write " + destination + ": " + err->text});
  if (checksumsChan.written() != files.size())
    fatal(Error{"internal: " + std::to_string(checksumsChan.written()) + " lines written for " +
                std::to_string(files.size()) + " files"});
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

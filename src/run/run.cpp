// The run: selection, destination, and the one-file and many-files paths.

#include "run/run.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "common/byte_buffer.h"
#include "run/pool.h"
#include "run/claims.h"
#include "hashing/digest.h"
#include "run/file_checksum.h"
#include "run/line_format.h"
#include "run/line_writer.h"
#include "run/progress.h"
#include "run/run_state.h"

namespace run {

namespace {

constexpr std::string_view kStandardOutput = "standard output";

/// The error a run ends on when `what` failed to `step` ("open", "write",
/// "close") for the OS's `reason`.
Error failedTo(std::string_view step, std::string_view what, const Error& reason) {
  return Error{std::string(step) + " " + std::string(what) + ": " + reason.text};
}

/// How messages name where the lines go.
std::string_view destinationName(const Settings& settings) {
  return settings.cliOutput ? kStandardOutput : std::string_view(settings.filename);
}

/// The process's own: standard output, or the log as a platform file.
class ProcessDestination final : public Destination {
 public:
  std::optional<Error> open(const Settings& settings) override {
    if (settings.cliOutput) {
      file_ = platform::File::standardOutput();
      return std::nullopt;
    }
    auto log = platform::File::openLog(settings.filename);
    if (log.failed()) return log.error();
    file_ = std::move(log).value();
    return std::nullopt;
  }
  std::optional<Error> write(std::string_view lines) override { return file_.write(lines); }
  std::optional<Error> close() override { return file_.close(); }
  std::optional<Error> writeStandardOutput(std::string_view text) override {
    return platform::File::standardOutput().write(text);
  }

 private:
  platform::File file_;
};

/// How far a run has got, as the status line shows it.
Progress progressOf(const RunState::Counts& done) {
  Progress progress;
  progress.files = done.lines;
  progress.bytes = done.bytes;
  progress.failed = done.failed;
  return progress;
}

/// A status line on `screen` for the run over `words`, showing how far
/// `state` has got; null when there is no screen.
std::unique_ptr<ProgressDisplay> showProgress(std::unique_ptr<platform::StatusScreen> screen,
                                              const RunState& state,
                                              std::span<const std::string_view> words) {
  if (!screen) return nullptr;
  return ProgressDisplay::start(
      std::move(screen), [&state] { return progressOf(state.counts()); }, words,
      platform::fileSize);
}

/// One file, as scripts calling the tool once per file give it: hashed on
/// this thread (a helper reads a large file ahead) and its line written at
/// once; on a terminal a thread draws the status line, erased on an interrupt.
std::optional<Error> checksumOneFile(const Settings& settings, const LineFormat& format,
                                     const Claims& claims, std::string_view word,
                                     const Sha384Provider& provider, Destination& destination) {
  RunState state;  // before the display, which reads its counts until stopped
  RunState::Tally& tally = state.tally();
  std::optional<platform::InterruptWatch> watch;
  std::unique_ptr<ProgressDisplay> progress;
  if (auto screen = platform::StatusScreen::open()) {
    watch.emplace();  // before the drawing thread
    progress = showProgress(std::move(screen), state, std::span(&word, 1));
    watch->start([&] {
      if (progress) progress->stop();
    });
  }
  Sha384 hash(provider);
  ByteBuffer buffer{kBufferSize};
  const std::string filepath(word);
  // Nothing stops this run but the interrupt, which ends the process.
  const auto outcome = checksumWord(claims, filepath, hash, buffer.span(), true, &tally);
  if (progress) progress->stop();
  if (watch) watch->stop();
  if (!outcome) return std::nullopt;  // gone since it was chosen, or a directory now
  if (auto err = destination.write(format.line(filepath, *outcome)))
    return failedTo("write", destinationName(settings), *err);
  return std::nullopt;
}

/// The writer of a run's lines to `destination`. Given `aside`, each batch
/// goes out with the status line it holds (once drawn) erased.
Result<std::unique_ptr<LineWriter>> startWriter(Destination& destination, RunState& state,
                                                const std::atomic<ProgressDisplay*>* aside) {
  return LineWriter::start(
      [&destination, aside](std::string_view batch) {
        ProgressDisplay* const display = aside ? aside->load() : nullptr;
        if (!display) return destination.write(batch);
        std::optional<Error> err;
        display->aside([&] { err = destination.write(batch); });
        return err;
      },
      state);
}

/// Many files: hashed on a bounded pool of workers, their lines written from
/// one writer thread; an interrupt writes every line finished before it.
std::optional<Error> checksumMany(const Settings& settings, const LineFormat& format,
                                  Claims& claims, std::span<const std::string_view> words,
                                  const Sha384Provider& provider, Destination& destination) {
  // Created before any other thread starts, so that every thread leaves the
  // requests to stop to the watch.
  platform::InterruptWatch watch;
  RunState state;  // before the display, which reads its counts until stopped
  // On a terminal, a status line, which outlives the writer; lines for the
  // same terminal go out with it erased.
  std::unique_ptr<ProgressDisplay> progress;
  std::atomic<ProgressDisplay*> drawn{nullptr};  // progress, once the writer may see it
  auto screen = platform::StatusScreen::open();
  const bool aside = screen && settings.cliOutput && screen->showsStandardOutput();
  auto writer = startWriter(destination, state, aside ? &drawn : nullptr);
  if (writer.failed()) return writer.error();
  LineWriter& checksumsChan = **writer;
  progress = showProgress(std::move(screen), state, words);
  drawn.store(progress.get());
  // Interrupted, the run claims no more words and writes every line already
  // finished, whole; then the process ends as the interrupt would end it.
  watch.start([&] {
    if (progress) progress->stop();
    state.interrupt();
    claims.stop();
    checksumsChan.interrupt();
  });
  // A bounded pool, not a thread per file: thousands of files would otherwise
  // mean thousands of threads and open descriptors.
  const std::size_t workers =
      std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), words.size());
  const std::optional<Error> poolErr = checksumPool(
      {claims, provider, format, checksumsChan, state}, workers, platform::storageOf);
  checksumsChan.finish();
  if (progress) progress->stop();
  // From here no interrupt touches the run; one under way ends the process
  // inside stop.
  watch.stop();
  if (poolErr) return poolErr;
  if (state.stop() == RunState::Stop::writeFailed)
    return failedTo("write", destinationName(settings), *state.writeFailure());
  if (checksumsChan.written() != state.counts().lines)
    internalFault(std::to_string(checksumsChan.written()) + " lines written of " +
                  std::to_string(state.counts().lines));
  return std::nullopt;
}

/// Keeps of `words` those the run may hash; true when every word kept is
/// known to be hashed. Words are dropped in place: with a hundred thousand
/// words, a second list would cost as much memory again.
bool selectWords(const Settings& settings, std::vector<std::string_view>& words) {
  const auto hashed = [&](std::string_view word) {
    return isHashed(settings, word, platform::statPath(std::string(word)));
  };
  // What the rule drops with no query (the executable) goes first.
  std::erase_if(words, [&](std::string_view word) {
    return !isHashed(settings, word, platform::PathKind::file);
  });
  // Whether there is anything to do is settled before the destination is
  // touched, but only as far as the first file: the workers check the words
  // after it as they open them, which spares a query per file.
  words.erase(words.begin(), std::find_if(words.begin(), words.end(), hashed));
  // A log this run creates did not exist when the words were chosen, so it
  // is no input even where a word names it: then every word is checked now.
  if (words.empty() || settings.cliOutput ||
      platform::statPath(settings.filename) != platform::PathKind::missing)
    return false;
  std::erase_if(words, [&](std::string_view word) { return !hashed(word); });
  return true;
}

/// The lines of the `unlistable` wildcard patterns, each that of a file
/// that cannot be opened.
std::string unlistableLines(const LineFormat& format, std::span<const std::string_view> unlistable) {
  std::string lines;
  for (std::string_view pattern : unlistable)
    lines += format.line(pattern, Failure{Failure::Step::open, {}});
  return lines;
}

}  // namespace

std::unique_ptr<Destination> processDestination() { return std::make_unique<ProcessDestination>(); }

std::optional<Error> main(const Settings& settings, std::vector<std::string_view> words,
                          std::span<const std::string_view> unlistable, Destination& destination) {
  const bool selected = selectWords(settings, words);
  if (words.empty() && unlistable.empty()) {
    if (auto err = destination.writeStandardOutput(LineFormat::kNoFiles))
      return failedTo("write", kStandardOutput, *err);
    return std::nullopt;
  }
  auto provider = Sha384Provider::load();
  if (provider.failed()) return Error{"SHA-384: " + provider.error().text};
  if (auto err = destination.open(settings)) return failedTo("open", destinationName(settings), *err);
  const LineFormat format(settings);
  if (!unlistable.empty()) {
    if (auto err = destination.write(unlistableLines(format, unlistable)))
      return failedTo("write", destinationName(settings), *err);
  }
  Claims claims(words, settings, selected);
  std::optional<Error> err;
  if (words.size() == 1)
    err = checksumOneFile(settings, format, claims, words.front(), *provider, destination);
  else if (words.size() > 1)  // none when only unlistable patterns qualified
    err = checksumMany(settings, format, claims, words, *provider, destination);
  if (err) return err;
  if (auto closeErr = destination.close()) return failedTo("close", destinationName(settings), *closeErr);
  return std::nullopt;
}

}  // namespace run

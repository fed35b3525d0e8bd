// The I/O alone: the tool's own many-files loop (one worker per core, eight
// files in flight each, through the same file batch and outbox) run with an
// engine that does nothing with the data, on the files named on the command
// line; the lines, of zero digests, are dropped. On data sets of many small
// files its time is what the kernel's work per file and the loop's own
// bookkeeping cost, which no digest, however fast, can save.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "common/byte_buffer.h"
#include "run/claims.h"
#include "hashing/digest.h"
#include "run/file_checksum.h"
#include "run/pool_internal.h"
#include "run/line_format.h"
#include "run/line_writer.h"
#include "os/platform.h"
#include "run/settings.h"
#include "hashing/sha384_lanes.h"
#include "run/run_state.h"

namespace {

// Takes every piece and hashes nothing; a message is done once its input ends.
class NullEngine {
 public:
  std::size_t lanes() const { return kMaxLanes; }
  bool canDetach() const { return true; }
  void start(std::size_t lane) { lanes_[lane] = {true, false}; }
  bool active(std::size_t lane) const { return lanes_[lane].active; }
  bool needsData(std::size_t lane) const { return active(lane) && !lanes_[lane].done; }
  void supply(std::size_t, std::span<const std::byte>) {}
  void finishInput(std::size_t lane) { lanes_[lane].done = true; }
  bool step() { return false; }
  bool done(std::size_t lane) const { return active(lane) && lanes_[lane].done; }
  bool withinOneBlock(std::size_t) const { return false; }
  Sha384::Digest collect(std::size_t lane) {
    lanes_[lane].active = false;
    return {};
  }
  void detach(std::size_t lane, Sha384&) { lanes_[lane].active = false; }
  void abandon(std::size_t lane) { lanes_[lane].active = false; }

 private:
  struct Lane {
    bool active = false;
    bool done = false;
  };
  Lane lanes_[kMaxLanes];
};
static_assert(Sha384Engine<NullEngine>);

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> words(argv + 1, argv + std::max(argc, 1));
  auto provider = Sha384Provider::load();
  // Lines of files that failed to open or read are error texts; the rest are
  // zero digests (-c).
  std::atomic<bool> failed{false};
  RunState state;
  auto writer = LineWriter::start(
      [&](std::string_view batch) -> std::optional<Error> {
        for (std::size_t at = 0; at < batch.size(); at = batch.find('\n', at) + 1)
          if (batch[at] != '0') failed = true;
        return std::nullopt;
      },
      state);
  if (provider.failed() || writer.failed()) return 2;
  Settings settings;
  settings.checksumOnly = true;
  Claims claims(words, settings, true);  // every word a file: the rule is never asked
  const LineFormat format(settings);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
    threads.emplace_back([&] {
      NullEngine engine;
      Sha384 alone(*provider);
      ByteBuffer buffer{kBufferSize};
      const Worker worker{claims, *provider,           alone,        buffer.span(),
                          format, (*writer)->outbox(), state.tally()};
      // Nothing goes on alone: every file is read to its end through the loop.
      (void)FilesInFlight<NullEngine>(worker, platform::FileBatch::create(kMaxLanes), engine, 0)
          .run();
    });
  for (std::thread& t : threads) t.join();
  (*writer)->finish();
  if (failed) std::fputs("io_floor: a file failed to open or read\n", stderr);
  return failed ? 1 : 0;
}

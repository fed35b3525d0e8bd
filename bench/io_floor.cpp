// The I/O alone: opens, reads to the end and closes every file named on the
// command line the way the tool's many-files loop does (one thread per core,
// eight files in flight each, through the same file batch), with no hashing
// and no output. On data sets of many small files its time is what the
// kernel's work per file costs, which no digest, however fast, can save.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "byte_buffer.h"
#include "checksum.h"
#include "platform.h"

namespace {

constexpr std::size_t kSlots = 8;

// Returns false when a file fails to open or read.
bool readAll(std::span<char* const> names, std::atomic<std::size_t>& next) {
  auto io = platform::FileBatch::create(kSlots);
  struct Slot {
    std::string path;
    platform::File file;
    bool busy = false;
    ByteBuffer buffer{kBufferSize};
  };
  std::vector<Slot> slots(kSlots);
  std::vector<platform::FileBatch::Done> done;
  std::size_t busy = 0;
  bool exhausted = false;
  bool ok = true;
  for (;;) {
    for (std::size_t i = 0; i < kSlots && !exhausted; ++i) {
      if (slots[i].busy) continue;
      const std::size_t word = next.fetch_add(1);
      if (word >= names.size()) {
        exhausted = true;
        break;
      }
      slots[i].path = names[word];
      slots[i].busy = true;
      ++busy;
      io->open(i, slots[i].path);
    }
    if (busy == 0) return ok;
    done.clear();
    io->wait(done);
    for (platform::FileBatch::Done& d : done) {
      Slot& slot = slots[d.slot];
      if (d.err || (!d.opened && d.bytes == 0)) {
        ok = ok && !d.err;
        io->close(std::move(slot.file));
        slot.busy = false;
        --busy;
        continue;
      }
      if (d.opened) slot.file = std::move(d.file);
      io->read(d.slot, slot.file, slot.buffer.span());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::span<char* const> names(argv + 1, static_cast<std::size_t>(std::max(argc - 1, 0)));
  std::atomic<std::size_t> next{0};
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
    threads.emplace_back([&] {
      if (!readAll(names, next)) ok = false;
    });
  for (std::thread& t : threads) t.join();
  if (!ok) std::fputs("io_floor: a file failed to open or read\n", stderr);
  return ok ? 0 : 1;
}

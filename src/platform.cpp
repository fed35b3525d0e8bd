// The parts of the platform layer that are the same on every OS.

#include "platform.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <new>
#include <string_view>
#include <utility>

namespace platform {

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), owned_(std::exchange(other.owned_, false)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = std::exchange(other.handle_, -1);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

File::~File() { (void)close(); }

}  // namespace platform

void internalFault(std::string_view what) {
  // Composed on the stack: this may run with no memory left to allocate.
  static constexpr std::string_view kPrefix = "panic: internal: ";
  char text[1024];
  const std::size_t n = std::min(what.size(), sizeof text - kPrefix.size() - 1);
  std::copy(kPrefix.begin(), kPrefix.end(), text);
  std::copy_n(what.begin(), n, text + kPrefix.size());
  text[kPrefix.size() + n] = '\n';
  (void)platform::File::standardError().write(std::string_view(text, kPrefix.size() + n + 1));
  std::abort();
}

void reportUncaughtAsInternalFault() {
  std::set_terminate([] {
    std::string_view what = "terminate called";
    if (std::exception_ptr thrown = std::current_exception()) {
      try {
        std::rethrow_exception(thrown);
      } catch (const std::bad_alloc&) {
        what = "out of memory";
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
        what = "an exception of unknown type";
      }
    }
    internalFault(what);
  });
}

namespace platform {

namespace {

// Requests carried out as they are queued: where the OS has no batching, or
// refuses it (as container sandboxes may).
class OneByOne final : public FileBatch {
 public:
  bool batched() const override { return false; }
  void open(std::size_t slot, const std::string& path) override {
    done_.push_back(openDone(slot, File::openRead(path)));
  }
  void read(std::size_t slot, File& f, std::span<std::byte> buffer) override {
    done_.push_back(readDone(slot, f.read(buffer)));
  }
  void close(File f) override { (void)f.close(); }
  std::size_t pending() const override { return done_.size(); }
  void wait(std::vector<Done>& done) override {
    for (Done& d : done_) done.push_back(std::move(d));
    done_.clear();
  }

 private:
  std::vector<Done> done_;
};

}  // namespace

std::unique_ptr<FileBatch> FileBatch::oneByOne() { return std::make_unique<OneByOne>(); }

std::unique_ptr<FileBatch> FileBatch::create(std::size_t slots) {
  if (auto batch = systemFileBatch(slots)) return batch;
  return oneByOne();
}

}  // namespace platform

// The parts of the platform layer that are the same on every OS.

#include "os/platform.h"
#include "os/platform_internal.h"

#include <atomic>
#include <utility>

namespace platform {

// Finds a file's storage through two cached steps, folder to volume and volume to storage, moves
// ownership of file handles, and supplies a file batch that works without help from the OS.
// Storage that cannot be identified gets an id from an atomic counter starting at 2^32, so threads
// calling at once get different ones. The one-by-one batch does its work while requests are queued
// and holds the outcomes until wait collects them.
std::uint64_t unknownStorageId() {
  static std::atomic<std::uint64_t> next{std::uint64_t{1} << 32};
  return next++;
}

// The separator stays: "a/b" gives "a/", "C:x" gives "C:" and a bare "x" gives empty text.
std::string_view folderOf(std::string_view name) {
  const std::size_t last = name.find_last_of("\\/");
  if (last != std::string_view::npos) return name.substr(0, last + 1);
  if (name.size() >= 2 && name[1] == ':') return name.substr(0, 2);
  return {};
}

Storage Volumes::storageOf(std::string_view name,
                           const std::function<std::optional<std::uint64_t>()>& key,
                           const std::function<Storage()>& ask) {
  // Held while key and ask run, so two threads cannot both query the same new folder or volume.
  std::lock_guard lock(mutex_);
  const std::string_view folder = folderOf(name);
  auto at = folders_.find(folder);
  // A failed key is stored too, so that folder is not asked again.
  if (at == folders_.end()) at = folders_.emplace(std::string(folder), key()).first;
  const std::optional<std::uint64_t> volume = at->second;
  if (!volume) {
    // Static, so every folder without a volume shares one id.
    static const Storage unknown{unknownStorageId(), Storage::Label::unknown};
    return unknown;
  }
  // Folders on the same volume meet here, and only the first of them runs ask.
  auto it = known_.find(*volume);
  if (it == known_.end()) it = known_.emplace(*volume, ask()).first;
  return it->second;
}

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), owned_(std::exchange(other.owned_, false)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test, moving a file onto itself would close its own handle.
  if (this != &other) {
    (void)close();
    handle_ = std::exchange(other.handle_, -1);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

File::~File() { (void)close(); }

namespace {

// Requests carried out as they are queued: where the OS has no batching, or
// refuses it (as container sandboxes may).
class OneByOne final : public FileBatch {
 public:
  bool batched() const override { return false; }
  void open(std::size_t slot, const std::string& path) override {
    done_.push_back(openDone(slot, File::openRead(path)));
  }
  void read(std::size_t slot, File& f, std::span<std::byte> buffer, bool fromMemory) override {
    done_.push_back(fromMemory ? readDone(slot, f.readFromMemory(buffer))
                               : readDone(slot, f.read(buffer)));
  }
  void close(File f) override { (void)f.close(); }
  // Counts outcomes not yet collected, although their work is already done.
  std::size_t pending() const override { return done_.size(); }
  void wait(std::vector<Done>& done) override {
    // Moved because a Done holds a File, which cannot be copied.
    for (Done& d : done_) done.push_back(std::move(d));
    done_.clear();
  }

 private:
  std::vector<Done> done_;
};

}  // namespace

std::unique_ptr<FileBatch> FileBatch::oneByOne() { return std::make_unique<OneByOne>(); }

std::unique_ptr<FileBatch> FileBatch::create(std::size_t slots) {
#if defined(CHECKSUM_AS_WINDOWS)
  (void)slots;
#else
  // A null batch falls through to the one-by-one form.
  if (auto batch = systemFileBatch(slots)) return batch;
#endif
  return oneByOne();
}

}  // namespace platform

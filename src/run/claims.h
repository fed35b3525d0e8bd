#pragma once

// The command-line words a run's workers share out between them, and the
// rule for which of them take a line.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/platform.h"
#include "run/settings.h"

namespace run {

/// True when path is, character for character, the running executable's path.
inline bool isExecutable(const Settings& settings, std::string_view path) {
  return path == settings.executable;
}

/// The selection rule: a word is hashed when it names an existing file
/// (`names`, what the file system finds there) that is not a directory and
/// not the executable.
inline bool isHashed(const Settings& settings, std::string_view word, platform::PathKind names) {
  return names == platform::PathKind::file && !isExecutable(settings, word);
}

}  // namespace run

/// The words a run's workers share, each claimed by one worker in list order,
/// and the selection rule, asked only of a word whose open or read failed
/// (one that opens and reads is a file).
class Claims {
 public:
  /// `settings` outlive the claims; `selected`: every word is already known
  /// to take a line.
  Claims(std::span<const std::string_view> words, const Settings& settings, bool selected)
      : words_(words), settings_(settings), selected_(selected) {}

  /// A word whose file the run has opened: it takes a line whatever comes
  /// of it, and is read only if its name still leads to that file (`id`).
  struct Opened {
    std::size_t index;
    platform::FileId id;
  };
  /// A claimed word and its place among the words; `opened` for a word given
  /// back after its file was opened once.
  struct Claim {
    std::size_t index;
    std::string_view word;
    std::optional<platform::FileId> opened;
  };
  /// The next unclaimed word, words given back first, or nullopt once none is left.
  std::optional<Claim> claim() {
    if (givenBack_.load(std::memory_order_acquire)) {
      std::lock_guard lock(mutex_);
      if (!back_.empty()) {
        const Opened word = back_.front();
        back_.erase(back_.begin());
        givenBack_.store(!back_.empty(), std::memory_order_release);
        return Claim{word.index, words_[word.index], word.id};
      }
    }
    const std::size_t i = next_.fetch_add(1);
    if (i >= words_.size()) return std::nullopt;
    return Claim{i, words_[i], std::nullopt};
  }
  /// Claimed words whose files were opened, to be claimed again in the
  /// order of the words (a device that gave up reading them one at a time),
  /// unless the claims have stopped.
  void giveBack(const std::vector<Opened>& words) {
    std::lock_guard lock(mutex_);
    if (stopped_ || words.empty()) return;
    back_.insert(back_.end(), words.begin(), words.end());
    std::sort(back_.begin(), back_.end(),
              [](const Opened& a, const Opened& b) { return a.index < b.index; });
    givenBack_.store(true, std::memory_order_release);
  }
  /// The `index`-th word.
  std::string_view word(std::size_t index) const { return words_[index]; }
  /// True once every word is claimed.
  bool exhausted() const {
    return next_.load() >= words_.size() && !givenBack_.load(std::memory_order_acquire);
  }
  /// Words claimed so far.
  std::size_t claimed() const { return std::min(next_.load(), words_.size()); }
  /// Leaves no word to claim.
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    back_.clear();
    givenBack_.store(false, std::memory_order_release);
    next_.store(words_.size());
  }
  std::size_t size() const { return words_.size(); }

  /// Whether a word whose open failed takes a line: when it names a file.
  bool takesLineAfterFailedOpen(const std::string& word) const {
    return selected_ || run::isHashed(settings_, word, platform::statPath(word));
  }
  /// Whether a word whose opened `file` could not be read takes a line:
  /// unless it is a folder (some systems open one, and reading it fails).
  bool takesLineAfterFailedRead(std::string_view word, const platform::File& file) const {
    return selected_ ||
           run::isHashed(settings_, word,
                         file.isDirectory() ? platform::PathKind::directory : platform::PathKind::file);
  }

 private:
  std::span<const std::string_view> words_;
  const Settings& settings_;
  bool selected_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> givenBack_{false};  // back_ holds words: claim() looks there first
  std::mutex mutex_;                    // guards back_ and stopped_
  std::vector<Opened> back_;
  bool stopped_ = false;
};

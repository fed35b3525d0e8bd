#pragma once

// The command-line words a run's workers share out between them, and which
// of them take a line.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "os/platform.h"

/// The words a run's workers share, each claimed by one worker in list order,
/// and the run's selection rule, asked only of a word whose open or read
/// failed (one that opens and reads is a file).
class Claims {
 public:
  /// The run's selection rule: whether `word`, naming what `names` says, is hashed.
  using Rule = std::function<bool(std::string_view word, platform::PathKind names)>;

  /// `selected`: every word is already known to take a line.
  Claims(std::span<const std::string_view> words, Rule rule, bool selected)
      : words_(words), rule_(std::move(rule)), selected_(selected) {}

  /// A claimed word and its place among the words.
  struct Claim {
    std::size_t index;
    std::string_view word;
  };
  /// The next unclaimed word, or nullopt once none is left.
  std::optional<Claim> claim() {
    const std::size_t i = next_.fetch_add(1);
    if (i >= words_.size()) return std::nullopt;
    return Claim{i, words_[i]};
  }
  /// True once every word is claimed.
  bool exhausted() const { return next_.load() >= words_.size(); }
  /// Words claimed so far.
  std::size_t claimed() const { return std::min(next_.load(), words_.size()); }
  /// Leaves no word to claim.
  void stop() { next_.store(words_.size()); }
  std::size_t size() const { return words_.size(); }

  /// Whether a word whose open failed takes a line: when it names a file.
  bool takesLineAfterFailedOpen(const std::string& word) const {
    return selected_ || rule_(word, platform::statPath(word));
  }
  /// Whether a word whose opened `file` could not be read takes a line:
  /// unless it is a folder (some systems open one, and reading it fails).
  bool takesLineAfterFailedRead(std::string_view word, const platform::File& file) const {
    return selected_ ||
           rule_(word, file.isDirectory() ? platform::PathKind::directory : platform::PathKind::file);
  }

 private:
  std::span<const std::string_view> words_;
  Rule rule_;
  bool selected_;
  std::atomic<std::size_t> next_{0};
};

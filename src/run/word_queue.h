#pragma once

// The words waiting for one device's thread: in the order of the command
// line, bounded, and held back while an earlier word may still come.

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <vector>

/// One device's waiting words (any type with an `index`, its place among the
/// words), taken in that order. Not thread-safe: its owner's lock guards it.
template <typename Word>
class WordQueue {
 public:
  /// `room`: how many words may wait at most (see full()).
  explicit WordQueue(std::size_t room) : room_(room) {}

  bool empty() const { return words_.empty(); }
  std::size_t size() const { return words_.size(); }
  /// Whether as many words wait as there is room for: the next waits for a
  /// word to be taken, and the device's thread need hold nothing back.
  bool full() const { return words_.size() >= room_; }

  /// Adds `word` in its place.
  void add(const Word& word) { words_.emplace(word.index, word); }

  /// Whether a word between the one taken last and the next waiting is
  /// among `onItsWay` (claimed, not yet here or settled): reading the next
  /// first would send a disk's head past that word and back. False when none waits.
  bool earlierOnItsWay(const std::set<std::size_t>& onItsWay) const {
    if (words_.empty()) return false;
    const auto after = last_ ? onItsWay.upper_bound(*last_) : onItsWay.begin();
    return after != onItsWay.end() && *after < words_.begin()->first;
  }

  /// Takes the next word in order (one must wait), noted as taken last.
  Word take() {
    const Word word = words_.begin()->second;
    words_.erase(words_.begin());
    last_ = word.index;
    return word;
  }

  /// Takes the first `count` words, or all there are, in order.
  std::vector<Word> takeFirst(std::size_t count) {
    std::vector<Word> words;
    while (words.size() < count && !words_.empty()) {
      words.push_back(words_.begin()->second);
      words_.erase(words_.begin());
    }
    return words;
  }

  /// Takes `count` words, or all there are, spread evenly over the queue:
  /// the next, the last and as many between. Words in order come one after
  /// another from a disk with a head as from anything else; words far apart
  /// show its seeks.
  std::vector<Word> takeSpread(std::size_t count) {
    const std::size_t waiting = words_.size();
    count = std::min(count, waiting);
    std::vector<Word> words;
    auto it = words_.begin();
    for (std::size_t i = 0, at = 0; i < count; ++i) {
      const std::size_t to = count > 1 ? i * (waiting - 1) / (count - 1) : 0;
      std::advance(it, static_cast<std::ptrdiff_t>(to - at));
      at = to;
      words.push_back(it->second);
    }
    for (const Word& word : words) words_.erase(word.index);
    return words;
  }

 private:
  const std::size_t room_;
  std::map<std::size_t, Word> words_;
  std::optional<std::size_t> last_;
};

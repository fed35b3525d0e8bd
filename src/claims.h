#pragma once

// The command-line words a run's workers share out between them.

#include <atomic>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

/// The words a run's workers share, each claimed by one worker in list order.
struct Claims {
  std::span<const std::string_view> words;
  bool selected = false;  ///< every word is known to name a file
  std::atomic<std::size_t>& next;

  /// The next unclaimed word, or nullopt once none is left.
  std::optional<std::string_view> claim() {
    const std::size_t i = next.fetch_add(1);
    if (i >= words.size()) return std::nullopt;
    return words[i];
  }
  /// True once every word is claimed.
  bool exhausted() const { return next.load() >= words.size(); }
};

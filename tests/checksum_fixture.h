#pragma once

// What the tests of one file's checksum and of the pool share: a line or a
// digest in hex from an outcome, words claimed under the run's own rule, and
// a fixture with a digest, a buffer and a folder of files.

#include <gtest/gtest.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "hashing/digest.h"
#include "run/claims.h"
#include "run/file_checksum.h"
#include "run/line_format.h"
#include "run/settings.h"
#include "temp_dir.h"

/// The line for filepath's outcome, without its line feed.
inline std::string lineOf(std::string_view filepath, const Outcome& outcome, bool checksumOnly = false) {
  Settings settings;
  settings.checksumOnly = checksumOnly;
  std::string line = LineFormat(settings).line(filepath, outcome);
  EXPECT_EQ(line.back(), '\n');
  line.pop_back();
  return line;
}

/// The digest in hex; a failure fails the test.
inline std::string hexOf(const Outcome& outcome) {
  EXPECT_TRUE(outcome.ok()) << lineOf("file", outcome);
  return outcome.ok() ? toHex(*outcome) : std::string();
}

/// The words, claimed under the run's own selection rule.
inline Claims claimsOf(std::span<const std::string_view> words, bool selected) {
  static const Settings settings;
  return Claims(words, settings, selected);
}

inline std::span<const std::byte> bytesOf(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

class ChecksumTest : public ::testing::Test {
 protected:
  ChecksumTest() : provider_(loadProvider()), hash_(provider_), buffer_(kBufferSize) {}

  static Sha384Provider loadProvider() {
    auto provider = Sha384Provider::load();
    if (provider.failed()) internalFault(provider.error().text);
    return std::move(provider).value();
  }

  Outcome checksumOf(const std::string& path) { return calculateChecksum(path, hash_, buffer_); }

  TempDir dir_;
  Sha384Provider provider_;
  Sha384 hash_;
  std::vector<std::byte> buffer_;
};

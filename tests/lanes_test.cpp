// The eight-lane engine against the single-stream digest: published
// vectors in every lane, and random messages through every pattern of busy
// lanes, detaching to go on alone.

#include "sha384_lanes.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "file_checksum.h"
#include "fips_vectors.h"

namespace {

constexpr std::size_t kLanes = Sha384Lanes::kLanes;

class LanesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Sha384Lanes::supported()) GTEST_SKIP() << "no AVX-512 on this machine or in this build";
    auto [provider, err] = Sha384Provider::load();
    ASSERT_FALSE(err);
    provider_ = std::move(provider);
    oracle_ = std::make_unique<Sha384>(provider_);
  }

  // OpenSSL's digest of the message, in one piece.
  std::string expected(const std::vector<std::byte>& message) {
    oracle_->update(message);
    return toHex(oracle_->finish());
  }

  Sha384Provider provider_;
  std::unique_ptr<Sha384> oracle_;
};

// A random number below n, as a size on every target.
std::size_t below(std::mt19937_64& rng, std::size_t n) { return static_cast<std::size_t>(rng() % n); }

std::vector<std::byte> randomMessage(std::mt19937_64& rng, std::size_t size) {
  std::vector<std::byte> m(size);
  for (auto& b : m) b = static_cast<std::byte>(rng());
  return m;
}

// Published vectors in every lane at once, then in each lane alone.
TEST_F(LanesTest, PublishedVectorsInEveryLane) {
  for (const auto& [text, digest] : kFipsVectors) {
    const auto bytes = std::as_bytes(std::span(text.data(), text.size()));
    for (unsigned mask : {0xffu, 0x01u, 0x02u, 0x04u, 0x08u, 0x10u, 0x20u, 0x40u, 0x80u}) {
      SCOPED_TRACE(testing::Message() << text.size() << " bytes, lanes " << mask);
      Sha384Lanes lanes;
      for (std::size_t i = 0; i < kLanes; ++i) {
        if (!(mask & (1u << i))) continue;
        lanes.start(i);
        if (!bytes.empty()) lanes.supply(i, bytes);
      }
      while (lanes.step()) {
        for (std::size_t i = 0; i < kLanes; ++i)
          if (lanes.needsData(i)) lanes.finishInput(i);
      }
      for (std::size_t i = 0; i < kLanes; ++i) {
        if (!(mask & (1u << i))) continue;
        if (lanes.needsData(i)) lanes.finishInput(i);
        while (!lanes.done(i)) ASSERT_TRUE(lanes.step());
        EXPECT_EQ(toHex(lanes.collect(i)), digest);
      }
    }
  }
}

// Thousands of random messages streamed through lanes that start, idle, end
// and hand over at random, in random pieces; every digest must be OpenSSL's.
TEST_F(LanesTest, MatchesOpenSslOnRandomSchedules) {
  std::mt19937_64 rng(20261215);
  std::deque<std::vector<std::byte>> queue;
  // Every length up to three blocks past the padding boundary, lengths around
  // block multiples far out, and lengths up to several blocks past 32 KiB.
  for (std::size_t n = 0; n <= 3 * 128 + 20; ++n) queue.push_back(randomMessage(rng, n));
  for (std::size_t k : {7u, 255u, 256u, 257u, 511u}) {
    for (std::size_t r : {0u, 1u, 110u, 111u, 112u, 113u, 127u})
      queue.push_back(randomMessage(rng, k * 128 + r));
  }
  for (int i = 0; i < 2600; ++i) queue.push_back(randomMessage(rng, below(rng, 32768 * 3 + 1000)));
  const std::size_t total = queue.size();

  struct InFlight {
    std::vector<std::byte> message;
    std::size_t fed = 0;
  };
  Sha384Lanes lanes;
  InFlight inFlight[kLanes];
  Sha384 alone(provider_);
  std::size_t checked = 0;
  std::size_t detached = 0;

  auto finish = [&](std::size_t lane, const std::string& digest) {
    EXPECT_EQ(digest, expected(inFlight[lane].message))
        << "message of " << inFlight[lane].message.size() << " bytes in lane " << lane;
    ++checked;
  };

  while (checked < total) {
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      // Leave lanes empty now and then, so that every pattern of busy lanes occurs.
      if (!lanes.active(lane)) {
        if (queue.empty() || below(rng, 4) == 0) continue;
        inFlight[lane] = {std::move(queue.front()), 0};
        queue.pop_front();
        lanes.start(lane);
      }
      if (!lanes.needsData(lane)) continue;
      InFlight& f = inFlight[lane];
      if (f.fed < f.message.size() && below(rng, 64) == 0) {
        // Go on alone from the lane's state, as the last files of a run do.
        lanes.detach(lane, alone);
        alone.update(std::span(f.message).subspan(f.fed));
        finish(lane, toHex(alone.finish()));
        ++detached;
        continue;
      }
      if (f.fed == f.message.size()) {
        lanes.finishInput(lane);
        continue;
      }
      // Pieces of every kind: whole blocks, stray bytes, a full read buffer.
      const std::size_t choices[] = {1 + below(rng, 300), 128 * (1 + below(rng, 64)), kBufferSize,
                                     1 + below(rng, kBufferSize)};
      const std::size_t piece = std::min(choices[below(rng, 4)], f.message.size() - f.fed);
      lanes.supply(lane, std::span(f.message).subspan(f.fed, piece));
      f.fed += piece;
    }
    lanes.step();
    for (std::size_t lane = 0; lane < kLanes; ++lane)
      if (lanes.done(lane)) finish(lane, toHex(lanes.collect(lane)));
  }
  EXPECT_EQ(checked, total);
  EXPECT_GT(detached, 10u);
}

}  // namespace

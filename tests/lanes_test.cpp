// Every lane kernel this machine runs against the single-stream digest
// (OpenSSL, or CNG on Windows): published vectors in every lane, lengths
// around the block and padding edges, and random messages through every
// pattern of busy lanes, detaching to go on alone where the digest can.

#include "hashing/sha384_lanes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "run/file_checksum.h"
#include "run/line_format.h"
#include "fips_vectors.h"

namespace {

class LanesTest : public ::testing::TestWithParam<const LaneKernel*> {
 protected:
  void SetUp() override {
    if (!GetParam()->supported()) GTEST_SKIP() << "this machine cannot run " << GetParam()->name;
    auto provider = Sha384Provider::load();
    ASSERT_TRUE(provider.ok()) << provider.error().text;
    provider_ = std::move(provider).value();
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
TEST_P(LanesTest, PublishedVectorsInEveryLane) {
  const std::size_t lanes = Sha384Lanes(*GetParam()).lanes();
  std::vector<unsigned> masks{(1u << lanes) - 1, (1u << GetParam()->lanes) - 1};
  for (std::size_t i = 0; i < lanes; ++i) masks.push_back(1u << i);
  for (const auto& [text, digest] : kFipsVectors) {
    const auto bytes = std::as_bytes(std::span(text.data(), text.size()));
    for (unsigned mask : masks) {
      SCOPED_TRACE(testing::Message() << text.size() << " bytes, lanes " << mask);
      Sha384Lanes engine(*GetParam());
      for (std::size_t i = 0; i < engine.lanes(); ++i) {
        if (!(mask & (1u << i))) continue;
        engine.start(i);
        if (!bytes.empty()) engine.supply(i, bytes);
      }
      while (engine.step()) {
        for (std::size_t i = 0; i < engine.lanes(); ++i)
          if (engine.needsData(i)) engine.finishInput(i);
      }
      for (std::size_t i = 0; i < engine.lanes(); ++i) {
        if (!(mask & (1u << i))) continue;
        if (engine.needsData(i)) engine.finishInput(i);
        while (!engine.done(i)) ASSERT_TRUE(engine.step());
        EXPECT_EQ(toHex(engine.collect(i)), digest);
      }
    }
  }
}

// Thousands of random messages streamed through lanes that start, idle, end
// and hand over at random (where the digest can resume), in random pieces;
// every digest must be the single-stream digest's.
TEST_P(LanesTest, MatchesTheDigestOnRandomSchedules) {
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
  Sha384Lanes lanes(*GetParam());
  InFlight inFlight[kMaxLanes];
  Sha384 alone(provider_);
  std::size_t checked = 0;
  std::size_t detached = 0;

  auto finish = [&](std::size_t lane, const std::string& digest) {
    EXPECT_EQ(digest, expected(inFlight[lane].message))
        << "message of " << inFlight[lane].message.size() << " bytes in lane " << lane;
    ++checked;
  };

  while (checked < total) {
    for (std::size_t lane = 0; lane < lanes.lanes(); ++lane) {
      // Leave lanes empty now and then, so that every pattern of busy lanes occurs.
      if (!lanes.active(lane)) {
        if (queue.empty() || below(rng, 4) == 0) continue;
        inFlight[lane] = {std::move(queue.front()), 0};
        queue.pop_front();
        lanes.start(lane);
      }
      if (!lanes.needsData(lane)) continue;
      InFlight& f = inFlight[lane];
      if (lanes.canDetach() && f.fed < f.message.size() && below(rng, 64) == 0) {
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
    for (std::size_t lane = 0; lane < lanes.lanes(); ++lane)
      if (lanes.done(lane)) finish(lane, toHex(lanes.collect(lane)));
  }
  EXPECT_EQ(checked, total);
  if (lanes.canDetach()) {
    EXPECT_GT(detached, 10u);
  }
}

// Each lane finishes a message of every length around the block and padding
// edges while its neighbours are at other points of theirs, and at the end
// one long message is left alone on the lanes, as the last file of a run is
// where the digest cannot take it over.
TEST_P(LanesTest, EdgeLengthsBesideOtherLanesAndOneLaneLeftAlone) {
  std::mt19937_64 rng(7);
  std::vector<std::vector<std::byte>> messages;
  for (std::size_t n : {0u, 1u, 111u, 112u, 127u, 128u, 129u, 239u, 240u, 255u, 256u})
    messages.push_back(randomMessage(rng, n));
  for (int i = 0; i < 8; ++i) messages.push_back(randomMessage(rng, below(rng, 5 * 128)));
  messages.push_back(randomMessage(rng, 200 * 128 + 77));  // started last, ends alone
  Sha384Lanes lanes(*GetParam());
  std::vector<std::size_t> in(lanes.lanes()), fed(lanes.lanes());
  std::size_t next = 0, checked = 0, aloneSteps = 0;
  while (checked < messages.size()) {
    std::size_t busy = 0;
    for (std::size_t lane = 0; lane < lanes.lanes(); ++lane) {
      if (!lanes.active(lane) && next < messages.size()) {
        lanes.start(lane);
        in[lane] = next++;
        fed[lane] = 0;
      }
      if (!lanes.active(lane)) continue;
      ++busy;
      if (!lanes.needsData(lane)) continue;
      const std::vector<std::byte>& m = messages[in[lane]];
      if (fed[lane] == m.size()) {
        lanes.finishInput(lane);
        continue;
      }
      // A block at a time, so that messages of different lengths end apart.
      const std::size_t piece = std::min<std::size_t>(128, m.size() - fed[lane]);
      lanes.supply(lane, std::span(m).subspan(fed[lane], piece));
      fed[lane] += piece;
    }
    aloneSteps += busy == 1;
    lanes.step();
    for (std::size_t lane = 0; lane < lanes.lanes(); ++lane) {
      if (!lanes.done(lane)) continue;
      EXPECT_EQ(toHex(lanes.collect(lane)), expected(messages[in[lane]]))
          << messages[in[lane]].size() << " bytes in lane " << lane;
      ++checked;
    }
  }
  EXPECT_GT(aloneSteps, 100u) << "the long message never went on alone";
}

// The table lists its kernels widest first, each a width whose groups make
// up eight lanes, and the run takes the first this machine supports.
TEST(LaneKernels, WidestSupportedIsChosen) {
  const LaneKernel* first = nullptr;
  std::size_t previous = kMaxLanes;
  for (const LaneKernel* kernel : laneKernels()) {
    EXPECT_LE(kernel->lanes, previous) << kernel->name;
    EXPECT_GE(kernel->lanes, 2u) << kernel->name;
    EXPECT_EQ(kMaxLanes % kernel->lanes, 0u) << kernel->name << ": its groups must make up eight";
    previous = kernel->lanes;
    if (!first && kernel->supported()) first = kernel;
  }
  EXPECT_EQ(widestLaneKernel(), first);
  std::cout << "lane kernel of this machine: " << (first ? first->name : "none") << "\n";
}

std::string kernelName(const testing::TestParamInfo<const LaneKernel*>& info) {
  return std::string(info.param->name);
}

INSTANTIATE_TEST_SUITE_P(Kernels, LanesTest, testing::ValuesIn(laneKernels().begin(), laneKernels().end()),
                         kernelName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(LanesTest);  // a build without kernels

}  // namespace

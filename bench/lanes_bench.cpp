// Microbenchmark of the hashing cores alone, data hot in cache: OpenSSL's
// single stream against the eight-lane engine, in bytes per second and
// cycles per byte (from the clock Google Benchmark reads off the machine).

#include <benchmark/benchmark.h>

#include <vector>

#include "digest.h"
#include "sha384_lanes.h"

namespace {

constexpr std::size_t kChunk = 32768;

void setCounters(benchmark::State& state, std::size_t bytesPerIteration) {
  const auto bytes = static_cast<std::int64_t>(bytesPerIteration) * state.iterations();
  state.SetBytesProcessed(bytes);
  const double hz = benchmark::CPUInfo::Get().cycles_per_second;
  // Cycles per byte: elapsed seconds per byte times the clock. Inverted rate.
  state.counters["cycles_per_byte"] = benchmark::Counter(
      static_cast<double>(bytes) / hz, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void SingleStream(benchmark::State& state) {
  auto [provider, err] = Sha384Provider::load();
  if (err) return state.SkipWithError(err->text.c_str());
  Sha384 hash(provider);
  std::vector<std::byte> data(kChunk, std::byte{0x5a});
  for (auto _ : state) hash.update(data);
  benchmark::DoNotOptimize(hash.finish());
  setCounters(state, kChunk);
}
BENCHMARK(SingleStream);

void EightLanes(benchmark::State& state) {
  if (!Sha384Lanes::supported()) return state.SkipWithError("no AVX-512 here");
  std::vector<std::byte> data(8 * kChunk, std::byte{0x5a});
  alignas(64) std::uint64_t words[8][Sha384Lanes::kLanes] = {};
  const std::byte* lanes[Sha384Lanes::kLanes];
  for (std::size_t i = 0; i < Sha384Lanes::kLanes; ++i) lanes[i] = data.data() + i * kChunk;
  for (auto _ : state) {
    sha512CompressLanes(words, lanes, kChunk / Sha384Lanes::kBlock, 0xff);
    benchmark::ClobberMemory();
  }
  setCounters(state, 8 * kChunk);
}
BENCHMARK(EightLanes);

}  // namespace

BENCHMARK_MAIN();

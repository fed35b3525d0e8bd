// Microbenchmark of the hashing cores alone, data hot in cache: OpenSSL's
// single stream against every lane kernel this machine runs, all lanes busy,
// in bytes per second and cycles per byte (from the clock Google Benchmark
// reads off the machine).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "hashing/digest.h"
#include "hashing/sha384_lanes.h"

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
  auto provider = Sha384Provider::load();
  if (provider.failed()) return state.SkipWithError(provider.error().text.c_str());
  Sha384 hash(*provider);
  std::vector<std::byte> data(kChunk, std::byte{0x5a});
  for (auto _ : state) hash.update(data);
  benchmark::DoNotOptimize(hash.finish());
  setCounters(state, kChunk);
}
BENCHMARK(SingleStream);

void Lanes(benchmark::State& state, const LaneKernel* kernel) {
  if (!kernel->supported()) return state.SkipWithError("this machine cannot run it");
  std::vector<std::byte> data(kernel->lanes * kChunk, std::byte{0x5a});
  LaneState words{};
  LaneData lanes{};
  for (std::size_t i = 0; i < kernel->lanes; ++i) lanes[i] = data.data() + i * kChunk;
  const unsigned all = (1u << kernel->lanes) - 1;
  for (auto _ : state) {
    kernel->compress(words, 0, lanes, kChunk / kSha512Block, all);
    benchmark::ClobberMemory();
  }
  setCounters(state, kernel->lanes * kChunk);
}

}  // namespace

#ifdef CHECKSUM_AVX2_EIGHT_REGISTERS
extern const LaneKernel kAvx2EightRegisters;
#endif

int main(int argc, char** argv) {
  for (const LaneKernel* kernel : laneKernels())
    benchmark::RegisterBenchmark(("Lanes/" + std::string(kernel->name)).c_str(), Lanes, kernel);
#ifdef CHECKSUM_AVX2_EIGHT_REGISTERS
  benchmark::RegisterBenchmark("Lanes/avx2, eight registers", Lanes, &kAvx2EightRegisters);
#endif
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// Cost of synthetic fingerprints: one master finger, and one impression or cast of a
// cached master at the sizes the simulated sensors deliver. Goal: an impression of
// 400 x 500 in under 200 ms on one core, a master in under 1 s.
#include <benchmark/benchmark.h>

#include "sim/fingers/synth.h"

namespace {

const sim::MasterFinger& CachedMaster() {
  static const sim::MasterFinger master = sim::MakeMaster(7, 3);
  return master;
}

void BM_Master(benchmark::State& state) {
  int finger = 1;
  for (auto _ : state) benchmark::DoNotOptimize(sim::MakeMaster(11, finger++));
  state.SetLabel("ms per master finger");
}
BENCHMARK(BM_Master)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Impression(benchmark::State& state) {
  const sim::MasterFinger& master = CachedMaster();
  sim::ImpressionOptions options;
  options.width = static_cast<int>(state.range(0));
  options.height = static_cast<int>(state.range(1));
  int impression = 1;
  for (auto _ : state) benchmark::DoNotOptimize(sim::MakeImpression(master, impression++, options));
}
BENCHMARK(BM_Impression)->Args({400, 500})->Args({300, 400})->Unit(benchmark::kMillisecond);

void BM_Fake(benchmark::State& state) {
  const sim::MasterFinger& master = CachedMaster();
  const auto material = static_cast<sim::SpoofMaterial>(state.range(0));
  sim::ImpressionOptions options;
  int impression = 1;
  for (auto _ : state) benchmark::DoNotOptimize(sim::MakeFake(master, impression++, material, options));
}
BENCHMARK(BM_Fake)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace

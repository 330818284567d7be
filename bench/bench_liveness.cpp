// The driver's fake-finger check on one family A frame (300 x 433), with the model built
// into the driver. Goal: under 3 ms.
#include <benchmark/benchmark.h>

#include "driver/liveness/liveness_evaluator.h"
#include "sim/fingers/synth.h"

namespace {

sim::Image Frame() {
  sim::ImpressionOptions options;
  options.width = 300;
  options.height = 433;
  return sim::MakeImpression(sim::MakeMaster(7, 1), 1, options).image;
}

void BM_GetLFDResult(benchmark::State& state) {
  const sim::Image frame = Frame();
  const driver::LivenessEvaluator evaluator;
  if (!evaluator.ModelLoaded()) state.SkipWithError("no model built in");
  std::int32_t score10 = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(evaluator.GetLFDResult(frame.pixels.data(), frame.width, frame.height, 2, &score10));
  }
  state.counters["score10"] = score10;
}
BENCHMARK(BM_GetLFDResult)->Unit(benchmark::kMillisecond);

// Loading the model at construction: decode, decipher, parse.
void BM_LoadModel(benchmark::State& state) {
  for (auto _ : state) {
    const driver::LivenessEvaluator evaluator;
    benchmark::DoNotOptimize(evaluator.ModelLoaded());
  }
}
BENCHMARK(BM_LoadModel)->Unit(benchmark::kMicrosecond);

}  // namespace

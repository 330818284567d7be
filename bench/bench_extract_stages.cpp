// Time of each front stage of the feature extractor on a 330 x 440 fingerprint-like image
// (a loop with its core, ridges about 9 pixels apart, noise, a light border around the finger).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "engine/features/feature_set.h"
#include "engine/extract/foreground.h"
#include "engine/extract/orientation.h"
#include "engine/extract/singular_points.h"
#include "engine/extract/ridge_smoothing.h"
#include "engine/extract/smoothing.h"
#include "tools/extract_render/extract_render.h"

namespace {

// The size of the input, which the full-size work images below must share.
constexpr int kWidth = 330;
constexpr int kHeight = 440;

// Ridges as level lines of the distance to a vertical half-line ending at the core: parallel
// lines on both sides, a loop around its end.
engine::Image MakeLoop() {
  engine::Image image;
  image.Allocate(kWidth, kHeight);
  // The fixed seed gives the same noise in each run, so timings of different runs are taken on the
  // same image.
  std::mt19937 rng(1);
  std::normal_distribution<double> noise(0.0, 12.0);
  const double cx = 160, cy = 190;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      // y grows downwards, so below the core only the horizontal distance counts and the lines run
      // straight down. Above it, the distance to the core itself bends them into arcs.
      const double d = y > cy ? std::abs(x - cx) : std::hypot(x - cx, y - cy);
      // An ellipse around the middle of the image with half axes 150 and 210. It leaves 15 pixels
      // free at the left and right and 10 at the top and bottom; what lies outside keeps the plain
      // value 200.
      const double inside = std::hypot((x - 165.0) / 150, (y - 220.0) / 210);
      double v = 200;
      // One period is 9 pixels. Before the noise, a distance of 9 or 18 gives the brightest value,
      // 218, and a distance of 4.5 the darkest, 38.
      if (inside < 1) v = 128 + 90 * std::cos(2 * M_PI * d / 9.0) + noise(rng);
      // The noise can carry a value past either end, and converting a double outside the range of
      // a byte is undefined, so it is clamped first.
      image.at(x, y) = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
    }
  return image;
}

// The input is initialised before the constructor's body runs, which is what lets the body run the
// stages on it. The benchmarks then take their inputs from the stored results, so each stage can
// be timed alone.
struct Fixture {
  engine::Image input = MakeLoop();
  extract_render::FrontStages stages;
  Fixture() {
    std::string error;
    extract_render::RunFrontStages(input, stages, error);
  }
};

// Built on the first call and kept to the end. It is handed out as const, so that one benchmark
// cannot change the input of the next.
const Fixture& Shared() {
  static const Fixture fixture;
  return fixture;
}

// Runs `stage` on a fresh copy of `source` each iteration; the copy is not timed.
template <typename Stage>
void TimeInPlace(benchmark::State& state, const engine::Image& source, Stage stage) {
  // Allocated once with the size of the source; the iterations only refill it.
  engine::Image work;
  work.Allocate(source.width(), source.height());
  for (auto _ : state) {
    state.PauseTiming();
    work.CopyFrom(source);
    state.ResumeTiming();
    // The stage overwrites the work image, so running it again without a fresh copy would measure
    // it on its own output. ClobberMemory makes the compiler treat the written pixels as used.
    stage(work);
    benchmark::ClobberMemory();
  }
  // An item is a pixel: 330 * 440 = 145200 of them per iteration.
  state.SetItemsProcessed(state.iterations() * source.width() * source.height());
}

void BM_BoxMeanRadius1(benchmark::State& state) {
  TimeInPlace(state, Shared().input, [](engine::Image& w) { engine::BoxMean(w, 1); });
}
void BM_BoxMeanRadius16(benchmark::State& state) {
  TimeInPlace(state, Shared().input, [](engine::Image& w) { engine::BoxMean(w, 16); });
}
void BM_LocalNormalisation(benchmark::State& state) {
  // The box mean is prepared once, outside the timing. The stage gets a fresh copy of it as w in
  // each iteration, while the smoothed input is shared and only read.
  engine::Image mean;
  mean.Allocate(kWidth, kHeight);
  mean.CopyFrom(Shared().stages.smoothedInput);
  engine::BoxMean(mean, 16);
  TimeInPlace(state, mean, [](engine::Image& w) { engine::LocalNormalisation(Shared().stages.smoothedInput, w, 16); });
}
void BM_BlockOrientation(benchmark::State& state) {
  // Rounded up, so that the partial blocks at the right and bottom edges are counted: 330 pixels
  // give 21 columns and 440 give 28 rows.
  const int columns = (kWidth + 15) / 16, rows = (kHeight + 15) / 16;
  engine::Image orientation, steering, confidence;
  orientation.Allocate(columns, rows);
  steering.Allocate(columns, rows);
  confidence.Allocate(columns, rows);
  for (auto _ : state)
    engine::BlockOrientationEstimate(Shared().stages.normalised, 17, orientation, steering, confidence);
}
void BM_BackgroundBlocks(benchmark::State& state) {
  engine::Image orientation;
  orientation.Allocate(Shared().stages.blockOrientation.width(), Shared().stages.blockOrientation.height());
  // The orientation is refilled from the shared result each time, since the stage gets it
  // writable. Unlike in TimeInPlace, this copy is part of the measured time.
  for (auto _ : state) {
    orientation.CopyFrom(Shared().stages.blockOrientation);
    engine::BackgroundBlocks(orientation, Shared().stages.blockConfidence, 207);
  }
}
// The last two arguments are rounded down, to 20 and 27. DoNotOptimize keeps the call from being
// dropped, as its result is not used otherwise.
void BM_DetectSingularPoints(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(engine::DetectSingularPoints(Shared().stages.blockOrientation, kWidth / 16, kHeight / 16));
}
void BM_OrientedSmoothing(benchmark::State& state) {
  engine::Image steering;
  steering.Allocate(kWidth, kHeight);
  // Spreads the block values over the pixels before the timing starts: each pixel takes the value
  // of its 16 x 16 block, so pixel (329, 439) reads block (20, 27), the last one.
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) steering.at(x, y) = Shared().stages.blockSteering.at(x / 16, y / 16);
  TimeInPlace(state, Shared().stages.normalised, [&](engine::Image& w) { engine::OrientedSmoothing(w, steering); });
}
// The same smoothing steered by the pixel orientation: short runs, one kernel after another.
void BM_OrientedSmoothingPixelField(benchmark::State& state) {
  TimeInPlace(state, Shared().stages.steered,
              [&](engine::Image& w) { engine::OrientedSmoothing(w, Shared().stages.pixelOrientation); });
}
// One pass of the smoothing that steers itself by the orientation of the image it smooths.
void BM_SelfSteeredSmoothing(benchmark::State& state) {
  TimeInPlace(state, Shared().stages.steered, [&](engine::Image& w) { engine::SelfSteeredSmoothing(w, 12); });
}
void BM_PixelOrientation(benchmark::State& state) {
  engine::Image orientation;
  orientation.Allocate(kWidth, kHeight);
  TimeInPlace(state, Shared().stages.steered,
              [&](engine::Image& w) { engine::PixelOrientationEstimate(w, orientation, 12, 23); });
}
void BM_RefineSingularPoints(benchmark::State& state) {
  engine::Image orientation;
  orientation.Allocate(kWidth, kHeight);
  // Keeps the low seven bits of each orientation value and clears the top one, so 0x85 becomes
  // 0x05.
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) orientation.at(x, y) = Shared().stages.pixelOrientation.at(x, y) & 0x7F;
  // Reported next to the time, to show how many points went into the refinement.
  state.counters["points"] = static_cast<double>(Shared().stages.blockPoints.size());
  for (auto _ : state)
    benchmark::DoNotOptimize(engine::RefineSingularPoints(Shared().stages.blockPoints, orientation, 16));
}
void BM_ForegroundMarking(benchmark::State& state) {
  // The work image is the pixel orientation here; the confidence and the points are shared and
  // only read.
  TimeInPlace(state, Shared().stages.pixelOrientation, [](engine::Image& w) {
    benchmark::DoNotOptimize(
        engine::ForegroundMarking(w, Shared().stages.pixelConfidence, Shared().stages.points, 16, 196));
  });
}
void BM_AllFrontStages(benchmark::State& state) {
  for (auto _ : state) {
    // Made anew in each iteration, so the time includes building and freeing the stage results.
    extract_render::FrontStages stages;
    std::string error;
    benchmark::DoNotOptimize(extract_render::RunFrontStages(Shared().input, stages, error));
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

BENCHMARK(BM_BoxMeanRadius1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BoxMeanRadius16)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LocalNormalisation)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlockOrientation)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BackgroundBlocks)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DetectSingularPoints)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OrientedSmoothing)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OrientedSmoothingPixelField)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SelfSteeredSmoothing)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PixelOrientation)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RefineSingularPoints)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ForegroundMarking)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AllFrontStages)->Unit(benchmark::kMicrosecond);

}  // namespace

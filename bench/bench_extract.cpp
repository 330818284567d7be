// Feature extraction: time per image and per stage, accuracy against generated ground truth,
// and minutiae counts on real sample sets (skipped when they are absent).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/adapter/sample_image.h"
#include "engine/extract/extract.h"
#include "engine/features/feature_set.h"
#include "sim/fingers/synth.h"
#include "tools/imageio/imageio.h"

namespace {

// A grey image with one byte per pixel and its rows back to back, so row y starts at y * width.
struct Working {
  int width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
};

// Brings an image to the engine's working resolution, the same first step that the library takes
// before extraction.
Working Resampled(const std::uint8_t* pixels, int width, int height, int ppi) {
  Working out;
  out.width = engine::ResampledLength(width, ppi, engine::kWorkingResolution);
  out.height = engine::ResampledLength(height, ppi, engine::kWorkingResolution);
  out.pixels.assign(static_cast<std::size_t>(out.width) * out.height, 0);
  // ResampleImage writes through these row pointers straight into out.pixels. The vector must have
  // its final size before they are taken, because growing it would leave them dangling.
  std::vector<std::uint8_t*> rows(static_cast<std::size_t>(out.height));
  for (int y = 0; y < out.height; ++y) rows[y] = out.pixels.data() + static_cast<std::size_t>(y) * out.width;
  engine::ResampleImage(pixels, width, height, ppi, rows.data(), out.width, out.height, engine::kWorkingResolution);
  return out;
}

// Two successive indices share a finger: index / 2 picks the finger and index % 2 its impression.
// Index 4 is finger 2, impression 0, and index 5 is finger 2, impression 1.
sim::Impression Generated(int index, int width, int height) {
  const sim::MasterFinger master = sim::MakeMaster(2024, index / 2);
  sim::ImpressionOptions options;
  options.width = width;
  options.height = height;
  return sim::MakeImpression(master, index % 2, options);
}

// The angle is in degrees, as the comparison in BM_GeneratedAccuracy takes it modulo 360.
struct Minutia {
  int x, y, angle, kind;
};

// One extraction of a copy of the image; minutiae in the image's own coordinates.
class Extraction : public engine::StageSink {
 public:
  // Passes itself to the extractor as the observer, so OnCrop and OnStageTime are called back
  // while ExtractFeatures runs. Returns the extractor's own verdict, which is zero for a rejected
  // image; the count is kept for count().
  int Run(const Working& image, std::vector<Minutia>* minutiae = nullptr, bool timeStages = false) {
    // The extractor gets writable rows, so it works on this copy and the caller's image can be
    // used again for the next run.
    pixels_ = image.pixels;
    rows_.resize(static_cast<std::size_t>(image.height));
    for (int y = 0; y < image.height; ++y) rows_[y] = pixels_.data() + static_cast<std::size_t>(y) * image.width;
    engine::FeatureSet* set = nullptr;
    engine::GlobalFeatures* global = nullptr;
    engine::AllocateFeatureSet(&set, &global);
    engine::ExtractorState state;
    // An object can run more than once, so the offset of an earlier crop must not carry over into
    // this run.
    left_ = top_ = 0;
    timeStages_ = timeStages;
    const int accepted = engine::ExtractFeatures(state, image.width, image.height, rows_.data(), 100, set, global, 1024,
                                                 engine::kQualityMode, this);
    // The count and the minutiae have to be copied out before the set is freed below.
    count_ = set->count;
    // The extractor's coordinates count from the corner of the crop. With a crop at left 20, an x
    // of 35 becomes 55 in the image.
    if (minutiae) {
      minutiae->clear();
      for (int i = 0; i < set->count; ++i)
        minutiae->push_back({set->x[i] + left_, set->y[i] + top_, set->angle[i], set->kind[i]});
    }
    engine::FreeFeatureSet(set, global);
    return accepted;
  }
  int count() const { return count_; }
  std::map<std::string, double> stageSeconds;

  // Keeps the corner of the crop, which Run adds to the coordinates once the extraction is over.
  void OnCrop(int left, int top) override {
    left_ = left;
    top_ = top;
  }
  // Adds up over all runs of this object, so a reader of stageSeconds has to divide by the number
  // of runs.
  void OnStageTime(std::string_view stage, std::chrono::nanoseconds elapsed) override {
    if (timeStages_) stageSeconds[std::string(stage)] += std::chrono::duration<double>(elapsed).count();
  }

 private:
  std::vector<std::uint8_t> pixels_;
  // Points into pixels_ and is rebuilt in each run after the pixels are copied.
  std::vector<std::uint8_t*> rows_;
  int left_ = 0, top_ = 0, count_ = 0;
  bool timeStages_ = false;
};

// Plain extraction without an observer, as the engine adapter calls it.
void BM_Extract(benchmark::State& state) {
  // The arguments are sizes at 550 ppi, while the print is generated at 500 ppi, hence the factor
  // 10 / 11: 330 x 440 is generated as 300 x 400, and 440 x 550 as 400 x 500.
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const sim::Impression print = Generated(0, width * 10 / 11, height * 10 / 11);
  const Working image = Resampled(print.image.pixels.data(), print.image.width, print.image.height, 500);
  std::vector<std::uint8_t> pixels;
  std::vector<std::uint8_t*> rows(static_cast<std::size_t>(image.height));
  engine::FeatureSet* set = nullptr;
  engine::GlobalFeatures* global = nullptr;
  // One feature set serves all iterations, so its allocation is not part of the measured time.
  engine::AllocateFeatureSet(&set, &global);
  int minutiae = 0;
  for (auto _ : state) {
    // The extractor may change the pixels, so each iteration starts from the resampled image
    // again. The copy and the new ExtractorState are left out of the time.
    state.PauseTiming();
    pixels = image.pixels;
    for (int y = 0; y < image.height; ++y) rows[y] = pixels.data() + static_cast<std::size_t>(y) * image.width;
    engine::ExtractorState settings;
    state.ResumeTiming();
    engine::ExtractFeatures(settings, image.width, image.height, rows.data(), 100, set, global, 1024,
                            engine::kQualityMode);
    // Each iteration sees the same pixels, so the count of the last one can stand for all.
    minutiae = set->count;
  }
  engine::FreeFeatureSet(set, global);
  state.counters["minutiae"] = minutiae;
  state.SetLabel(std::to_string(image.width) + "x" + std::to_string(image.height));
}
BENCHMARK(BM_Extract)->Args({330, 440})->Args({440, 550})->Unit(benchmark::kMillisecond);

// A fixed number of extractions, for instruction-counting profilers (which cannot afford the
// automatic iteration count).
void BM_ExtractFixed(benchmark::State& state) {
  // The iteration count comes from the registration below, not from this function.
  BM_Extract(state);
}
BENCHMARK(BM_ExtractFixed)->Args({330, 440})->Iterations(4)->Unit(benchmark::kMillisecond);

// Where the time goes: milliseconds per stage, averaged over the iterations.
void BM_ExtractStages(benchmark::State& state) {
  const sim::Impression print = Generated(0, 300, 400);
  const Working image = Resampled(print.image.pixels.data(), print.image.width, print.image.height, 500);
  // One object for all iterations, so that the stage times add up in it. They are divided by the
  // runs at the end: 0.05 s over 10 runs is reported as 5 ms.
  Extraction extraction;
  std::int64_t runs = 0;
  for (auto _ : state) {
    extraction.Run(image, nullptr, true);
    ++runs;
  }
  for (const auto& [stage, seconds] : extraction.stageSeconds)
    state.counters[stage + " ms"] = 1000.0 * seconds / static_cast<double>(runs);
}
BENCHMARK(BM_ExtractStages)->Unit(benchmark::kMillisecond);

// Recall and precision of the minutiae against the generator's ground truth: a truth minutia
// is found when an unused extracted one lies within 12 pixels and 30 degrees (at 550 ppi).
void BM_GeneratedAccuracy(benchmark::State& state) {
  // An even number covers whole pairs: 24 prints are 12 fingers with two impressions each.
  constexpr int kPrints = 24;
  double truthTotal = 0, foundTotal = 0, extractedTotal = 0, matchedTotal = 0, kindAgree = 0;
  for (auto _ : state) {
    // Cleared in each pass, so the counters describe one pass over the prints and not a sum of
    // several.
    truthTotal = foundTotal = extractedTotal = matchedTotal = kindAgree = 0;
    for (int p = 0; p < kPrints; ++p) {
      const sim::Impression print = Generated(p, 300, 400);
      const Working image = Resampled(print.image.pixels.data(), print.image.width, print.image.height, 500);
      Extraction extraction;
      std::vector<Minutia> found;
      extraction.Run(image, &found);
      std::vector<char> used(found.size(), 0);
      // The truth is in pixels at 500 ppi and the extracted minutiae are at 550, so a truth x of
      // 100 is looked for at 110.
      const double scale = 550.0 / 500.0;
      for (const sim::Minutia& t : print.truth) {
        const double tx = t.x * scale, ty = t.y * scale;
        int best = -1;
        double bestDistance = 1e9;
        for (std::size_t i = 0; i < found.size(); ++i) {
          // An extracted minutia can answer for one truth minutia at most; otherwise a single one
          // could raise the recall several times.
          if (used[i]) continue;
          const double d = std::hypot(found[i].x - tx, found[i].y - ty);
          // The difference is taken the short way round the circle: 350 and 10 degrees differ by
          // 340 at first, and min(340, 20) gives 20.
          int da = std::abs(found[i].angle - t.angle) % 360;
          da = std::min(da, 360 - da);
          // The nearest candidate within both limits wins. The truth is taken in order without
          // looking back, so an earlier truth minutia may take one that lies closer to a later
          // one. The kind plays no part in the choice and is only counted below.
          if (d <= 12 && da <= 30 && d < bestDistance) {
            best = static_cast<int>(i);
            bestDistance = d;
          }
        }
        if (best >= 0) {
          used[best] = 1;
          foundTotal += 1;
          kindAgree += found[best].kind == t.kind ? 1 : 0;
        }
      }
      truthTotal += static_cast<double>(print.truth.size());
      extractedTotal += static_cast<double>(found.size());
      for (char u : used) matchedTotal += u;
    }
  }
  // With 40 truth minutiae, 50 extracted and 30 paired, recall is 0.75 and precision 0.6. The
  // conditions avoid a division by zero when there is nothing to count.
  state.counters["recall"] = truthTotal > 0 ? foundTotal / truthTotal : 0;
  state.counters["precision"] = extractedTotal > 0 ? matchedTotal / extractedTotal : 0;
  state.counters["kind_agreement"] = foundTotal > 0 ? kindAgree / foundTotal : 0;
  state.counters["truth_per_print"] = truthTotal / kPrints;
  state.counters["extracted_per_print"] = extractedTotal / kPrints;
}
BENCHMARK(BM_GeneratedAccuracy)->Iterations(1)->Unit(benchmark::kMillisecond);

// Minutiae per image and the failure-to-extract rate (fewer than 12 minutiae) of each sample
// set under $FP_SHARED_DATA (default ../shared/data).
void BM_SampleSet(benchmark::State& state, std::string set) {
  const char* root = std::getenv("FP_SHARED_DATA");
  const std::filesystem::path folder = std::filesystem::path(root ? root : "/work/shared/data") / set;
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // With the error code, a missing folder gives an empty listing instead of an exception, so it
  // ends in the skip below.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    if (entry.path().extension() == ".tif") files.push_back(entry.path());
  if (files.empty()) {
    state.SkipWithError("sample set not present");
    for (auto _ : state) {
    }
    // Leaving here also keeps the divisions by files.size() below from meeting zero.
    return;
  }
  // A directory is listed in no particular order; sorting makes each run take the files in the
  // same one.
  std::sort(files.begin(), files.end());
  // This one set is resampled from 569 ppi; the others are taken as 500.
  const int ppi = set == "fvc2002/DB2_B" ? 569 : 500;
  // fewest starts above any real count and most at zero, so the first image sets both.
  double total = 0, failures = 0, fewest = 1e9, most = 0;
  for (auto _ : state) {
    total = failures = 0;
    for (const auto& file : files) {
      imageio::GreyImage grey;
      std::string error;
      if (!imageio::ReadImage(file.string(), grey, error)) continue;
      const Working image = Resampled(grey.pixels.data(), grey.width, grey.height, ppi);
      Extraction extraction;
      const int accepted = extraction.Run(image);
      total += extraction.count();
      // A return value of zero from the extraction is what counts as a failure here; the number of
      // minutiae is not compared again.
      failures += accepted ? 0 : 1;
      fewest = std::min<double>(fewest, extraction.count());
      most = std::max<double>(most, extraction.count());
    }
  }
  state.counters["images"] = static_cast<double>(files.size());
  state.counters["minutiae_mean"] = total / static_cast<double>(files.size());
  state.counters["minutiae_min"] = fewest;
  state.counters["minutiae_max"] = most;
  state.counters["failure_rate"] = failures / static_cast<double>(files.size());
}
// The second argument becomes the suffix of the benchmark's name, and the string is passed on as
// set, the path below the data folder. One iteration is enough for the counts.
BENCHMARK_CAPTURE(BM_SampleSet, fvc2000_DB1, std::string("fvc2000/DB1_B"))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SampleSet, fvc2000_DB2, std::string("fvc2000/DB2_B"))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SampleSet, fvc2000_DB3, std::string("fvc2000/DB3_B"))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SampleSet, fvc2000_DB4, std::string("fvc2000/DB4_B"))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SampleSet, fvc2002_DB1, std::string("fvc2002/DB1_B"))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SampleSet, fvc2002_DB2, std::string("fvc2002/DB2_B"))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SampleSet, fvc2002_DB3, std::string("fvc2002/DB3_B"))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SampleSet, fvc2002_DB4, std::string("fvc2002/DB4_B"))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

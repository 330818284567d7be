/*
 * Runs the whole extractor on synthetic images and checks what it returns through the feature set,
 * the global features and the extractor state. Extract is the shared path for tests that compare
 * runs: it copies the pixels, calls ExtractFeatures with fresh state, and shifts minutiae by the
 * reported crop offset back into image coordinates. Generated prints come with their true
 * minutiae, which allows recall and precision to be measured. Other tests cover size limits, the
 * smallest image, small shifts and parallel runs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/extract/extract.h"
#include "engine/features/feature_set.h"
#include "sim/fingers/synth.h"

namespace engine {
namespace {

// Owns one feature set and its global features for the length of a test, so they are freed even
// when an ASSERT returns early. Copying is deleted because two owners would free the same
// pointers.
struct Pair {
  FeatureSet* set = nullptr;
  GlobalFeatures* global = nullptr;
  Pair() { AllocateFeatureSet(&set, &global); }
  ~Pair() { FreeFeatureSet(set, global); }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
};

struct Grey {
  int width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
};

// Holds plain values copied out of the extractor's structures, so it outlives them and two runs
// can be compared field by field, including the order of the minutiae.
struct Outcome {
  int accepted = 0;
  std::vector<std::array<int, 4>> minutiae;  // x, y, angle, kind in image coordinates
  int quality = 0, density = 0, points = 0;
  int left = 0, top = 0;
  bool operator==(const Outcome&) const = default;
};

// Records the crop origin, without which minutia positions could not be placed in the input image.
class CropSink : public StageSink {
 public:
  void OnCrop(int l, int t) override {
    left = l;
    top = t;
  }
  int left = 0, top = 0;
};

Outcome Extract(const Grey& image) {
  // The extractor takes writable rows, so it works on a copy and the caller's image stays the same
  // for later runs.
  std::vector<std::uint8_t> pixels = image.pixels;
  std::vector<std::uint8_t*> rows(static_cast<std::size_t>(image.height));
  for (int y = 0; y < image.height; ++y) rows[y] = pixels.data() + static_cast<std::size_t>(y) * image.width;
  Pair pair;
  ExtractorState state;
  CropSink crop;
  Outcome out;
  out.accepted = ExtractFeatures(state, image.width, image.height, rows.data(), 100, pair.set, pair.global, 1024,
                                 kQualityMode, &crop);
  // Minutia positions are relative to the cropped area: x = 20 with a left crop of 16 is image
  // column 36. A size refusal leaves count at kMaxMinutiae, so count alone does not show success;
  // accepted does.
  for (int i = 0; i < pair.set->count; ++i)
    out.minutiae.push_back(
        {pair.set->x[i] + crop.left, pair.set->y[i] + crop.top, pair.set->angle[i], pair.set->kind[i]});
  out.quality = pair.global->quality;
  out.density = pair.global->ridgeDensity;
  out.points = pair.global->pointCount;
  out.left = crop.left;
  out.top = crop.top;
  return out;
}

// Generated prints used as they come (500 ppi ridges are a little narrower than the
// extractor's 550 ppi expects, which it tolerates).
class GeneratedPrints : public ::testing::Test {
 protected:
  // The prints are made once and shared by the suite's tests, which get their pixels as copies
  // through Image() and so cannot disturb one another.
  static void SetUpTestSuite() {
    for (int finger = 0; finger < 2; ++finger) {
      const sim::MasterFinger master = sim::MakeMaster(77, finger);
      sim::ImpressionOptions options;
      options.width = 330;
      options.height = 440;
      options.partialContact = false;
      prints_.push_back(sim::MakeImpression(master, 0, options));
    }
  }
  static void TearDownTestSuite() { prints_.clear(); }
  static Grey Image(int index) {
    const sim::Impression& p = prints_[index];
    return Grey{p.image.width, p.image.height, p.image.pixels};
  }
  static std::vector<sim::Impression> prints_;
};
std::vector<sim::Impression> GeneratedPrints::prints_;

TEST(Extraction, RefusesImagesOutsideTheSizeRange) {
  struct Case {
    int width, height;
  };
  // Each case puts one side just outside the range and keeps the other at 500, so a missing check
  // on either side or bound would show.
  for (const Case c : {Case{33, 500}, Case{1025, 500}, Case{500, 33}, Case{500, 1025}}) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(c.width) * c.height, 128);
    std::vector<std::uint8_t*> rows(static_cast<std::size_t>(c.height));
    for (int y = 0; y < c.height; ++y) rows[y] = pixels.data() + static_cast<std::size_t>(y) * c.width;
    Pair pair;
    ExtractorState state;
    EXPECT_EQ(ExtractFeatures(state, c.width, c.height, rows.data(), 100, pair.set, pair.global, 1024, kQualityMode),
              0);
    // A refused call still leaves defined outputs: empty maps, no points, 4 bytes per minutia and
    // a count of kMaxMinutiae rather than 0. The pixels must remain untouched.
    EXPECT_EQ(pair.set->count, kMaxMinutiae);
    EXPECT_EQ(pair.set->mapColumns, 0);
    EXPECT_EQ(pair.set->mapRows, 0);
    EXPECT_EQ(pair.global->pointCount, 0);
    EXPECT_EQ(state.bytesPerMinutia, 4);
    for (std::uint8_t p : pixels) ASSERT_EQ(p, 128);
  }
}

TEST(Extraction, SmallestImageHasTwoByTwoBlocksAndNoQuality) {
  // The wave repeats every 9 steps of x + y, so its ridges run diagonally, 9 / sqrt(2) or about
  // 6.4 pixels apart, with grey values from 28 to 228. The size itself is allowed, yet the result
  // is still 0.
  Grey image{34, 34, std::vector<std::uint8_t>(34 * 34)};
  for (int y = 0; y < 34; ++y)
    for (int x = 0; x < 34; ++x)
      image.pixels[y * 34 + x] = static_cast<std::uint8_t>(128 + 100 * std::cos(2 * M_PI * (x + y) / 9.0));
  std::vector<std::uint8_t*> rows(34);
  for (int y = 0; y < 34; ++y) rows[y] = image.pixels.data() + y * 34;
  Pair pair;
  ExtractorState state;
  EXPECT_EQ(ExtractFeatures(state, 34, 34, rows.data(), 100, pair.set, pair.global, 1024, kQualityMode), 0);
  EXPECT_LE(pair.set->mapColumns, 2);
  EXPECT_LE(pair.set->mapRows, 2);
  EXPECT_EQ(pair.global->pointCount, 0);
  EXPECT_EQ(pair.global->quality, 0);
}

TEST_F(GeneratedPrints, MinutiaeLieInDefinedBlocksOfTheMap) {
  for (int i = 0; i < 2; ++i) {
    Grey image = Image(i);
    std::vector<std::uint8_t*> rows(static_cast<std::size_t>(image.height));
    for (int y = 0; y < image.height; ++y) rows[y] = image.pixels.data() + static_cast<std::size_t>(y) * image.width;
    Pair pair;
    ExtractorState state;
    ASSERT_EQ(
        ExtractFeatures(state, image.width, image.height, rows.data(), 100, pair.set, pair.global, 1024, kQualityMode),
        1);
    const FeatureSet& s = *pair.set;
    EXPECT_GE(s.count, 12);
    EXPECT_GT(pair.global->quality, 0);
    EXPECT_GT(pair.global->ridgeDensity, 0);
    for (int k = 0; k < s.count; ++k) {
      ASSERT_GE(s.x[k], 0);
      ASSERT_GE(s.y[k], 0);
      ASSERT_LT(s.x[k], 16 * s.mapColumns);
      ASSERT_LT(s.y[k], 16 * s.mapRows);
      // Positions and map share the cropped coordinates, so no crop offset is added here. The map
      // is indexed row first in blocks of 16 pixels: x = 37, y = 20 reads map[1][2].
      ASSERT_TRUE(IsDefined(s.map[s.y[k] / 16][s.x[k] / 16])) << s.x[k] << "," << s.y[k];
      ASSERT_GE(s.angle[k], 0);
      ASSERT_LT(s.angle[k], 360);
      ASSERT_LE(s.kind[k], 1);
    }
    // Entries beyond the used rows and columns must hold background, so code that scans the full
    // array meets no stale orientations.
    for (int r = 0; r < kMapSize; ++r)
      for (int c = 0; c < kMapSize; ++c)
        if (r >= s.mapRows || c >= s.mapColumns) {
          ASSERT_EQ(s.map[r][c], kBackground);
        }
  }
}

TEST_F(GeneratedPrints, FindMostOfTheTrueMinutiae) {
  for (int i = 0; i < 2; ++i) {
    const Outcome out = Extract(Image(i));
    int found = 0;
    std::vector<char> used(out.minutiae.size(), 0);
    for (const sim::Minutia& t : prints_[i].truth) {
      for (std::size_t k = 0; k < out.minutiae.size(); ++k) {
        const auto& m = out.minutiae[k];
        // Angles differ around the circle: 350 and 10 give 340, which the next line folds to 20.
        int da = std::abs(m[2] - t.angle) % 360;
        da = std::min(da, 360 - da);
        // Matching takes the first unused minutia within 12 pixels and 30 degrees, not the
        // nearest. Marking it used keeps one detection from counting for two true minutiae.
        if (!used[k] && std::hypot(m[0] - t.x, m[1] - t.y) <= 12 && da <= 30) {
          used[k] = 1;
          ++found;
          break;
        }
      }
    }
    ASSERT_FALSE(prints_[i].truth.empty());
    // Multiplying by 10 and 6 tests for at least 60 percent without rounding: 30 true minutiae
    // need 18 matches.
    EXPECT_GE(found * 10, static_cast<int>(prints_[i].truth.size()) * 6) << "recall of print " << i;
    EXPECT_GE(found * 10, static_cast<int>(out.minutiae.size()) * 6) << "precision of print " << i;
  }
}

TEST_F(GeneratedPrints, SmallTranslationKeepsTheCount) {
  const Grey image = Image(0);
  const Outcome base = Extract(image);
  for (const auto& [dx, dy] : {std::pair{5, 3}, std::pair{-4, 6}, std::pair{9, -7}}) {
    Grey moved{image.width, image.height, std::vector<std::uint8_t>(image.pixels.size())};
    for (int y = 0; y < image.height; ++y)
      for (int x = 0; x < image.width; ++x) {
        // Reads backwards from target to source, so no target pixel stays empty; clamping repeats
        // the edge. With dx = 5, column 2 would read -3 and takes column 0.
        const int sx = std::clamp(x - dx, 0, image.width - 1);
        const int sy = std::clamp(y - dy, 0, image.height - 1);
        moved.pixels[y * image.width + x] = image.pixels[sy * image.width + sx];
      }
    const Outcome out = Extract(moved);
    const int a = static_cast<int>(base.minutiae.size());
    const int b = static_cast<int>(out.minutiae.size());
    // The allowed change is a sixth of the count but at least 3: 60 minutiae allow 10, while 12
    // allow 3.
    EXPECT_LE(std::abs(a - b), std::max(3, a / 6)) << dx << "," << dy << ": " << a << " vs " << b;
  }
}

TEST_F(GeneratedPrints, ExtractionsOnSeveralThreadsAgreeWithOneThread) {
  const Outcome expected[2] = {Extract(Image(0)), Extract(Image(1))};
  // Sized before the threads start, so each one writes its own element without a lock and no
  // reallocation can move them.
  std::vector<Outcome> results(4);
  std::vector<std::thread> threads;
  // The index t is captured by value because the loop changes it while threads run. Each call has
  // its own state and buffers; the shared prints are just read.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { results[t] = Extract(Image(t % 2)); });
  // Joining first makes the results complete and visible before they are compared.
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) EXPECT_TRUE(results[t] == expected[t % 2]) << t;
}

}  // namespace
}  // namespace engine

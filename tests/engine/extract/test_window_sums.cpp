/*
 * Compares the fast window sums of PaddedRow with a plain summation over many widths and radii,
 * then checks that a negative radius or half-size is refused by PaddedRow and by each filter
 * listed here. A refusing filter must also leave its image untouched.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/extract/binarisation.h"
#include "engine/extract/foreground.h"
#include "engine/extract/smoothing.h"
#include "engine/extract/window_sums.h"
#include "extract_test_support.h"

namespace engine {
namespace {

using testing::Flat;
using testing::Noise;

// Widths around the four- and eight-wide steps, radii from none to beyond the row: every
// window clipped on one side, on both sides, or not at all.
TEST(PaddedRow, WindowSumsEqualTheClippedWindowSummedOut) {
  // The fixed seed repeats the same values in every run. Even the widest window, 40 values of at
  // most 2^20, sums to 41943040 and fits in 32 bits.
  std::mt19937 rng(11);
  std::uniform_int_distribution<std::int32_t> value(0, 1 << 20);
  for (int width : {1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 23, 24, 25, 40}) {
    for (int radius = 0; radius <= width + 2; ++radius) {
      PaddedRow row;
      ASSERT_TRUE(row.Allocate(width, radius));
      for (int x = 0; x < width; ++x) row.data()[x] = value(rng);
      // No true sum is negative, so an entry that WindowSums failed to write stays at -1 and is
      // noticed.
      std::vector<std::int32_t> sums(static_cast<std::size_t>(width), -1);
      row.WindowSums(sums.data());
      for (int x = 0; x < width; ++x) {
        std::int32_t expected = 0;
        // With width 5 and radius 2, x = 0 sums indices 0..2 and x = 4 sums 2..4.
        for (int i = std::max(0, x - radius); i <= std::min(width - 1, x + radius); ++i) expected += row.data()[i];
        ASSERT_EQ(sums[x], expected) << "width " << width << " radius " << radius << " x " << x;
      }
    }
  }
}

TEST(PaddedRow, RefusesANegativeRadius) {
  PaddedRow row;
  EXPECT_FALSE(row.Allocate(10, -1));
  EXPECT_TRUE(row.Allocate(0, 0));
}

// Every window filter refuses a negative half-size and leaves its image alone.
TEST(WindowFilters, RefuseANegativeHalfSize) {
  const Image grey = Noise(20, 15, 3);
  // Only the first value is negative, so a refusal must come from it.
  const BinarisationWindows negative{-1, 5, 7, 130, 115};
  // The lambdas bring the filters to one signature, true meaning accepted. ForegroundMarking
  // returns a number, and a negative one counts as its refusal.
  const std::vector<std::pair<std::string, std::function<bool(ImageView)>>> filters = {
      {"box mean", [](ImageView image) { return BoxMean(image, -1); }},
      {"local normalisation", [&](ImageView image) { return LocalNormalisation(grey.view(), image, -1); }},
      {"binarisation by means", [&](ImageView image) { return BinariseByMeans(grey.view(), image, negative); }},
      {"border density", [&](ImageView image) { return BorderDensity(image, Flat(20, 15, 0).view(), -1); }},
      {"steered binarisation",
       [&](ImageView image) { return DensitySteeredBinarisation(image, Flat(20, 15, 200).view(), negative); }},
      {"foreground marking",
       [](ImageView image) { return ForegroundMarking(image, Flat(20, 15, 0).view(), {}, -1, 196) >= 0; }},
  };
  for (const auto& [name, filter] : filters) {
    Image image = Noise(20, 15, 9);
    // The same arguments as for image give the same noise, which serves as the untouched copy.
    const Image before = Noise(20, 15, 9);
    EXPECT_FALSE(filter(image.view())) << name;
    EXPECT_TRUE(std::equal(image.data(), image.data() + 20 * 15, before.data())) << name;
  }
}

}  // namespace
}  // namespace engine

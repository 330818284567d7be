#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>

#include "engine/extract/reciprocal.h"
#include "engine/extract/smoothing.h"
#include "extract_test_support.h"

namespace engine {
namespace {

using testing::Flat;
using testing::MakeImage;
using testing::Noise;

// The definitions, written directly over whole windows.
int WindowMean(const Image& image, int x, int y, int radius) {
  int sum = 0, count = 0;
  for (int v = std::max(0, y - radius); v <= std::min(image.height() - 1, y + radius); ++v)
    for (int u = std::max(0, x - radius); u <= std::min(image.width() - 1, x + radius); ++u) {
      sum += image.at(u, v);
      ++count;
    }
  return sum / count;
}

int ReferenceNormalised(const Image& source, const Image& mean, int x, int y, int radius) {
  int deviation = 0, count = 0;
  for (int v = std::max(0, y - radius); v <= std::min(source.height() - 1, y + radius); ++v)
    for (int u = std::max(0, x - radius); u <= std::min(source.width() - 1, x + radius); ++u) {
      deviation += std::abs(mean.at(u, v) - source.at(u, v));
      ++count;
    }
  const int m = mean.at(x, y), o = deviation / count, s = source.at(x, y);
  const int lo = std::max(0, m - o), hi = std::min(255, m + o);
  if (lo == hi) return s;
  if (s <= lo) return 0;
  if (s >= hi) return 255;
  return (s - lo) * 255 / (hi - lo);
}

int ReferenceSmoothed(const Image& image, int x, int y, int theta) {
  auto inside = [&](int u, int v) { return u >= 0 && v >= 0 && u < image.width() && v < image.height(); };
  if (theta == 127) {
    int sum = 0, count = 0;
    for (int v = y - 1; v <= y + 1; ++v)
      for (int u = x - 1; u <= x + 1; ++u)
        if (inside(u, v)) sum += image.at(u, v), ++count;
    return sum / count;
  }
  const SmoothingKernelRow& row = SmoothingKernel[theta];
  long sum = row.centre * image.at(x, y), divisor = row.centre;
  for (int t = 0; t < row.count; ++t)
    for (int sign : {-1, 1}) {
      const int u = x + sign * row.taps[t].dx, v = y + sign * row.taps[t].dy;
      if (inside(u, v)) sum += row.taps[t].weight * image.at(u, v), divisor += row.taps[t].weight;
    }
  return static_cast<int>(sum / divisor);
}

struct BoxCase {
  int width, height, radius;
};

class BoxMeanTest : public ::testing::TestWithParam<BoxCase> {};

TEST_P(BoxMeanTest, EqualsTheClippedWindowMeanOfTheUnfilteredImage) {
  const BoxCase c = GetParam();
  const Image original = Noise(c.width, c.height, 7u + c.radius);
  Image image = Noise(c.width, c.height, 7u + c.radius);
  ASSERT_TRUE(BoxMean(image, c.radius));
  for (int y = 0; y < c.height; ++y)
    for (int x = 0; x < c.width; ++x)
      ASSERT_EQ(image.at(x, y), WindowMean(original, x, y, c.radius)) << "pixel " << x << ", " << y;
}

INSTANTIATE_TEST_SUITE_P(Windows, BoxMeanTest,
                         ::testing::Values(BoxCase{1, 9, 1},  // one column: only vertical neighbours
                                           BoxCase{9, 1, 1}, BoxCase{2, 2, 1}, BoxCase{67, 4, 1}, BoxCase{40, 37, 1},
                                           BoxCase{40, 37, 16}, BoxCase{20, 70, 16},  // window wider than the image
                                           BoxCase{50, 50, 0}));

// The largest sums of every window count, and those just below a multiple of it, where a
// division by multiplication would first go wrong.
TEST(BoxMean, RadiusOneIsExactAtTheLargestSums) {
  for (int level : {254, 255}) {
    Image image = MakeImage(35, 5, [&](int x, int y) { return (x + y) % 7 == 0 ? level - 1 : level; });
    const Image original = MakeImage(35, 5, [&](int x, int y) { return (x + y) % 7 == 0 ? level - 1 : level; });
    ASSERT_TRUE(BoxMean(image, 1));
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 35; ++x) ASSERT_EQ(image.at(x, y), WindowMean(original, x, y, 1)) << x << ", " << y;
  }
}

TEST(BoxMean, CornerOfRadiusSixteenAveragesSeventeenBySeventeen) {
  // Ones inside the 17 x 17 corner window, zeros elsewhere: the mean is exactly 1 only if the
  // divisor is the clipped window's 289 pixels.
  Image image = MakeImage(60, 60, [](int x, int y) { return x <= 16 && y <= 16 ? 200 : 0; });
  ASSERT_TRUE(BoxMean(image, 16));
  EXPECT_EQ(image.at(0, 0), 200);
  EXPECT_EQ(image.at(1, 0), 200 * 17 * 17 / (18 * 17));
}

TEST(BoxMean, RefusesRadiiBeyondItsExactDivisionAndLeavesTheImage) {
  Image image = Noise(10, 10, 2);
  const Image original = Noise(10, 10, 2);
  EXPECT_FALSE(BoxMean(image, 101));
  EXPECT_FALSE(BoxMean(image, -1));
  EXPECT_TRUE(std::equal(image.data(), image.data() + 100, original.data()));
  EXPECT_TRUE(BoxMean(image, 100));
}

TEST(LocalNormalisation, FlatImageIsUnchanged) {
  const Image source = Flat(40, 40, 93);
  Image mean = Flat(40, 40, 93);
  ASSERT_TRUE(LocalNormalisation(source, mean, 16));
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) ASSERT_EQ(mean.at(x, y), 93);
}

TEST(LocalNormalisation, PixelsAtLoAndHiBecomeBlackAndWhite) {
  // One row, radius 1, hand-made means: m = 100 everywhere. At x = 1 the deviations of the
  // window x = 0..2 are 20, 20, 20, so o = 20, lo = 80, hi = 120.
  struct Case {
    int value, expected;
  };
  for (const Case& c : {Case{80, 0}, Case{120, 255}, Case{79, 0}, Case{121, 255}, Case{100, 127}}) {
    const int dev = std::abs(100 - c.value);
    // Neighbours deviate by 20 in total with the centre: choose them so that o stays 20.
    const int neighbour = 100 + (60 - dev) / 2;
    const Image source = MakeImage(3, 1, [&](int x, int) { return x == 1 ? c.value : neighbour; });
    Image mean = Flat(3, 1, 100);
    ASSERT_TRUE(LocalNormalisation(source, mean, 1));
    EXPECT_EQ(mean.at(1, 0), c.expected) << "value " << c.value;
  }
}

TEST(LocalNormalisation, MatchesTheDefinitionOnNoise) {
  for (int radius : {1, 4, 16}) {
    const Image source = Noise(45, 38, 11u + radius);
    Image mean = Noise(45, 38, 11u + radius);
    ASSERT_TRUE(BoxMean(mean, radius));
    Image meanCopy = Noise(45, 38, 11u + radius);
    ASSERT_TRUE(BoxMean(meanCopy, radius));
    ASSERT_TRUE(LocalNormalisation(source, mean, radius));
    for (int y = 0; y < 38; ++y)
      for (int x = 0; x < 45; ++x)
        ASSERT_EQ(mean.at(x, y), ReferenceNormalised(source, meanCopy, x, y, radius))
            << "radius " << radius << " pixel " << x << ", " << y;
  }
}

TEST(OrientedSmoothing, HorizontalInteriorIsTheElevenPixelRowAverage) {
  Image image = Noise(30, 20, 3);
  const Image original = Noise(30, 20, 3);
  const Image orientation = Flat(30, 20, 0);
  ASSERT_TRUE(OrientedSmoothing(image, orientation));
  for (int x = 6; x < 24; ++x) {
    int sum = 0;
    for (int u = x - 5; u <= x + 5; ++u) sum += original.at(u, 10);
    EXPECT_EQ(image.at(x, 10), sum / 11) << "x " << x;
  }
}

TEST(OrientedSmoothing, UndefinedOrientationIsTheThreeByThreeMean) {
  Image image = Noise(20, 20, 5);
  const Image original = Noise(20, 20, 5);
  ASSERT_TRUE(OrientedSmoothing(image, Flat(20, 20, 127)));
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) ASSERT_EQ(image.at(x, y), WindowMean(original, x, y, 1)) << x << ", " << y;
}

TEST(OrientedSmoothing, NearTheLeftEdgeOnlyPixelsInsideCount) {
  // Three columns from the left edge, horizontal: pixels x - 3 .. x + 5 with equal weights.
  Image image = Noise(30, 20, 9);
  const Image original = Noise(30, 20, 9);
  ASSERT_TRUE(OrientedSmoothing(image, Flat(30, 20, 0)));
  int sum = 0;
  for (int u = 0; u <= 8; ++u) sum += original.at(u, 10);
  EXPECT_EQ(image.at(3, 10), sum / 9);
}

TEST(OrientedSmoothing, EveryOrientationEverywhereMatchesTheKernelDefinition) {
  // Random orientations (with background bits and undefined pixels) over small images, so that
  // every pixel meets the border path or the fast path with many kernels; at widths 8 and 12
  // a border pixel's kernel reaches past both ends of its row or just one.
  struct Size {
    int width, height;
  };
  for (const Size size : {Size{37, 29}, Size{70, 18}, Size{12, 20}, Size{8, 20}}) {
    SCOPED_TRACE("size " + std::to_string(size.width) + " x " + std::to_string(size.height));
    std::mt19937 rng(21);
    const Image original = Noise(size.width, size.height, 17);
    Image image = Noise(size.width, size.height, 17);
    const Image orientation = MakeImage(size.width, size.height, [&](int, int) {
      const int pick = static_cast<int>(rng() % 130);
      const int theta = pick >= 120 ? 127 : pick;
      return theta | (rng() % 4 == 0 ? 0x80 : 0);
    });
    ASSERT_TRUE(OrientedSmoothing(image, orientation));
    for (int y = 0; y < size.height; ++y)
      for (int x = 0; x < size.width; ++x)
        ASSERT_EQ(image.at(x, y), ReferenceSmoothed(original, x, y, orientation.at(x, y) & 0x7F))
            << "pixel " << x << ", " << y << " theta " << (orientation.at(x, y) & 0x7F);
  }
}

TEST(OrientedSmoothing, BlocksOfOneOrientationMatchTheKernelDefinition) {
  // Orientation constant over square blocks, as when the smoothing is steered by the block map:
  // long runs of one orientation that start and end anywhere near the borders, some as long as
  // the widest sweep.
  for (const int side : {16, 48}) {
    SCOPED_TRACE("blocks of " + std::to_string(side));
    std::mt19937 rng(8);
    const int columns = (75 + side - 1) / side, rows = (103 + side - 1) / side;
    std::vector<int> blocks(static_cast<std::size_t>(columns * rows));
    for (int& b : blocks) b = static_cast<int>(rng() % 121) == 120 ? 127 : static_cast<int>(rng() % 120);
    const Image original = Noise(75, 103, 19);
    Image image = Noise(75, 103, 19);
    const Image orientation = MakeImage(75, 103, [&](int x, int y) { return blocks[(y / side) * columns + x / side]; });
    ASSERT_TRUE(OrientedSmoothing(image, orientation));
    for (int y = 0; y < 103; ++y)
      for (int x = 0; x < 75; ++x)
        ASSERT_EQ(image.at(x, y), ReferenceSmoothed(original, x, y, orientation.at(x, y)))
            << "pixel " << x << ", " << y << " theta " << int(orientation.at(x, y));
  }
}

TEST(OrientedSmoothing, CloseOrientationsSideBySideMatchTheKernelDefinition) {
  // Orientations that change by a unit or a few from pixel to pixel, as a pixel orientation
  // field does: runs that fit eight or sixteen consecutive values, some across 119 -> 0, and
  // runs just too wide for that, so that groups of pixels smooth several kernels at once.
  struct Field {
    int base, spread;
  };
  for (const Field field : {Field{40, 2}, Field{56, 8}, Field{116, 5}, Field{117, 8}, Field{0, 9}, Field{110, 12},
                            Field{50, 16}, Field{112, 17}}) {
    SCOPED_TRACE("orientations " + std::to_string(field.base) + " + 0.." + std::to_string(field.spread - 1));
    std::mt19937 rng(static_cast<unsigned>(field.base * 31 + field.spread));
    const Image original = Noise(70, 24, 23);
    Image image = Noise(70, 24, 23);
    const Image orientation = MakeImage(70, 24, [&](int, int) {
      return (field.base + static_cast<int>(rng() % static_cast<unsigned>(field.spread))) % 120;
    });
    ASSERT_TRUE(OrientedSmoothing(image, orientation));
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 70; ++x)
        ASSERT_EQ(image.at(x, y), ReferenceSmoothed(original, x, y, orientation.at(x, y)))
            << "pixel " << x << ", " << y << " theta " << int(orientation.at(x, y));
  }
}

TEST(OrientedSmoothing, OutOfRangeOrientationFallsBackToTheThreeByThreeMean) {
  Image image = Noise(20, 20, 5);
  const Image original = Noise(20, 20, 5);
  ASSERT_TRUE(OrientedSmoothing(image, Flat(20, 20, 122)));
  EXPECT_EQ(image.at(10, 10), WindowMean(original, 10, 10, 1));
}

}  // namespace
}  // namespace engine

namespace engine {
namespace {

TEST(Reciprocal, ExactAtAndJustBelowEveryMultipleOfTheWindowCounts) {
  // Window counts up to 201 x 201 with dividends up to 255 times the count.
  for (std::uint32_t n = 1; n <= 201 * 201; n += (n < 1200 ? 1 : 97)) {
    const Reciprocal divide(n);
    for (std::uint32_t k = 0; k <= 255; ++k)
      for (std::uint32_t x : {k * n, k * n + n - 1, k * n + n / 2})
        ASSERT_EQ(divide.Divide(x), x / n) << x << " / " << n;
  }
}

}  // namespace
}  // namespace engine

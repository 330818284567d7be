/*
 * Checks orientation estimation for 16-pixel blocks, 32-pixel cells and single pixels against a
 * slow reference in plain integer arithmetic. BoxSums adds up neighbour differences over a clipped
 * window, the sums are normalised for the pixels counted, and OrientationRule turns them into the
 * expected orientation and confidence. Orientations span half a turn in 120 units, with 60 for
 * vertical ridges, 127 for undefined and 255 for background; a lower confidence value means a more
 * certain result. Stripes and flat images check the stages without that reference, and smaller
 * tests pin the division, steering and background rules.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "engine/features/feature_set.h"
#include "engine/extract/orientation.h"
#include "extract_test_support.h"

namespace engine {
namespace {

using testing::Flat;
using testing::Noise;
using testing::Stripes;
using testing::UnitDistance;

// Directional sums (H, Dd, V, Du) of the interior pixels in a pixel box, written directly.
std::array<long, 5> BoxSums(const Image& image, int left, int top, int right, int bottom) {
  std::array<long, 5> s{};
  // Border pixels are skipped because they lack a full ring of eight neighbours, so the box may
  // reach outside the image without at() doing so. Both box ends are inclusive: a box from -16 to
  // 31 covers x = 1 to 31.
  for (int y = std::max(1, top); y <= std::min(image.height() - 2, bottom); ++y)
    for (int x = std::max(1, left); x <= std::min(image.width() - 2, right); ++x) {
      const int p = image.at(x, y);
      // A pixel is compared with both opposite neighbours, so a step between two interior pixels
      // counts twice, and one pixel adds at most 2 * 255 = 510 to a direction.
      s[0] += std::abs(p - image.at(x - 1, y)) + std::abs(p - image.at(x + 1, y));
      s[1] += std::abs(p - image.at(x - 1, y - 1)) + std::abs(p - image.at(x + 1, y + 1));
      s[2] += std::abs(p - image.at(x, y - 1)) + std::abs(p - image.at(x, y + 1));
      s[3] += std::abs(p - image.at(x - 1, y + 1)) + std::abs(p - image.at(x + 1, y - 1));
      ++s[4];
    }
  return s;
}

// Scales the sums to a window of 256 pixels, so that clipped and full windows compare with the
// same threshold. The factor 71/100 approximates 1/sqrt(2) and makes up for the longer step to a
// diagonal neighbour. The order of multiplying and truncating matters, because the tests expect
// exact equality.
OrientationEstimate FromBlockSums(const std::array<long, 5>& s, long threshold) {
  const long n = s[4] / 256;
  // With fewer than 256 counted pixels n is 0 and would be a divisor below, so the rule gets zero
  // sums, as for a window without change.
  if (n < 1) return OrientationRule(0, 0, 0, 0, threshold);
  return OrientationRule(s[0] / n, s[1] * 71 / (n * 100), s[2] / n, s[3] * 71 / (n * 100), threshold);
}

// The reference is C++ integer division, which truncates towards zero, so -15 / 7 must give -2. In
// the second sweep the step is 1 for divisors up to 7 and grows to 38 at 300, which keeps the run
// short while quotients stay within -256 to 256.
TEST(DivideSmallQuotient, MatchesIntegerDivisionAroundEveryMultiple) {
  // Quotients on either side of each multiple of the divisor, where rounding could cross an
  // integer, for small and large divisors and every sign; the largest operands the rule meets.
  const std::int32_t divisors[] = {1, 2, 3, 7, 30, 255, 1000, 4095, 65537, 1 << 21, (1 << 23) - 1, (1 << 30) - 1};
  const std::int32_t quotients[] = {0, 1, 2, 15, 60, 255, 256, 4097, (1 << 22) - 1};
  for (std::int32_t d : divisors)
    for (std::int32_t q : quotients)
      for (std::int32_t step : {-1, 0, 1}) {
        // The product needs 64 bits: the largest quotient times the largest divisor is far beyond
        // 32. For d = 7 and q = 2 the numerators are 13, 14 and 15, with quotients 1, 2 and 2.
        const std::int64_t n = static_cast<std::int64_t>(q) * d + step;
        // Drops the -1 that q = 0 yields, since signs are applied below, and keeps numerators
        // under 2^30 so that the narrowing cast is exact.
        if (n < 0 || n >= (std::int64_t{1} << 30)) continue;
        for (std::int32_t sn : {1, -1})
          for (std::int32_t sd : {1, -1}) {
            const auto num = static_cast<std::int32_t>(sn * n);
            ASSERT_EQ(DivideSmallQuotient(num, sd * d), num / (sd * d)) << num << " / " << sd * d;
          }
      }
  // Every numerator against a run of divisors, as the confidence ratio takes them.
  for (std::int32_t d = 1; d <= 300; ++d)
    for (std::int32_t n = -256 * d; n <= 256 * d; n += 1 + d / 8)
      ASSERT_EQ(DivideSmallQuotient(n, d), n / d) << n << " / " << d;
}

TEST(OrientationRule, Cases) {
  struct Case {
    const char* name;
    long h, e, g, f, threshold;
    int orientation, confidence;
  };
  // A threshold of -1 lies below any contrast, so it cannot blank the confidence. The rows with
  // 100 and 99 show that contrast must exceed the threshold strictly. In the last row the change
  // along the ridges is 30 percent of the change across them, and 76 is about 30 percent of 255.
  const Case cases[] = {
      {"no change anywhere", 0, 0, 0, 0, -1, 127, 255},
      {"equal change everywhere", 40, 40, 40, 40, -1, 127, 255},
      {"vertical ridges", 100, 71, 0, 71, -1, 60, 0},
      {"horizontal ridges wrap from 120 to 0", 0, 71, 100, 71, -1, 0, 0},
      {"contrast at the threshold keeps the orientation only", 100, 71, 0, 71, 100, 60, 255},
      {"contrast just above the threshold", 100, 71, 0, 71, 99, 60, 0},
      {"vertical ridges with some vertical change", 100, 71, 30, 71, -1, 60, 76},
  };
  for (const Case& c : cases) {
    const OrientationEstimate est = OrientationRule(c.h, c.e, c.g, c.f, c.threshold);
    EXPECT_EQ(est.orientation, c.orientation) << c.name;
    EXPECT_EQ(est.confidence, c.confidence) << c.name;
  }
}

TEST(DirectionalWindowSums, MatchClippedWindowSumsOfTheSource) {
  // Columns alternating 0 and 255 make H, Dd and Du the largest they can be: 31 is the largest
  // radius whose row sums go two to an entry, 32 the smallest that sums down the columns first.
  struct Case {
    int radius;
    bool columns;  // else noise
  };
  for (const Case c : {Case{1, false}, Case{3, false}, Case{12, false}, Case{31, true}, Case{32, true}}) {
    const int radius = c.radius;
    // Alternating columns give 510 per pixel, so a row of 63 pixels sums to 32130, which fits a
    // signed 16-bit value, while 65 pixels give 33150, which does not. A width of 70 leaves 68
    // interior columns, enough for an unclipped row of 65.
    const Image image =
        c.columns ? testing::MakeImage(70, 9, [](int x, int) { return (x & 1) * 255; }) : Noise(41, 33, 100u + radius);
    DirectionalWindowSums sums;
    ASSERT_TRUE(sums.Start(image, radius));
    for (int y = 0; y < image.height(); ++y) {
      // Next() steps down the image one row at a time and returns that row's index; the accessors
      // below then refer to this row, so it must run before they are read.
      ASSERT_EQ(sums.Next(), y);
      for (int x = 0; x < image.width(); ++x) {
        const auto s = BoxSums(image, x - radius, y - radius, x + radius, y + radius);
        ASSERT_EQ(sums.H()[x], s[0]) << radius << ": " << x << ", " << y;
        ASSERT_EQ(sums.Dd()[x], s[1]);
        ASSERT_EQ(sums.V()[x], s[2]);
        ASSERT_EQ(sums.Du()[x], s[3]);
        ASSERT_EQ(sums.Count(x), s[4]);
      }
    }
  }
}

TEST(BlockOrientation, FineAndCoarsePassesMatchTheirWindowsOnNoise) {
  // 83 x 51 pixels: 6 x 4 blocks with partial ones, 3 x 2 cells.
  const Image image = Noise(83, 51, 31);
  Image orientation, steering, confidence, cells, cellConfidence;
  // Map sizes round up so that partial blocks get an entry: 83 / 16 gives 6 columns and 51 / 16
  // gives 4 rows, while cells of 32 pixels give 3 and 2.
  ASSERT_TRUE(orientation.Allocate(6, 4) && steering.Allocate(6, 4) && confidence.Allocate(6, 4));
  ASSERT_TRUE(cells.Allocate(3, 2) && cellConfidence.Allocate(3, 2));
  // A low contrast floor so that noise gives real confidences too.
  ASSERT_TRUE(BlockOrientationEstimate(image, 1, orientation, steering, confidence));
  ASSERT_TRUE(CoarseOrientationEstimate(image, 1, cells, cellConfidence));
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 6; ++c) {
      // The window is the block plus its eight neighbours, 48 pixels square before clipping. Block
      // column 5 asks for x = 64 to 111 and gets 64 to 81, the last interior column.
      const auto expected =
          FromBlockSums(BoxSums(image, 16 * (c - 1), 16 * (r - 1), 16 * (c + 2) - 1, 16 * (r + 2) - 1), 2L * 16 * 16);
      EXPECT_EQ(orientation.at(c, r), expected.orientation) << "block " << r << ", " << c;
      EXPECT_EQ(confidence.at(c, r), expected.confidence) << "block " << r << ", " << c;
    }
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c) {
      // The same layout with 32-pixel cells, so up to 96 x 96 pixels. The sums are still scaled to
      // 256 pixels, but the threshold is 2048 instead of 512.
      const auto expected =
          FromBlockSums(BoxSums(image, 32 * (c - 1), 32 * (r - 1), 32 * (c + 2) - 1, 32 * (r + 2) - 1), 2L * 32 * 32);
      EXPECT_EQ(cells.at(c, r), expected.orientation) << "cell " << r << ", " << c;
      EXPECT_EQ(cellConfidence.at(c, r), expected.confidence) << "cell " << r << ", " << c;
    }
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 6; ++c) {
      // A cell covers 2 x 2 blocks, hence the halved indices. The coarse value replaces the fine
      // one just when both are defined and too far apart; an undefined fine value stays undefined.
      const int fine = orientation.at(c, r), coarse = cells.at(c / 2, r / 2);
      const int expected = (fine == 127 || coarse == 127 || SteeringKeepsFine(fine, coarse)) ? fine : coarse;
      EXPECT_EQ(steering.at(c, r), expected) << "block " << r << ", " << c;
    }
}

TEST(BlockOrientation, StraightRidgesAtEveryAngle) {
  for (int units = 0; units < 120; units += 5) {
    const Image image = Stripes(96, 96, units);
    Image orientation, steering, confidence;
    ASSERT_TRUE(orientation.Allocate(6, 6) && steering.Allocate(6, 6) && confidence.Allocate(6, 6));
    ASSERT_TRUE(BlockOrientationEstimate(image, 17, orientation, steering, confidence));
    // The outer ring of blocks is left out, so each tested window has all nine of its blocks
    // inside the image.
    for (int r = 1; r < 5; ++r)
      for (int c = 1; c < 5; ++c) {
        EXPECT_LE(UnitDistance(orientation.at(c, r), units), 3) << "ridges at " << units << " block " << r << ", " << c;
        EXPECT_EQ(steering.at(c, r), orientation.at(c, r)) << "a uniform field needs no steering";
        EXPECT_LT(confidence.at(c, r), 100);
      }
  }
}

TEST(BlockOrientation, VerticalStripesGiveSixty) {
  // Columns are constant, so V is 0 and both diagonal sums equal H before scaling. This symmetry
  // is why exactly 60 is expected, even in the border blocks, where the angle test allows an error
  // of 3.
  const Image image = testing::MakeImage(64, 64, [](int x, int) { return x % 6 < 3 ? 40 : 200; });
  Image orientation, steering, confidence;
  ASSERT_TRUE(orientation.Allocate(4, 4) && steering.Allocate(4, 4) && confidence.Allocate(4, 4));
  ASSERT_TRUE(BlockOrientationEstimate(image, 17, orientation, steering, confidence));
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(orientation.at(c, r), 60) << r << ", " << c;
}

TEST(BlockOrientation, FlatImageIsUndefinedAndAllBackground) {
  const Image image = Flat(70, 50, 120);
  Image orientation, steering, confidence;
  ASSERT_TRUE(orientation.Allocate(5, 4) && steering.Allocate(5, 4) && confidence.Allocate(5, 4));
  ASSERT_TRUE(BlockOrientationEstimate(image, 17, orientation, steering, confidence));
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 5; ++c) {
      EXPECT_EQ(orientation.at(c, r), 127);
      EXPECT_EQ(steering.at(c, r), 127);
      EXPECT_EQ(confidence.at(c, r), 255);
    }
  // Confidence 255 is not below 207, so no block has a confident neighbour and the undefined 127
  // entries become background, 255.
  BackgroundBlocks(orientation, confidence, 207);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 5; ++c) EXPECT_EQ(orientation.at(c, r), 255);
}

TEST(SteeringMap, KeepsFineOrientationsWithinFifteenUnitsOfTheCoarseOne) {
  struct Case {
    int fine, coarse;
    bool keep;
  };
  // The bounds are inclusive unless the lower one wraps below 0: 45 and 75 are kept near 60, but
  // near 10 the kept range is 116 to 119 and 0 to 24, leaving out 115 and 25 at distance 15.
  const Case cases[] = {
      {90, 105, true}, {119, 105, true}, {89, 105, false}, {0, 105, false},  // upper bound 120 does not wrap, so 0 is
                                                                             // replaced though 15 units away cyclically
      {45, 60, true},  {75, 60, true},   {44, 60, false},  {76, 60, false}, {0, 10, true},  {24, 10, true},
      {25, 10, false}, {116, 10, true},  {115, 10, false}, {110, 5, false}, {111, 5, true}, {19, 5, true},
      {20, 5, false},  {0, 0, true},     {106, 0, true},   {15, 0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(SteeringKeepsFine(c.fine, c.coarse), c.keep) << c.fine << " near " << c.coarse;
}

TEST(BackgroundBlocks, NeedMoreThanFourConfidentNeighbours) {
  // 5 x 5 confidence map; the centre block's neighbourhood holds `confident` confident blocks.
  for (int confident = 0; confident <= 9; ++confident) {
    Image orientation = Flat(5, 5, 30), confidence = Flat(5, 5, 255);
    int placed = 0;
    // Fills the 3 x 3 neighbourhood row by row, centre included, and both loops stop once enough
    // blocks are placed. With 5 these are the top row and the first two of the middle row. The
    // value 206 is just under the bound of 207.
    for (int v = 1; v <= 3 && placed < confident; ++v)
      for (int u = 1; u <= 3 && placed < confident; ++u, ++placed) confidence.at(u, v) = 206;
    BackgroundBlocks(orientation, confidence, 207);
    EXPECT_EQ(orientation.at(2, 2), confident <= 4 ? 255 : 30) << confident << " confident blocks";
  }
  // A corner block sees only its clipped 2 x 2 neighbourhood, so it can never reach 5 confident blocks.
  Image orientation = Flat(5, 5, 30), confidence = Flat(5, 5, 0);
  BackgroundBlocks(orientation, confidence, 207);
  EXPECT_EQ(orientation.at(0, 0), 255);
  EXPECT_EQ(orientation.at(1, 0), 30) << "edge block: 6 neighbours all confident";
  EXPECT_EQ(orientation.at(2, 2), 30);
}

TEST(BackgroundBlocks, ConfidenceAtTheBoundDoesNotCount) {
  Image orientation = Flat(3, 3, 30), confidence = Flat(3, 3, 207);
  BackgroundBlocks(orientation, confidence, 207);
  EXPECT_EQ(orientation.at(1, 1), 255);
}

TEST(PixelOrientation, MatchesTheRescaledWindowRuleOnNoise) {
  // Radius 5 runs in 32-bit arithmetic, radius 23 needs the 64-bit path.
  for (int radius : {5, 23}) {
    // The estimate overwrites its input image with the confidences, so the reference needs a
    // second copy made from the same seed.
    const Image original = Noise(60, 50, 77);
    Image image = Noise(60, 50, 77);
    Image orientation = Flat(60, 50, 99);
    ASSERT_TRUE(PixelOrientationEstimate(image, orientation, radius, 1));
    const long full = (2 * radius + 1) * (2 * radius + 1);
    for (int y = 0; y < 50; ++y)
      for (int x = 0; x < 60; ++x) {
        const auto s = BoxSums(original, x - radius, y - radius, x + radius, y + radius);
        long h = s[0], e = s[1] * 71 / 100, g = s[2], f = s[3] * 71 / 100;
        // Clipped windows are scaled up to the full pixel count. At the corner with radius 5, 25
        // of 121 pixels count, so sums grow by 121/25. Diagonals are scaled by 71/100 first, and
        // swapping the two truncating steps could change the result. For radius 23 the product can
        // approach 2162 * 510 * 2209, about 2.4 billion, beyond signed 32 bits.
        if (s[4] != full) h = full * h / s[4], e = full * e / s[4], g = full * g / s[4], f = full * f / s[4];
        const auto expected = OrientationRule(h, e, g, f, full * 1 * 2);
        ASSERT_EQ(orientation.at(x, y), expected.orientation) << radius << ": " << x << ", " << y;
        ASSERT_EQ(image.at(x, y), expected.confidence) << radius << ": " << x << ", " << y;
      }
  }
}

TEST(PixelOrientation, StraightRidgesAtEveryAngle) {
  for (int units = 0; units < 120; units += 7) {
    Image image = Stripes(80, 80, units);
    Image orientation;
    ASSERT_TRUE(orientation.Allocate(80, 80));
    ASSERT_TRUE(PixelOrientationEstimate(image, orientation, 12, 23));
    // Sampling starts at pixel 0, so clipped windows at the top and left edges must meet the same
    // tolerance as inner ones.
    for (int y = 0; y < 80; y += 9)
      for (int x = 0; x < 80; x += 9) {
        ASSERT_LE(UnitDistance(orientation.at(x, y), units), 3) << "ridges at " << units << " pixel " << x << ", " << y;
        ASSERT_LT(image.at(x, y), 100) << "confidence, ridges at " << units;
      }
  }
}

TEST(PixelOrientation, FlatImageIsUndefinedWithNoConfidence) {
  Image image = Flat(40, 40, 7);
  // The fill values 7 and 3 differ from the expected 255 and 127, so a pixel left unwritten would
  // fail.
  Image orientation = Flat(40, 40, 3);
  ASSERT_TRUE(PixelOrientationEstimate(image, orientation, 12, 23));
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) {
      ASSERT_EQ(orientation.at(x, y), 127);
      ASSERT_EQ(image.at(x, y), 255);
    }
}

}  // namespace
}  // namespace engine

namespace engine {
namespace {

TEST(StageInputs, MismatchedSizesAreRefusedBeforeAnythingIsWritten) {
  Image image = Noise(40, 40, 1);
  Image small = Flat(2, 2, 9), orientation = Flat(39, 40, 9);
  // One map can stand in for both steering and confidence because the call must be refused before
  // writing. The fill value 9 would reveal a write to the first entry.
  Image fine = Flat(3, 3, 9);
  EXPECT_FALSE(BlockOrientationEstimate(image, 17, small, fine, fine)) << "3 x 3 blocks need 3 x 3 maps";
  EXPECT_EQ(small.at(0, 0), 9);
  EXPECT_FALSE(PixelOrientationEstimate(image, orientation, 12, 23));
  EXPECT_EQ(orientation.at(0, 0), 9);
}

}  // namespace
}  // namespace engine

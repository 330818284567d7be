#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "engine/extract/binarisation.h"
#include "engine/extract/ridge_smoothing.h"
#include "engine/extract/smoothing.h"
#include "engine/extract/tables.h"
#include "extract_test_support.h"
#include "skeleton_fixture.h"

namespace engine {
namespace {

using testing::AllForeground;
using testing::Flat;
using testing::MakeImage;
using testing::Noise;

// Box mean over the window clipped to the image, by brute force.
int ClippedMean(const Image& image, int x, int y, int radius) {
  int sum = 0, n = 0;
  for (int v = std::max(0, y - radius); v <= std::min(image.height() - 1, y + radius); ++v)
    for (int u = std::max(0, x - radius); u <= std::min(image.width() - 1, x + radius); ++u) {
      sum += image.at(u, v);
      ++n;
    }
  return sum / n;
}

TEST(Binarisation, ByMeansMatchesTheClippedWindows) {
  for (const auto& [w, h] : {std::pair{40, 30}, std::pair{5, 9}, std::pair{1, 20}, std::pair{17, 1}}) {
    const Image grey = Noise(w, h, static_cast<std::uint32_t>(w * 31 + h));
    Image binary;
    binary.Allocate(w, h);
    ASSERT_TRUE(BinariseByMeans(grey.view(), binary.view(), BinarisationWindows{}));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int threshold = (ClippedMean(grey, x, y, 3) + ClippedMean(grey, x, y, 7)) / 2;
        ASSERT_EQ(binary.at(x, y), grey.at(x, y) >= threshold ? 255 : 0) << w << "x" << h << " at " << x << "," << y;
      }
  }
}

TEST(Binarisation, PixelEqualToItsThresholdIsValley) {
  const Image grey = Flat(20, 20, 77);
  Image binary;
  binary.Allocate(20, 20);
  ASSERT_TRUE(BinariseByMeans(grey.view(), binary.view(), BinarisationWindows{}));
  Image density = Flat(20, 20, 120);
  Image steered = Flat(20, 20, 77);
  ASSERT_TRUE(DensitySteeredBinarisation(steered.view(), density.view(), BinarisationWindows{}));
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) {
      EXPECT_EQ(binary.at(x, y), 255);
      EXPECT_EQ(steered.at(x, y), 255);
    }
}

TEST(Binarisation, DensityChoosesTheWindow) {
  struct Case {
    int density;
    int radius;
  };
  const Case cases[] = {{255, 3}, {130, 3}, {129, 5}, {115, 5}, {114, 7}, {0, 7}};
  const Image grey = Noise(50, 40, 7);
  for (const Case& c : cases) {
    Image density = Flat(50, 40, c.density);
    Image image = MakeImage(50, 40, [&](int x, int y) { return grey.at(x, y); });
    ASSERT_TRUE(DensitySteeredBinarisation(image.view(), density.view(), BinarisationWindows{}));
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 50; ++x)
        ASSERT_EQ(image.at(x, y), grey.at(x, y) >= ClippedMean(grey, x, y, c.radius) ? 255 : 0)
            << "density " << c.density << " at " << x << "," << y;
  }
}

// Vertical ridges 4 pixels wide every 8 pixels.
Image Bars(int w, int h) {
  return MakeImage(w, h, [](int x, int) { return (x / 4) % 2 ? 255 : 0; });
}

TEST(BorderDensity, ShareOfBorderPixelsCorrectedForOrientation) {
  const int w = 64, h = 64;
  struct Case {
    int theta;
    int percent;
  };
  // Over the full window a quarter of the pixels... measured at the centre below.
  const Image reference = Bars(w, h);
  for (const Case c : {Case{0, 100}, Case{60, 100}, Case{30, 78}, Case{10, 95}, Case{127, 0}}) {
    Image binary = Bars(w, h);
    Image orientation = MakeImage(w, h, [&](int, int) { return c.theta; });
    ASSERT_TRUE(BorderDensity(binary.view(), orientation.view(), 16));
    // Brute-force share at the centre: every column next to a change is a border column.
    int n = 0, k = 0;
    for (int v = 32 - 16; v <= 32 + 16; ++v)
      for (int u = 32 - 16; u <= 32 + 16; ++u) {
        ++n;
        const bool border =
            reference.at(u - 1, v) != reference.at(u, v) || reference.at(u + 1, v) != reference.at(u, v);
        k += border ? 1 : 0;
      }
    EXPECT_EQ(binary.at(32, 32), (k * 255 / n) * c.percent / 100) << c.theta;
  }
}

TEST(BorderDensity, WithoutForegroundIsZero) {
  Image binary = Bars(40, 40);
  Image orientation = Flat(40, 40, 0x80);
  ASSERT_TRUE(BorderDensity(binary.view(), orientation.view(), 16));
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) ASSERT_EQ(binary.at(x, y), 0);
  Image bars = Bars(40, 40);
  EXPECT_EQ(RidgeDensity(bars.view(), orientation.view()), 0);
}

TEST(MajorityFilter, FiveOfNineDecide) {
  // The centre of a 5 x 5 image whose inner 3 x 3 holds `ridges` ridge pixels.
  for (int ridges = 0; ridges <= 9; ++ridges) {
    for (const bool centreIsRidge : {false, true}) {
      Image image = Flat(5, 5, 255);
      int placed = 0;
      if (centreIsRidge && ridges > 0) {
        image.at(2, 2) = 0;
        ++placed;
      }
      for (int v = 1; v <= 3; ++v)
        for (int u = 1; u <= 3; ++u)
          if (placed < ridges && !(u == 2 && v == 2) && image.at(u, v) == 255) {
            image.at(u, v) = 0;
            ++placed;
          }
      if (placed < ridges) continue;
      ASSERT_TRUE(MajorityFilter(image.view()));
      EXPECT_EQ(image.at(2, 2), 9 - ridges >= 5 ? 255 : 0) << ridges << " ridge pixels";
    }
  }
}

TEST(MajorityFilter, FrameBecomesValley) {
  Image image = Flat(10, 7, 0);
  ASSERT_TRUE(MajorityFilter(image.view()));
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 10; ++x) {
      const bool frame = x == 0 || y == 0 || x == 9 || y == 6;
      EXPECT_EQ(image.at(x, y), frame ? 255 : 0) << x << "," << y;
    }
}

TEST(RidgeDensityTest, CountsBorderPixelsOfTheForeground) {
  Image bars = Bars(40, 40);
  Image orientation = AllForeground(40, 40);
  // Interior columns 1..38: border columns are those next to a change (x % 4 == 0 or 3).
  int n = 0, k = 0;
  for (int x = 1; x <= 38; ++x) {
    n += 38;
    if (x % 4 == 0 || x % 4 == 3) k += 38;
  }
  EXPECT_EQ(RidgeDensity(bars.view(), orientation.view()), k * 255 / n);
}

TEST(SmoothingLevels, FollowConfidence) {
  const SmoothingLevelSettings settings;
  struct Case {
    int confidence;
    int level;
  };
  const Case cases[] = {{0, 0},  {21, 0}, {22, 1}, {23, 1}, {24, 2}, {26, 2},
                        {27, 3}, {28, 3}, {29, 4}, {30, 4}, {255, 4}};
  for (const Case c : cases) EXPECT_EQ(SmoothingLevel(c.confidence, settings), c.level) << c.confidence;
}

TEST(SmoothingLevels, NoneNearSingularPointsOrOnBackground) {
  // A noisy image has weak orientation almost everywhere: most pixels get level 4.
  Image image = Noise(60, 60, 3);
  Image orientation = AllForeground(60, 60);
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 10; ++x) orientation.at(x, y) = 0x80;
  Image levels = Flat(60, 60, 0xA8 | 5);  // upper bits are kept, low bits replaced
  const SingularPoint point{40, 30, 0, 1};
  ASSERT_TRUE(
      OrientationAndLevels(image.view(), orientation.view(), levels.view(), {&point, 1}, 12, SmoothingLevelSettings{}));
  int leveled = 0;
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 60; ++x) {
      ASSERT_EQ(levels.at(x, y) & 0xF8, 0xA8);
      const int dx = x - 40, dy = y - 30;
      if (x < 10) {
        EXPECT_EQ(levels.at(x, y) & 7, 0);
        EXPECT_NE(orientation.at(x, y) & 0x80, 0);
      } else if (dx * dx + dy * dy < 9) {
        EXPECT_EQ(levels.at(x, y) & 7, 0) << x << "," << y;
      } else {
        EXPECT_EQ(orientation.at(x, y) & 0x80, 0);
        leveled += (levels.at(x, y) & 7) > 0 ? 1 : 0;
      }
    }
  EXPECT_GT(leveled, 0);
}

TEST(RepeatedSmoothingTest, RunsUntilNoLevelIsLeft) {
  struct Case {
    int level;
    int passes;
  };
  for (const Case c : {Case{0, 1}, Case{1, 2}, Case{4, 5}}) {
    Image image = Noise(30, 30, 11);
    Image orientation = AllForeground(30, 30);
    Image levels = Flat(30, 30, 0x40 | c.level);
    const int passes = RepeatedSmoothing(image.view(), orientation.view(), levels.view());
    EXPECT_EQ(passes, c.passes) << c.level;
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 30; ++x) ASSERT_EQ(levels.at(x, y), 0x40);
  }
  // Level 0 everywhere leaves the image unchanged.
  Image image = Noise(30, 30, 12);
  const Image copy = Noise(30, 30, 12);
  Image orientation = AllForeground(30, 30);
  Image levels = Flat(30, 30, 0);
  RepeatedSmoothing(image.view(), orientation.view(), levels.view());
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 30; ++x) ASSERT_EQ(image.at(x, y), copy.at(x, y));
}

TEST(RepeatedSmoothingTest, SparseLevelsMatchPassByPassSmoothing) {
  // Levels on scattered pixels, in bands of rows with none between them (rows that run out
  // early are passed over) and spread orientations, against each pass done pixel by pixel
  // from a copy of the image as it was at the start of the pass.
  constexpr int kWidth = 70, kHeight = 60;
  std::mt19937 random(5);
  Image image = Noise(kWidth, kHeight, 21);
  const Image orientation = MakeImage(kWidth, kHeight, [&](int x, int y) {
    return y % 20 < 10 ? (x / 9 * 7 + y) % kOrientationUnits : static_cast<int>(random() % 128);
  });
  Image levels = MakeImage(kWidth, kHeight, [&](int x, int y) {
    const int band = y / 12;
    if (band % 2 == 1) return 0x40;
    return 0x40 | static_cast<int>(random() % 3 == 0 ? (x + y) % (band + 2) : 0);
  });
  Image expected = MakeImage(kWidth, kHeight, [&](int x, int y) { return image.at(x, y); });
  Image expectedLevels = MakeImage(kWidth, kHeight, [&](int x, int y) { return levels.at(x, y); });
  int expectedPasses = 1;
  for (bool any = true; any; ++expectedPasses) {
    any = false;
    const Image start = MakeImage(kWidth, kHeight, [&](int x, int y) { return expected.at(x, y); });
    for (int y = 0; y < kHeight; ++y) {
      const std::uint8_t* window[2 * kSmoothingKernelReach + 1] = {};
      for (int k = 0; k <= 2 * kSmoothingKernelReach; ++k) {
        const int v = y - kSmoothingKernelReach + k;
        if (v >= 0 && v < kHeight) window[k] = start.view().rows[v];
      }
      for (int x = 0; x < kWidth; ++x) {
        std::uint8_t& level = expectedLevels.view().rows[y][x];
        if ((level & 7) == 0) continue;
        expected.view().rows[y][x] = SmoothPixel(window, kWidth, kHeight, x, y, orientation.at(x, y) & 0x7F);
        --level;
        any = true;
      }
    }
  }
  const int passes = RepeatedSmoothing(image.view(), orientation.view(), levels.view());
  EXPECT_EQ(passes, expectedPasses - 1);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      ASSERT_EQ(image.at(x, y), expected.at(x, y)) << x << "," << y;
      ASSERT_EQ(levels.at(x, y), 0x40) << x << "," << y;
    }
}

TEST(SmoothingLevels, RowsAwayFromSingularPointsMatchTheLevelTable) {
  // Singular points far to the left but within three rows of every row send each row through
  // the per-pixel table; without points the rows take the counted steps. Both must agree,
  // for settings whose levels jump, start above zero or are clamped.
  // Stripes bending across the image under noise growing to the right: all kinds of confidence.
  std::mt19937 random(11);
  const Image image = MakeImage(70, 50, [&](int x, int y) {
    const double stripes = 90.0 * std::cos(6.2832 * (x + 0.02 * x * y) / 9.0);
    const int noise = static_cast<int>(random() % 256) - 128;
    return std::clamp(128 + static_cast<int>(stripes) + noise * x / 70, 0, 255);
  });
  std::vector<SingularPoint> farLeft;
  for (int y = 0; y < 50; y += 3) farLeft.push_back(SingularPoint{-1000, y, 0, 1});
  const SmoothingLevelSettings settings[] = {{}, {30, 20, 3, 4}, {200, 10, 0, 9}, {60, 0, -2, 1}, {25, 24, 5, 50}};
  for (const SmoothingLevelSettings& s : settings) {
    Image orientation[2] = {AllForeground(70, 50), AllForeground(70, 50)};
    Image levels[2] = {Flat(70, 50, 0xA8), Flat(70, 50, 0xA8)};
    for (Image& o : orientation)
      for (int y = 0; y < 50; ++y) o.at(y % 70, y) = 0x80;
    ASSERT_TRUE(OrientationAndLevels(image.view(), orientation[0].view(), levels[0].view(), {}, 12, s));
    ASSERT_TRUE(OrientationAndLevels(image.view(), orientation[1].view(), levels[1].view(), farLeft, 12, s));
    const std::size_t size = 70 * 50;
    EXPECT_TRUE(std::equal(levels[0].data(), levels[0].data() + size, levels[1].data()))
        << s.confidenceCap << " " << s.levelScale;
    EXPECT_TRUE(std::equal(orientation[0].data(), orientation[0].data() + size, orientation[1].data()));
  }
}

}  // namespace
}  // namespace engine

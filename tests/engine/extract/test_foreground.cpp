/*
 * Compares ForegroundMarking with a direct, slow statement of its rule and with hand-computed edge
 * cases. The function is given an orientation image, which it changes in place by setting bit 0x80
 * on background pixels, and returns the mean confidence of the foreground. The cases cover patchy
 * confidence, singular points alone, and windows clipped by the image border.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "engine/extract/foreground.h"
#include "extract_test_support.h"

namespace engine {
namespace {

using testing::Flat;
using testing::MakeImage;

// Counts the confident pixels, those below 196, in the 33 x 33 window clipped to the image. Of
// 1089 pixels at least 545 must be confident, just over half; clipping does not lower that number.
// A pixel is also foreground when a singular point lies strictly nearer than 16.
bool ReferenceForeground(const Image& confidence, int x, int y, const std::vector<SingularPoint>& points) {
  int k = 0;
  for (int v = std::max(0, y - 16); v <= std::min(confidence.height() - 1, y + 16); ++v)
    for (int u = std::max(0, x - 16); u <= std::min(confidence.width() - 1, x + 16); ++u)
      k += confidence.at(u, v) < 196;
  if (k > 544) return true;
  for (const SingularPoint& p : points)
    if ((p.x - x) * (p.x - x) + (p.y - y) * (p.y - y) < 256) return true;
  return false;
}

TEST(ForegroundMarking, MatchesTheWindowCountAndPointRuleOnPatchyConfidence) {
  // Confident blobs and holes of varied sizes, so every count around 544 occurs.
  std::mt19937 rng(5);
  const Image confidence = MakeImage(90, 70, [&](int x, int y) {
    const bool confident = ((x / 7 + y / 5) % 3 != 0) || (x > 60 && y < 20);
    return confident ? static_cast<int>(rng() % 196) : 196 + static_cast<int>(rng() % 60);
  });
  const std::vector<SingularPoint> points = {{10, 60, 0, 1}, {85, 5, 90, -1}};
  // Values stay below 128, so the 0x80 bit is clear at the start and the low bits can be checked
  // for being kept.
  Image orientation = MakeImage(90, 70, [](int x, int y) { return (x + y) % 128; });
  const int mean = ForegroundMarking(orientation, confidence, points, 16, 196);

  long total = 0, count = 0;
  for (int y = 0; y < 70; ++y)
    for (int x = 0; x < 90; ++x) {
      const bool foreground = ReferenceForeground(confidence, x, y, points);
      ASSERT_EQ(orientation.at(x, y), ((x + y) % 128) | (foreground ? 0 : 0x80)) << x << ", " << y;
      if (foreground) total += confidence.at(x, y), ++count;
    }
  ASSERT_GT(count, 0);
  EXPECT_EQ(mean, total / count);
}

TEST(ForegroundMarking, NoConfidenceLeavesOnlyTheDiscsAroundSingularPoints) {
  const Image confidence = Flat(80, 80, 255);
  Image orientation = Flat(80, 80, 127);
  const std::vector<SingularPoint> points = {{40, 40, 0, 1}};
  EXPECT_EQ(ForegroundMarking(orientation, confidence, points, 16, 196), 255);
  struct Case {
    int x, y;
    bool foreground;
  };
  // Squared distances against 256: (55, 40) gives 225 and (51, 51) gives 242, inside; (56, 40)
  // gives 256 and (52, 52) gives 288, outside.
  for (const Case& c : {Case{40, 40, true}, Case{55, 40, true}, Case{56, 40, false}, Case{40, 24, false},
                        Case{51, 51, true}, Case{52, 52, false}, Case{0, 0, false}})
    EXPECT_EQ(orientation.at(c.x, c.y) & 0x80, c.foreground ? 0 : 0x80) << c.x << ", " << c.y;

  Image alone = Flat(80, 80, 127);
  EXPECT_EQ(ForegroundMarking(alone, confidence, {}, 16, 196), 255) << "no foreground at all";
  for (int y = 0; y < 80; ++y)
    for (int x = 0; x < 80; ++x) ASSERT_EQ(alone.at(x, y), 0xFF);
}

TEST(ForegroundMarking, BorderPixelsNeedAlmostTheWholeClippedWindow) {
  // Everything confident: a pixel on the left edge sees 17 columns, so it needs all 33 rows
  // (17 x 32 = 544 is not enough); corners never make it.
  const Image confidence = Flat(100, 100, 10);
  Image orientation = Flat(100, 100, 30);
  EXPECT_EQ(ForegroundMarking(orientation, confidence, {}, 16, 196), 10);
  struct Case {
    int x, y;
    bool foreground;
  };
  // At x = 1 the window has 18 columns: y = 14 gives 31 rows and 558 pixels, y = 13 gives 30 rows
  // and 540. At (50, 0) it has 33 x 17 = 561.
  for (const Case& c :
       {Case{0, 16, true}, Case{0, 15, false}, Case{0, 83, true}, Case{0, 84, false}, Case{0, 0, false},
        Case{99, 99, false}, Case{1, 14, true}, Case{1, 13, false}, Case{50, 0, true}, Case{50, 50, true}})
    EXPECT_EQ(orientation.at(c.x, c.y), c.foreground ? 30 : 30 | 0x80) << c.x << ", " << c.y;
}

}  // namespace
}  // namespace engine

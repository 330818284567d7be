#include <gtest/gtest.h>

#include "engine/extract/skeleton_repair.h"
#include "skeleton_fixture.h"

namespace engine {
namespace {

using testing::AllForeground;
using testing::Blank;
using testing::Line;
using testing::ToPicture;

TEST(GapJoining, FacingEndsAreJoinedOnlyWhenBothRidgesAreLongEnough) {
  struct Case {
    const char* name;
    int leftLength;   // pixels of the ridge left of the gap
    int rightLength;  // pixels of the ridge right of the gap
    int gap;          // distance between the two ends
    int rightOffset;  // rows the right ridge is moved down
    bool joined;
  };
  const Case cases[] = {
      {"12 pixels apart, facing", 20, 20, 12, 0, true},
      {"15 pixels apart, facing", 20, 20, 15, 0, true},
      {"16 pixels apart is beyond the search", 20, 20, 16, 0, false},
      // A trace records every ridge pixel but the last one, whose crossing number drops to 0.
      {"left ridge of 3 pixels", 3, 20, 12, 0, false},
      {"left ridge of 4 pixels", 4, 20, 12, 0, false},
      {"right ridge of 4 pixels", 20, 4, 12, 0, false},
      {"ridges of 5 pixels", 5, 5, 6, 0, true},
      {"ends side by side, not facing", 20, 20, 12, 6, false},
  };
  for (const Case& c : cases) {
    Image skeleton = Blank(80, 40);
    const int leftEnd = 30;
    Line(skeleton, leftEnd - c.leftLength + 1, 20, leftEnd, 20);
    const int rightStart = leftEnd + c.gap;
    Line(skeleton, rightStart, 20 + c.rightOffset, rightStart + c.rightLength - 1, 20 + c.rightOffset);
    Image orientation = AllForeground(80, 40);
    const auto before = ToPicture(skeleton.view());
    JoinRidgeGaps(skeleton.view(), orientation.view(), 15);
    bool filled = true;
    for (int x = leftEnd; x < rightStart; ++x) filled &= skeleton.at(x, 20) == 0;
    EXPECT_EQ(filled, c.joined) << c.name;
    if (!c.joined) {
      EXPECT_EQ(ToPicture(skeleton.view()), before) << c.name;
    }
  }
}

TEST(GapJoining, StartsOnlyFromForegroundEnds) {
  Image skeleton = Blank(80, 40);
  Line(skeleton, 11, 20, 30, 20);
  Line(skeleton, 42, 20, 61, 20);
  Image orientation = AllForeground(80, 40);
  orientation.at(30, 20) = 0x80 | 0;
  orientation.at(42, 20) = 0x80 | 0;
  const auto before = ToPicture(skeleton.view());
  JoinRidgeGaps(skeleton.view(), orientation.view(), 15);
  EXPECT_EQ(ToPicture(skeleton.view()), before);
}

// A ridge that splits around a small eye and joins again.
Image Eye(int eyeLength) {
  Image skeleton = Blank(40 + eyeLength, 21);
  const int b1 = 15;
  const int b2 = b1 + eyeLength + 3;
  Line(skeleton, 3, 10, b1, 10);
  Line(skeleton, b1 + 1, 9, b1 + 1, 9);
  Line(skeleton, b1 + 2, 8, b2 - 2, 8);
  Line(skeleton, b2 - 1, 9, b2 - 1, 9);
  Line(skeleton, b1 + 1, 11, b1 + 1, 11);
  Line(skeleton, b1 + 2, 12, b2 - 2, 12);
  Line(skeleton, b2 - 1, 11, b2 - 1, 11);
  Line(skeleton, b2, 10, skeleton.width() - 4, 10);
  return skeleton;
}

TEST(BifurcationCleanUp, SmallHoleIsOpened) {
  struct Case {
    int eyeLength;
    bool opened;
  };
  // Each side of the eye is eyeLength + 4 pixels from fork to fork, the forks included.
  for (const Case c : {Case{5, true}, Case{15, true}, Case{16, false}, Case{20, false}}) {
    Image skeleton = Eye(c.eyeLength);
    Image orientation = AllForeground(skeleton.width(), skeleton.height());
    const auto before = ToPicture(skeleton.view());
    CleanBifurcations(skeleton.view(), orientation.view(), 10, 15);
    const int upperRidge = [&] {
      int n = 0;
      for (int x = 0; x < skeleton.width(); ++x) n += skeleton.at(x, 8) == 0 ? 1 : 0;
      return n;
    }();
    if (c.opened) {
      EXPECT_EQ(upperRidge, 0) << c.eyeLength;
      for (int x = 3; x < skeleton.width() - 3; ++x)
        if (before[12][x] == '#') {
          EXPECT_EQ(skeleton.at(x, 12), 0) << c.eyeLength;
        }
    } else {
      EXPECT_EQ(ToPicture(skeleton.view()), before) << c.eyeLength;
    }
  }
}

// Two long horizontal ridges joined by a steep diagonal bridge of `rows` + 1 pixels.
Image Bridge(int rows) {
  Image skeleton = Blank(100, rows + 20);
  Line(skeleton, 3, 8, 96, 8);
  Line(skeleton, 3, 8 + rows, 96, 8 + rows);
  Line(skeleton, 50, 9, 50 - rows / 2, 7 + rows);
  return skeleton;
}

TEST(BifurcationCleanUp, ShortBridgeBetweenYJunctionsIsRemoved) {
  struct Case {
    int rows;
    bool removed;
  };
  // The bridge branch holds rows + 1 pixels, both forks included.
  for (const Case c : {Case{13, true}, Case{14, false}, Case{10, true}}) {
    Image skeleton = Bridge(c.rows);
    Image orientation = AllForeground(skeleton.width(), skeleton.height());
    const auto before = ToPicture(skeleton.view());
    CleanBifurcations(skeleton.view(), orientation.view(), 10, 15);
    int bridgePixels = 0;
    for (int y = 10; y < 7 + c.rows; ++y)
      for (int x = 0; x < skeleton.width(); ++x) bridgePixels += skeleton.at(x, y) == 0 ? 1 : 0;
    if (c.removed) {
      EXPECT_EQ(bridgePixels, 0) << c.rows;
      for (int x = 3; x <= 96; ++x) {
        EXPECT_EQ(skeleton.at(x, 8), 0) << c.rows << " upper ridge broken at " << x;
        EXPECT_EQ(skeleton.at(x, 8 + c.rows), 0) << c.rows << " lower ridge broken at " << x;
      }
    } else {
      EXPECT_EQ(ToPicture(skeleton.view()), before) << c.rows;
    }
  }
}

// Two narrow forks opening to the left, their tips at (40, 20) and (40, 20 + rows) joined by a
// vertical link of rows + 1 pixels.
Image LinkedForks(int rows) {
  Image skeleton = Blank(60, 40 + rows);
  const int j = 20 + rows;
  Line(skeleton, 40, 19, 40, 19);
  Line(skeleton, 39, 18, 10, 10);  // upper arm of the upper fork
  Line(skeleton, 39, 20, 10, 20);  // lower arm of the upper fork
  Line(skeleton, 40, 21, 40, j - 1);
  Line(skeleton, 39, j, 10, j);  // upper arm of the lower fork
  Line(skeleton, 40, j + 1, 40, j + 1);
  Line(skeleton, 39, j + 2, 10, j + 10);
  Line(skeleton, 40, 20, 40, 20);
  Line(skeleton, 40, j, 40, j);
  return skeleton;
}

TEST(BifurcationCleanUp, ShortLinkBetweenNarrowForksIsCut) {
  struct Case {
    int rows;
    bool cut;
  };
  // The link holds rows + 1 pixels with both fork tips.
  for (const Case c : {Case{2, true}, Case{4, true}, Case{5, false}}) {
    Image skeleton = LinkedForks(c.rows);
    Image orientation = AllForeground(skeleton.width(), skeleton.height());
    ASSERT_EQ(CrossingNumberAt(skeleton.view(), 40, 20), 3) << c.rows;
    const auto before = ToPicture(skeleton.view());
    CleanBifurcations(skeleton.view(), orientation.view(), 10, 15);
    auto expected = before;
    if (c.cut)
      for (int y = 21; y < 20 + c.rows; ++y) expected[y][40] = '.';
    EXPECT_EQ(ToPicture(skeleton.view()), expected) << c.rows;
  }
}

int Junctions(ImageView skeleton) {
  int n = 0;
  for (int y = 1; y < skeleton.height - 1; ++y)
    for (int x = 1; x < skeleton.width - 1; ++x)
      n += skeleton.rows[y][x] == 0 && CrossingNumberAt(skeleton, x, y) >= 3 ? 1 : 0;
  return n;
}

TEST(BifurcationCleanUp, SmallTriangleBecomesOneJunction) {
  // Three ridges meeting in a small triangle: one from above, one from each side below.
  Image skeleton = Blank(70, 60);
  Line(skeleton, 3, 40, 66, 40);
  Line(skeleton, 34, 3, 34, 32);
  Line(skeleton, 31, 39, 33, 33);
  Line(skeleton, 37, 39, 35, 33);
  Image orientation = AllForeground(70, 60);
  ASSERT_GE(Junctions(skeleton.view()), 2);
  CleanBifurcations(skeleton.view(), orientation.view(), 10, 15);
  EXPECT_EQ(Junctions(skeleton.view()), 1);
  EXPECT_EQ(skeleton.at(34, 40), 255);  // the triangle's base is gone
  for (int x = 3; x <= 30; ++x) EXPECT_EQ(skeleton.at(x, 40), 0) << x;
  for (int x = 38; x <= 66; ++x) EXPECT_EQ(skeleton.at(x, 40), 0) << x;
  for (int y = 3; y <= 31; ++y) EXPECT_EQ(skeleton.at(34, y), 0) << y;
}

TEST(BifurcationCleanUp, ShapeClasses) {
  struct Case {
    int a0, a1, a2;
    int shape;
  };
  const Case cases[] = {
      {0, 180, 90, 1},                       // T
      {0, 180, 60, 2},                       // Y leaning
      {0, 150, 270, 2},                      // largest difference 150, others 120 and 90
      {0, 170, 85, 1},   {0, 120, 240, -1},  // largest difference only 120
      {0, 170, 30, -1},                      // third branch too close to the first
      {0, 140, 250, -1},                     // largest difference 140 is not above 140
  };
  for (const Case& c : cases) {
    BranchTrace trace;
    trace.branches[0].angle = c.a0;
    trace.branches[1].angle = c.a1;
    trace.branches[2].angle = c.a2;
    trace.d01 = AngleDifference(c.a0, c.a1);
    trace.d12 = AngleDifference(c.a1, c.a2);
    trace.d02 = AngleDifference(c.a0, c.a2);
    EXPECT_EQ(ShapeClass(trace), c.shape) << c.a0 << " " << c.a1 << " " << c.a2;
  }
}

TEST(BifurcationCleanUp, PlainForkIsLeftAlone) {
  Image skeleton = Blank(80, 60);
  Line(skeleton, 3, 30, 40, 30);
  Line(skeleton, 41, 29, 70, 5);
  Line(skeleton, 41, 31, 70, 55);
  Image orientation = AllForeground(80, 60);
  const auto before = ToPicture(skeleton.view());
  CleanBifurcations(skeleton.view(), orientation.view(), 10, 15);
  EXPECT_EQ(ToPicture(skeleton.view()), before);
}

}  // namespace
}  // namespace engine

/*
 * Tests the step from a thinned ridge skeleton to a list of minutiae, from single pixels up to the
 * filtered list. Skeletons for the direction and detection tests are drawn with Line, and
 * candidates for the filter tests are written out by hand, so the expected values follow from
 * geometry. DetectMinutiae fills an ExtractionResult, FilterMinutiae marks rejected entries with a
 * negative angle, and CompactCandidates removes such entries. Keeping entries in place until
 * compaction is what lets the filter tests look at a candidate by its index.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "engine/extract/minutiae.h"
#include "engine/extract/skeleton_walk.h"
#include "skeleton_fixture.h"

namespace engine {
namespace {

using testing::AllForeground;
using testing::Blank;
using testing::Line;
using testing::ToPicture;

TEST(CrossingFlags, EveryNeighbourhoodGivesTheTabledCrossingNumber) {
  // All 256 neighbourhoods of a ridge pixel, one per column of a three-row strip (columns four
  // apart), each flagged only when its tabled crossing number is asked for; a background mark
  // or a valley centre is never flagged.
  constexpr int kWidth = 256 * 4 + 2;
  // Bit 0 is the pixel above, and the bits go round clockwise; CrossingNumber must be indexed in
  // the same order. Code 5, bits 0 and 2, sets the pixels above and to the right.
  const int dx[8] = {0, 1, 1, 1, 0, -1, -1, -1}, dy[8] = {-1, -1, 0, 1, 1, 1, 0, -1};
  std::vector<std::uint8_t> rows[3];
  for (auto& row : rows) row.assign(kWidth, 255);
  std::vector<std::uint8_t> foreground(kWidth, 0), background(kWidth, kBackgroundBit);
  for (int code = 0; code < 256; ++code) {
    // Code 0 uses columns 1 to 3 and code 1 columns 5 to 7, so an empty column parts neighbouring
    // patterns. Code 255 ends at column 1023, inside the width of 1026.
    const int x = 2 + 4 * code;
    rows[1][x] = 0;
    for (int bit = 0; bit < 8; ++bit)
      if ((code >> bit) & 1) rows[1 + dy[bit]][x + dx[bit]] = 0;
  }
  // Not cleared between calls, so the zeros expected below also show that CrossingFlags overwrites
  // earlier results.
  std::vector<std::uint8_t> flags(kWidth, 0);
  for (int asked = 1; asked <= 4; ++asked) {
    CrossingFlags(rows[0].data(), rows[1].data(), rows[2].data(), foreground.data(), kWidth, asked, asked,
                  flags.data());
    for (int code = 0; code < 256; ++code) {
      const int expected = CrossingNumber[code] == asked ? asked : 0;
      ASSERT_EQ(flags[2 + 4 * code], expected) << "code " << code << " asked " << asked;
    }
    CrossingFlags(rows[0].data(), rows[1].data(), rows[2].data(), background.data(), kWidth, asked, asked,
                  flags.data());
    for (int code = 0; code < 256; ++code) ASSERT_EQ(flags[2 + 4 * code], 0) << "background, code " << code;
  }
  // A valley pixel between ridge neighbours.
  CrossingFlags(rows[0].data(), rows[1].data(), rows[2].data(), foreground.data(), kWidth, 1, 3, flags.data());
  // The first and last columns lack a neighbour on one side and are left out.
  for (int x = 1; x < kWidth - 1; ++x) {
    if (rows[1][x] != 0) {
      ASSERT_EQ(flags[x], 0) << "valley at " << x;
    }
  }
}

// Angles are degrees counted counterclockwise as seen, while y grows downwards: a ridge running
// down to y = 55 has its ending pointing up, at 90.
TEST(MinutiaDirection, EndingPointsAwayFromItsRidge) {
  struct Case {
    const char* name;
    int x1, y1;  // the far end of the ridge
    int expected;
  };
  // The ending is at (30, 30) in every case.
  const Case cases[] = {
      {"ridge to the left, ending points right", 5, 30, 0},   {"ridge to the right, ending points left", 55, 30, 180},
      {"ridge below, ending points up", 30, 55, 90},          {"ridge above, ending points down", 30, 5, 270},
      {"ridge down-left, ending points up-right", 5, 55, 45},
  };
  for (const Case& c : cases) {
    Image skeleton = Blank(60, 60);
    Line(skeleton, c.x1, c.y1, 30, 30);
    // The picture taken before the call is there to show that tracing leaves the skeleton as it
    // was.
    const auto before = ToPicture(skeleton.view());
    EXPECT_EQ(EndingDirection(skeleton.view(), 30, 30), c.expected) << c.name;
    EXPECT_EQ(ToPicture(skeleton.view()), before) << c.name;
  }
}

TEST(MinutiaDirection, EndingNeedsFifteenPixelsOfRidgeBeforeABranchPoint) {
  struct Case {
    int length;  // ridge pixels from the ending up to the junction, the junction excluded
    bool kept;
  };
  for (const Case c : {Case{14, false}, Case{15, true}, Case{25, true}}) {
    Image skeleton = Blank(80, 60);
    // With length 15 the ridge covers x = 10 to 24 and the junction is at 25.
    const int junction = 10 + c.length;
    Line(skeleton, 10, 30, junction, 30);       // the ending at x = 10
    Line(skeleton, junction, 5, junction, 55);  // the crossing ridge
    const int angle = EndingDirection(skeleton.view(), 10, 30);
    if (c.kept)
      EXPECT_EQ(angle, 180) << c.length;
    else
      EXPECT_EQ(angle, kRejectShortTrace) << c.length;
  }
}

// A fork: stem from the left into (40, 30), branches to the upper and lower right.
Image Fork(int branchLength) {
  // The junction is at (40, 35). The branches start at its diagonal neighbours (41, 34) and (41,
  // 36), which do not touch each other, so with the stem they give crossing number 3. A
  // branchLength above 33 would leave the 70 rows.
  Image skeleton = Blank(90, 70);
  Line(skeleton, 5, 35, 40, 35);
  Line(skeleton, 41, 34, 41 + branchLength, 34 - branchLength);
  Line(skeleton, 41, 36, 41 + branchLength, 36 + branchLength);
  return skeleton;
}

TEST(MinutiaDirection, BifurcationBisectsItsClosestBranches) {
  Image skeleton = Fork(25);
  const auto before = ToPicture(skeleton.view());
  ASSERT_EQ(CrossingNumberAt(skeleton.view(), 40, 35), 3);
  const int angle = BifurcationDirection(skeleton.view(), 40, 35);
  // The branches run at 45 and -45 degrees, 90 apart, and lie 135 from the stem. Their bisector is
  // 0 and the direction expected is the opposite one, along the stem.
  EXPECT_NEAR(angle, 180, 3);  // the two right branches enclose the smallest angle
  EXPECT_EQ(ToPicture(skeleton.view()), before);
}

TEST(MinutiaDirection, BifurcationWithAShortBranchIsRejected) {
  Image skeleton = Fork(6);
  EXPECT_EQ(BifurcationDirection(skeleton.view(), 40, 35), kRejectShortBranch);
}

TEST(MinutiaDetection, RecordsAtMostOneThousandCandidatesInRasterOrder) {
  // Two-pixel segments every 4 pixels: each holds two endings (crossing number 1).
  Image skeleton = Blank(400, 400);
  for (int y = 10; y < 390; y += 4)
    for (int x = 10; x < 390; x += 4) Line(skeleton, x, y, x + 1, y);
  Image orientation = AllForeground(400, 400);
  ExtractionResult result;
  DetectMinutiae(skeleton.view(), orientation.view(), result);
  ASSERT_EQ(result.count, kMaxMinutiae);
  // 95 segments (190 endings) a row: the 1000th ending is the 50th of the sixth row.
  EXPECT_EQ(result.x[999], 10 + 24 * 4 + 1);
  // Five rows give 950 endings, so index 999 is the right end of the 25th segment: x = 107, y =
  // 30.
  EXPECT_EQ(result.y[999], 10 + 5 * 4);
  EXPECT_EQ(result.kind[0], kRidgeEnding);
  // A two-pixel ridge is too short to trace, yet the candidate is kept with the reject code in its
  // angle, so it still counts towards the limit.
  EXPECT_EQ(result.angle[0], kRejectShortTrace);
}

TEST(MinutiaDetection, SkipsBackgroundAndTheMargin) {
  Image skeleton = Blank(80, 60);
  Line(skeleton, 10, 30, 60, 30);  // endings at x = 10 and 60
  Line(skeleton, 3, 10, 3, 50);    // endings near the margin only... x = 3 is inside 6
  Image orientation = AllForeground(80, 60);
  orientation.at(60, 30) = 0x80;  // background
  ExtractionResult result;
  DetectMinutiae(skeleton.view(), orientation.view(), result);
  // The ending at x = 60 falls to the background mark and those at x = 3 to the margin.
  ASSERT_EQ(result.count, 1);
  EXPECT_EQ(result.x[0], 10);
  EXPECT_EQ(result.angle[0], 180);
}

TEST(OrientationSpreadTest, MeasuresHowMuchTheNeighbourhoodTurns) {
  Image uniform = AllForeground(40, 40);
  EXPECT_EQ(OrientationSpread(uniform.view(), 20, 20), 0);
  Image undefinedCentre = AllForeground(40, 40);
  undefinedCentre.at(20, 20) = kOrientationUndefined;
  EXPECT_EQ(OrientationSpread(undefinedCentre.view(), 20, 20), 0);
  // Half of the window square to the centre (60 units away), background bits ignored.
  Image half = AllForeground(40, 40);
  // The window around (20, 20) spans columns 10 to 30, so columns 21 to 30 differ by 60; 10 / 21
  // of the full scale 255 gives 121.
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) half.at(x, y) = static_cast<std::uint8_t>((x > 20 ? 60 : 0) | (y > 30 ? 0x80 : 0));
  // 21 x 21 window: 10 columns of 21 at difference 60.
  EXPECT_EQ(OrientationSpread(half.view(), 20, 20), 10 * 21 * 60 * 255 / (21 * 21 * 60));
  // Undefined neighbours left out, differences past 60 folded, windows clipped at the edges:
  // a centre of 10 among undefined pixels and pixels of 100 (90 apart, folded to 30).
  Image mixed = AllForeground(40, 40);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) mixed.at(x, y) = static_cast<std::uint8_t>((x + y) % 3 == 0 ? 127 : 100);
  struct Case {
    int x, y;
  };
  for (const Case c : {Case{20, 20}, Case{0, 0}, Case{39, 5}, Case{3, 38}}) {
    // The value 10 marks the centre alone, so the sum below can tell it by value. It is put back
    // after the check, or the next window could contain two such pixels.
    mixed.at(c.x, c.y) = 10;
    long long sum = 0, n = 0;
    for (int y = std::max(0, c.y - 10); y <= std::min(39, c.y + 10); ++y)
      for (int x = std::max(0, c.x - 10); x <= std::min(39, c.x + 10); ++x) {
        const int o = mixed.at(x, y);
        if (o == 127) continue;
        sum += o == 10 ? 0 : 30;
        ++n;
      }
    // At (20, 20) 147 of 441 pixels are undefined, leaving n = 294 and sum = 293 x 30 = 8790; 8790
    // x 255 / 17640 is 127.
    EXPECT_EQ(OrientationSpread(mixed.view(), c.x, c.y), static_cast<int>(sum * 255 / (n * 60))) << c.x << ", " << c.y;
    mixed.at(c.x, c.y) = static_cast<std::uint8_t>((c.x + c.y) % 3 == 0 ? 127 : 100);
  }
}

struct Candidate {
  int x, y, angle, kind;
};

// Relies on a new ExtractionResult starting with count 0. The list must fit the result's arrays,
// as nothing here checks its length.
ExtractionResult Candidates(std::initializer_list<Candidate> list) {
  ExtractionResult result;
  for (const Candidate& c : list) {
    const int i = result.count++;
    result.x[i] = static_cast<std::int16_t>(c.x);
    result.y[i] = static_cast<std::int16_t>(c.y);
    result.angle[i] = static_cast<std::int16_t>(c.angle);
    result.kind[i] = static_cast<std::uint8_t>(c.kind);
  }
  return result;
}

// With the patch test off, the callers pass null for the input picture. The crowding and border
// rules are not switched off, so test positions must take them into account.
MinutiaeFilterSettings Only(bool facing) {
  MinutiaeFilterSettings settings;
  settings.facingPairs = facing;
  settings.patchTest = false;
  return settings;
}

TEST(MinutiaeFilter, CrowdedCandidateIsRejected) {
  // Offsets at integer distance 14, 15 and 10 (integer square root of dx^2 + dy^2).
  const std::vector<std::pair<int, int>> at14 = {{14, 0}, {-14, 0}, {0, 14}, {0, -14}, {10, 10}, {-10, -10}, {10, -10}};
  // In the ring above, (10, 10) has the root of 200, 14.14, cut to 14; here (9, 12) gives exactly
  // 15.
  const std::vector<std::pair<int, int>> at15 = {{15, 0}, {-15, 0}, {0, 15}, {0, -15}, {9, 12}, {-9, -12}, {12, -9}};
  const std::vector<std::pair<int, int>> at10 = {{10, 0}, {-10, 0}, {0, 10}, {0, -10}, {6, 8}, {-6, -8}, {8, -6}};
  struct Case {
    const char* name;
    const std::vector<std::pair<int, int>>* ring;
    int neighbours;
    bool rejected;
  };
  const Case cases[] = {
      {"six at 14", &at14, 6, true},
      {"five at 14", &at14, 5, false},
      {"six at 15", &at15, 6, false},
      {"seven at 10", &at10, 7, true},
  };
  for (const Case& c : cases) {
    ExtractionResult result = Candidates({{100, 100, 10, kRidgeEnding}});
    for (int k = 0; k < c.neighbours; ++k) {
      const int i = result.count++;
      result.x[i] = static_cast<std::int16_t>(100 + (*c.ring)[k].first);
      result.y[i] = static_cast<std::int16_t>(100 + (*c.ring)[k].second);
      result.angle[i] = static_cast<std::int16_t>(40 * k);
    }
    // (100, 100) is far from the border of this picture, so the border rule cannot be what rejects
    // it.
    Image orientation = AllForeground(200, 200);
    FilterMinutiae(nullptr, orientation.view(), result, Only(false));
    EXPECT_EQ(result.angle[0] < 0, c.rejected) << c.name;
  }
}

TEST(MinutiaeFilter, FacingPairs) {
  struct Case {
    const char* name;
    int distance;
    int kind;
    int angleA, angleB;
    bool rejected;
  };
  // Opposite means 180 apart, with 27 degrees of slack: 217 - 10 = 207 is within it and 218 - 10 =
  // 208 is not. Bifurcations pair up to distance 5; endings have a shorter reach that includes 2
  // and excludes 5.
  const Case cases[] = {
      {"endings 2 apart, opposite", 2, kRidgeEnding, 0, 180, true},
      {"endings 2 apart, 27 off opposite", 2, kRidgeEnding, 10, 217, true},
      {"endings 2 apart, 28 off opposite", 2, kRidgeEnding, 10, 218, false},
      {"endings 5 apart, opposite", 5, kRidgeEnding, 90, 270, false},
      {"bifurcations 5 apart, opposite", 5, kBifurcation, 90, 270, true},
      {"bifurcations 6 apart, opposite", 6, kBifurcation, 90, 270, false},
      {"endings 2 apart, same direction", 2, kRidgeEnding, 45, 45, false},
  };
  for (const Case& c : cases) {
    ExtractionResult result = Candidates({{100, 100, c.angleA, c.kind}, {100 + c.distance, 100, c.angleB, c.kind}});
    Image orientation = AllForeground(200, 200);
    FilterMinutiae(nullptr, orientation.view(), result, Only(true));
    EXPECT_EQ(result.angle[0] < 0, c.rejected) << c.name;
    EXPECT_EQ(result.angle[1] < 0, c.rejected) << c.name;
  }
}

TEST(MinutiaeFilter, FacingPairsAreSkippedWhenTheFilterIsOff) {
  // The same pair as the first case of the table above, which must survive with facingPairs off.
  ExtractionResult result = Candidates({{100, 100, 0, kRidgeEnding}, {102, 100, 180, kRidgeEnding}});
  Image orientation = AllForeground(200, 200);
  FilterMinutiae(nullptr, orientation.view(), result, Only(false));
  EXPECT_GE(result.angle[0], 0);
  EXPECT_GE(result.angle[1], 0);
}

TEST(MinutiaeFilter, BorderAndBackground) {
  struct Case {
    const char* name;
    int x, y, kind;
    int backgroundX, backgroundY;  // one background pixel, or -1
    bool rejected;
  };
  // In a picture 100 wide, x = 93 reaches 98, the last column allowed, and 94 reaches 99. Offset
  // (3, 4) is distance 5. Endings are rejected with background 5 away and bifurcations with
  // background 3 away, while 6 and 4 are far enough.
  const Case cases[] = {
      {"well inside", 50, 50, kRidgeEnding, -1, -1, false},
      {"x below 5", 4, 50, kRidgeEnding, -1, -1, true},
      {"x + 5 beyond width - 2", 94, 50, kRidgeEnding, -1, -1, true},
      {"x + 5 at width - 2", 93, 50, kRidgeEnding, -1, -1, false},
      {"ending with background 5 away", 50, 50, kRidgeEnding, 53, 54, true},
      {"ending with background 6 away", 50, 50, kRidgeEnding, 56, 50, false},
      {"bifurcation with background 4 away", 50, 50, kBifurcation, 54, 50, false},
      {"bifurcation with background 3 away", 50, 50, kBifurcation, 50, 47, true},
  };
  for (const Case& c : cases) {
    ExtractionResult result = Candidates({{c.x, c.y, 30, c.kind}});
    Image orientation = AllForeground(100, 100);
    if (c.backgroundX >= 0) orientation.at(c.backgroundX, c.backgroundY) = 0x80;
    FilterMinutiae(nullptr, orientation.view(), result, Only(false));
    EXPECT_EQ(result.angle[0] < 0, c.rejected) << c.name;
  }
}

TEST(MinutiaeFilter, PatchTestWantsRidgeContrastAcrossTheDirection) {
  const auto stripes = [](double period, int amplitude) {
    Image image;
    image.Allocate(120, 120);
    // Brightness varies with y alone, so the ridges are horizontal. An amplitude of 100 stays
    // within a byte; above 127 the cast would wrap at the crests.
    for (int y = 0; y < 120; ++y)
      for (int x = 0; x < 120; ++x)
        image.at(x, y) = static_cast<std::uint8_t>(128 + std::lround(amplitude * std::cos(2 * M_PI * y / period)));
    return image;
  };
  // Horizontal ridges: a minutia pointing along them (0 degrees) sees contrast across.
  EXPECT_TRUE(PassesPatchTest(stripes(9, 100).view(), 60, 60, 0));
  EXPECT_FALSE(PassesPatchTest(stripes(9, 2).view(), 60, 60, 0));
  Image flat = stripes(9, 0);
  EXPECT_FALSE(PassesPatchTest(flat.view(), 60, 60, 0));
  // Only below a mean confidence of 96 does the filter run it.
  for (const int confidence : {95, 96}) {
    ExtractionResult result = Candidates({{60, 60, 0, kRidgeEnding}});
    Image orientation = AllForeground(120, 120);
    MinutiaeFilterSettings settings;
    settings.meanConfidence = confidence;
    const ImageView input = flat.view();
    FilterMinutiae(&input, orientation.view(), result, settings);
    // flat fails the patch test, so a rejection tells whether the test was run: at 95 it is, at 96
    // it is not.
    EXPECT_EQ(result.angle[0] < 0, confidence < 96) << confidence;
  }
}

TEST(MinutiaeFilter, CompactionKeepsOrder) {
  // Angle 0 is a valid direction and stays, while -15 and -1 are dropped. The survivors 1, 3 and 5
  // close up to slots 0, 1 and 2.
  ExtractionResult result = Candidates({{1, 1, 10, 0}, {2, 2, -15, 1}, {3, 3, 20, 1}, {4, 4, -1, 0}, {5, 5, 0, 0}});
  CompactCandidates(result);
  ASSERT_EQ(result.count, 3);
  EXPECT_EQ(result.x[0], 1);
  EXPECT_EQ(result.x[1], 3);
  EXPECT_EQ(result.kind[1], 1);
  EXPECT_EQ(result.x[2], 5);
}

}  // namespace
}  // namespace engine

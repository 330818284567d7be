#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/features/feature_set.h"
#include "engine/extract/singular_points.h"
#include "extract_test_support.h"

namespace engine {
namespace {

using testing::Flat;
using testing::MakeImage;
using testing::UnitDistance;

// Orientation (units) at (x, y) of a field turning `halfTurns` half turns around (cx, cy),
// clockwise on the image like the units themselves.
int FieldUnits(double x, double y, double cx, double cy, int halfTurns, double offsetUnits = 0) {
  const double phi = std::atan2(y - cy, x - cx);  // radians, clockwise on the image
  double units = halfTurns * phi / 2 / (1.5 * M_PI / 180) + offsetUnits;
  units = std::fmod(units, 120.0);
  if (units < 0) units += 120;
  const int rounded = static_cast<int>(std::lround(units));
  return rounded == 120 ? 0 : rounded;
}

Image FieldMap(int columns, int rows, double cx, double cy, int halfTurns) {
  return MakeImage(columns, rows, [&](int c, int r) { return FieldUnits(c, r, cx, cy, halfTurns); });
}

TEST(VectorAngle, DirectionsOfVectorsCountedCounterClockwiseWithYUp) {
  struct Case {
    int vx, vy;  // image vector from (x2, y2) to (x1, y1), y down
    int degrees;
  };
  const Case cases[] = {
      {10, 0, 0},      {0, -10, 90},   {-10, 0, 180},  {0, 10, 270}, {10, -10, 45},
      {-10, -10, 135}, {-10, 10, 225}, {10, 10, 315},  {0, 0, 270},  {10, -1, 6},
      {1, -10, 84},    {100, -60, 31}, {-300, 0, 180}, {49, 0, 0},   {50, -50, 45},
  };
  for (const Case& c : cases)
    EXPECT_EQ(VectorAngle(100 + c.vx, 100 + c.vy, 100, 100), c.degrees) << c.vx << ", " << c.vy;
}

TEST(VectorAngle, WithinADegreeOfTheTrueAngle) {
  for (int vy = -60; vy <= 60; ++vy)
    for (int vx = -60; vx <= 60; ++vx) {
      if (vx == 0 && vy == 0) continue;
      const double exact = std::atan2(-vy, vx) * 180 / M_PI;
      double diff = std::fmod(std::abs(VectorAngle(vx, vy, 0, 0) - exact), 360.0);
      if (diff > 180) diff = 360 - diff;
      // Halving long vectors costs precision; within the table the angle is rounded.
      ASSERT_LE(diff, (std::abs(vx) > 49 || std::abs(vy) > 49) ? 2.5 : 0.5 + 1e-9) << vx << ", " << vy;
    }
}

TEST(PoincareIndex, Rings) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> ring;
    int index;
  };
  const Case cases[] = {
      {"uniform", {30, 30, 30, 30, 30, 30, 30, 30}, 0},
      {"core turning by 15 units a step", {0, 15, 30, 45, 60, 75, 90, 105}, 1},
      {"delta", {105, 90, 75, 60, 45, 30, 15, 0}, -1},
      {"one entry 59 units after the one before", {0, 15, 30, 89, 60, 75, 90, 105}, 1},
      {"one entry exactly 60 units after the one before is ambiguous", {0, 15, 30, 90, 60, 75, 90, 105}, 0},
      {"twelve entries, a whorl", {0, 20, 40, 60, 80, 100, 0, 20, 40, 60, 80, 100}, 2},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PoincareIndex(c.ring.data(), static_cast<int>(c.ring.size())), c.index) << c.name;
}

TEST(PoincareIndex, FieldsAroundTheRingsOfDetection) {
  // Inner ring of 8 and outer ring of 12 blocks around a point between four blocks.
  const int inner[8][2] = {{-1, -1}, {-1, 0}, {-1, 1}, {0, 1}, {1, 1}, {1, 0}, {1, -1}, {0, -1}};
  const int outer[12][2] = {{-2, -1}, {-2, 0}, {-2, 1}, {-1, 2}, {0, 2},  {1, 2},
                            {2, 1},   {2, 0},  {2, -1}, {1, -2}, {0, -2}, {-1, -2}};
  for (int halfTurns : {1, -1}) {
    std::vector<std::uint8_t> a, b;
    for (const auto& o : inner) a.push_back(static_cast<std::uint8_t>(FieldUnits(o[1], o[0], 0.3, 0.2, halfTurns)));
    for (const auto& o : outer) b.push_back(static_cast<std::uint8_t>(FieldUnits(o[1], o[0], 0.3, 0.2, halfTurns)));
    EXPECT_EQ(PoincareIndex(a.data(), 8), halfTurns);
    EXPECT_EQ(PoincareIndex(b.data(), 12), halfTurns);
  }
}

TEST(DetectSingularPoints, UniformMapHasNone) {
  EXPECT_TRUE(DetectSingularPoints(Flat(10, 10, 40), 10, 10).empty());
}

TEST(DetectSingularPoints, CoreAndDeltaFields) {
  for (int halfTurns : {1, -1}) {
    const Image map = FieldMap(11, 10, 5.4, 4.6, halfTurns);
    const auto points = DetectSingularPoints(map, 11, 10);
    ASSERT_FALSE(points.empty()) << halfTurns;
    for (const BlockPoint& p : points) {
      EXPECT_EQ(p.kind, halfTurns);
      EXPECT_LE(std::abs(p.column - 5.4), 1.5);
      EXPECT_LE(std::abs(p.row - 4.6), 1.5);
    }
  }
}

TEST(DetectSingularPoints, NeedsFiveFullRowsAndColumns) {
  const Image map = FieldMap(5, 5, 2.4, 2.6, 1);
  EXPECT_EQ(DetectSingularPoints(map, 5, 5).size(), 1u);
  EXPECT_TRUE(DetectSingularPoints(map, 5, 4).empty());
  EXPECT_TRUE(DetectSingularPoints(map, 4, 5).empty());
}

TEST(DetectSingularPoints, BackgroundInARingSkipsTheBlockButTheBlockItselfDoesNot) {
  Image map = FieldMap(5, 5, 2.4, 2.6, 1);
  map.at(2, 2) = 255;
  EXPECT_EQ(DetectSingularPoints(map, 5, 5).size(), 1u);
  for (const auto& ring : {std::pair{0, 1}, std::pair{1, 1}, std::pair{4, 3}}) {
    Image holed = FieldMap(5, 5, 2.4, 2.6, 1);
    holed.at(ring.first, ring.second) = 255;
    EXPECT_TRUE(DetectSingularPoints(holed, 5, 5).empty()) << ring.first << ", " << ring.second;
  }
  Image corner = FieldMap(5, 5, 2.4, 2.6, 1);
  corner.at(0, 0) = 255;  // in neither ring
  EXPECT_EQ(DetectSingularPoints(corner, 5, 5).size(), 1u);
}

TEST(ClusterBlockPoints, NeighboursMergeTwoApartDoNot) {
  struct Case {
    const char* name;
    std::vector<BlockPoint> points;
    std::vector<std::vector<int>> clusters;
  };
  const Case cases[] = {
      {"diagonal neighbours (distance squared 2)", {{5, 5, 1}, {6, 6, 1}}, {{0, 1}}},
      {"two apart (distance squared 4)", {{5, 5, 1}, {7, 5, 1}}, {{0}, {1}}},
      {"knight's move (distance squared 5)", {{5, 5, 1}, {6, 7, 1}}, {{0}, {1}}},
      {"a later point links an earlier one in the next sweep", {{5, 5, 1}, {7, 5, 1}, {6, 6, 1}}, {{0, 2, 1}}},
      {"separate groups", {{2, 2, 1}, {9, 9, -1}, {3, 2, 1}, {9, 8, -1}}, {{0, 2}, {1, 3}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ClusterBlockPoints(c.points), c.clusters) << c.name;
}

// Pixel orientation image of a field around (cx, cy).
Image PixelField(int size, double cx, double cy, int halfTurns) {
  return MakeImage(size, size, [&](int x, int y) { return FieldUnits(x, y, cx, cy, halfTurns); });
}

TEST(RefineSingularPoints, LocatesTheCoreAndPointsIntoTheLoop) {
  const Image orientation = PixelField(160, 83.3, 77.6, 1);
  const std::vector<BlockPoint> blocks = {{5, 4, 1}, {5, 5, 1}};
  const auto points = RefineSingularPoints(blocks, orientation, 16);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_NEAR(points[0].x, 83.3, 1.5);
  EXPECT_NEAR(points[0].y, 77.6, 1.5);
  EXPECT_EQ(points[0].kind, 1);
  // Ridges run along the +x ray; the direction is that of the way in, from the ring towards the point.
  EXPECT_LE(std::abs(points[0].direction - 180), 3);
}

TEST(RefineSingularPoints, MixedKindClustersAreDropped) {
  const Image orientation = PixelField(200, 100.5, 100.5, 1);
  EXPECT_TRUE(RefineSingularPoints(std::vector<BlockPoint>{{6, 6, 1}, {7, 6, -1}}, orientation, 16).empty());
  const auto points = RefineSingularPoints(std::vector<BlockPoint>{{6, 6, 1}, {8, 6, -1}}, orientation, 16);
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].kind, 1);
  EXPECT_EQ(points[1].kind, -1);
}

TEST(RefineSingularPoints, PeakSearchKeepsTheFirstOfEqualVariances) {
  // Uniform field: every variance is 0, so the first pixel of the first block stays, and the
  // second search (which starts from that variance) finds nothing strictly larger.
  const Image orientation = Flat(128, 128, 40);
  const auto points = RefineSingularPoints(std::vector<BlockPoint>{{3, 2, 1}}, orientation, 16);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].x, 48);
  EXPECT_EQ(points[0].y, 32);
}

TEST(RefineSingularPoints, PeakSearchReachesTheLastColumnsAndRows) {
  // One odd pixel in a uniform field has the largest variance; near the right and bottom edges
  // its 5 x 5 window is clipped, so the search finds it past the windows wholly inside.
  struct Case {
    int x, y;
  };
  for (const Case c : {Case{99, 40}, Case{98, 40}, Case{97, 40}, Case{40, 99}, Case{99, 99}}) {
    Image orientation = Flat(100, 100, 40);
    orientation.at(c.x, c.y) = 100;
    const auto points = RefineSingularPoints(std::vector<BlockPoint>{{c.x / 16, c.y / 16, 1}}, orientation, 16);
    ASSERT_EQ(points.size(), 1u) << c.x << ", " << c.y;
    EXPECT_EQ(points[0].x, c.x);
    EXPECT_EQ(points[0].y, c.y);
  }
}

TEST(OrientationVariance, SumsFoldedDifferencesOfDefinedNeighbours) {
  Image orientation = Flat(9, 9, 10);
  EXPECT_EQ(OrientationVariance(orientation, 4, 4), 0);
  orientation.at(5, 5) = 100;  // 90 apart, folded to 30
  orientation.at(3, 3) = 127;  // undefined: not counted
  orientation.at(6, 2) = 70;   // 60
  orientation.at(7, 4) = 0;    // outside the 5 x 5 window
  EXPECT_EQ(OrientationVariance(orientation, 4, 4), 90);
  orientation.at(4, 4) = 127;
  EXPECT_EQ(OrientationVariance(orientation, 4, 4), 0);
}

TEST(SingularPointDirection, FollowsTheRayWhoseRidgesRunAlongIt) {
  // Delta-free loop opening in different directions: turn the field by adding an offset;
  // the rays that agree are where phi / 2 + offset = phi (mod 180), phi = 2 * offset.
  for (int offsetUnits : {0, 15, 30, 45, 60, 90}) {
    const Image orientation =
        MakeImage(121, 121, [&](int x, int y) { return FieldUnits(x, y, 60, 60, 1, offsetUnits); });
    const double phi = 2 * offsetUnits * 1.5;           // degrees, clockwise on the image
    const double expected = std::fmod(540 - phi, 360);  // from that ray back towards the point, y up
    const int direction = SingularPointDirection(orientation, 60, 60);
    double diff = std::fmod(std::abs(direction - expected), 360.0);
    if (diff > 180) diff = 360 - diff;
    EXPECT_LE(diff, 4) << "offset " << offsetUnits << " gave " << direction;
  }
}

}  // namespace
}  // namespace engine

// The matcher's fixed tables and integer geometry against their defining rules.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/match/match_tables.h"

namespace {

using engine::AngleOf;

TEST(MatchTables, TrigonometryFollowsTheScaledRoundingRule) {
  for (int d = 0; d < 360; ++d) {
    const double r = d * M_PI / 180.0;
    // The cast drops the fraction toward zero, so adding 0.5 rounds to nearest only for positive
    // values. At 91 degrees, -17.87 + 0.5 = -17.37 becomes -17, not -18, and at 180 degrees
    // -1023.5 becomes -1023.
    EXPECT_EQ(engine::CosTable[d], static_cast<int>(1024.0 * std::cos(r) + 0.5)) << "cos " << d;
    EXPECT_EQ(engine::SinTable[d], static_cast<int>(1024.0 * std::sin(r) + 0.5)) << "sin " << d;
  }
  struct Case {
    int degrees, cos;
  } cases[] = {{0, 1024}, {90, 0}, {91, -17}, {180, -1023}, {270, 0}};
  for (const auto& c : cases) EXPECT_EQ(engine::CosTable[c.degrees], c.cos) << c.degrees;
}

TEST(MatchTables, AtanTableRoundsToNearestDegree) {
  // Index 1024 is the ratio 1, so the table needs 1025 entries.
  for (int i = 0; i <= 1024; ++i)
    EXPECT_EQ(engine::AtanTable[i], static_cast<int>(std::lround(std::atan(i / 1024.0) * 180.0 / M_PI))) << i;
  EXPECT_EQ(engine::AtanTable[1024], 45);
}

TEST(MatchTables, IntegerSqrtIsExactFloor) {
  for (std::uint32_t v = 0; v < (1u << 22); ++v) {
    const std::uint32_t r = static_cast<std::uint32_t>(engine::IntegerSqrt(v));
    // r is the floor root exactly when v lies in [r², (r+1)²). ASSERT stops at the first miss
    // instead of reporting millions.
    ASSERT_TRUE(static_cast<std::uint64_t>(r) * r <= v && static_cast<std::uint64_t>(r + 1) * (r + 1) > v) << v;
  }
  // The top of the 32-bit range and exact squares: 0xFFFE0001 is 65535² and must give 65535, while
  // one less must give 65534. Here (r + 1)² can reach 2^32, hence the 64-bit products.
  for (std::uint32_t v : {0xFFFFFFFFu, 0xFFFE0001u, 0xFFFE0000u, 1u << 30, (1u << 30) - 1}) {
    const std::uint64_t r = static_cast<std::uint64_t>(engine::IntegerSqrt(v));
    EXPECT_TRUE(r * r <= v && (r + 1) * (r + 1) > v) << v;
  }
}

TEST(MatchTables, AngleOfQuadrantsAndAxes) {
  struct Case {
    int dx, dy, degrees;
  } cases[] = {
      {0, 0, 0},    {1, 0, 0},     {0, 1, 90},   {-1, 0, 180}, {0, -1, 270}, {1, 1, 45},
      {-1, 1, 135}, {-1, -1, 225}, {1, -1, 315}, {10, 1, 6},   {1, 10, 84},  {-100, -1, 181},
  };
  for (const auto& c : cases) EXPECT_EQ(AngleOf(c.dx, c.dy), c.degrees) << c.dx << "," << c.dy;
}

TEST(MatchTables, AngleOfStaysWithinADegreeOfAtan2) {
  for (int dx = -60; dx <= 60; dx += 3)
    for (int dy = -60; dy <= 60; dy += 7) {
      if (dx == 0 && dy == 0) continue;
      const int got = AngleOf(dx, dy);
      ASSERT_GE(got, 0);
      ASSERT_LT(got, 360);
      double want = std::atan2(dy, dx) * 180.0 / M_PI;
      if (want < 0) want += 360;
      double error = std::fabs(got - want);
      // Angles wrap at 360: 0 against 359.6 differs by 0.4, not 359.6.
      error = std::min(error, 360 - error);
      EXPECT_LE(error, 1.0) << dx << "," << dy;
    }
}

}  // namespace

namespace {

// In the first octant (0 <= dy <= dx) AngleOf is the table entry of 1024 dy / dx; the
// division-free ratio it uses must equal plain division for every pair it can meet.
TEST(MatchTables, AngleOfAgreesWithPlainDivisionEverywhere) {
  // Every ratio is tried for ax below 64; beyond that ay moves in steps of 7 to keep the run
  // short.
  for (int ax = 1; ax < 1100; ++ax)
    for (int ay = 0; ay <= ax; ay += (ax < 64 ? 1 : 7)) {
      const int want = engine::AtanTable[(1024 * ay) / ax];
      ASSERT_EQ(engine::AngleOf(ax, ay), want) << ax << "," << ay;
    }
}

}  // namespace

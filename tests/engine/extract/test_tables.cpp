/*
 * Checks the stored smoothing kernel and angle table in four ways: against per-row figures written
 * out here, against a few rows listed tap by tap, against each other under a quarter turn, and
 * against the generator in tablegen. A kernel row holds a centre weight and one tap from each pair
 * of opposite offsets, so a tap's weight counts twice in the row's total. The generator check
 * covers every entry but shares any mistake in the sampling rule; the literal figures do not
 * depend on that rule.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <vector>

#include "engine/extract/gen/table_sampling.h"
#include "engine/extract/tables.h"

namespace engine {
namespace {

// Pair counts and centre weights of orientations 0..59 (the same for 60..119).
constexpr int kPairCounts[60] = {5,  12, 12, 12, 12, 12, 12, 11, 12, 12, 12, 12, 12, 12, 12, 13, 14, 13, 13, 13,
                                 14, 13, 14, 15, 14, 14, 14, 14, 13, 12, 12, 12, 13, 14, 14, 14, 14, 15, 14, 13,
                                 14, 13, 13, 13, 14, 13, 12, 12, 12, 12, 12, 12, 12, 11, 12, 12, 12, 12, 12, 12};
// The list mirrors itself around theta 30: entry 1 equals entry 59 (10139) and entry 29 equals
// entry 31 (9323).
constexpr int kCentreWeights[60] = {10201, 10139, 10073, 10017, 9957, 9909, 9863, 9811, 9771, 9727,  9685,  9653,
                                    9613,  9581,  9553,  9523,  9501, 9471, 9449, 9433, 9413, 9399,  9381,  9367,
                                    9357,  9349,  9339,  9331,  9329, 9323, 9343, 9323, 9329, 9331,  9339,  9349,
                                    9357,  9367,  9381,  9399,  9413, 9433, 9449, 9471, 9501, 9523,  9553,  9581,
                                    9613,  9653,  9685,  9727,  9771, 9811, 9863, 9909, 9957, 10017, 10073, 10139};

// Adds up each row as centre plus twice every stored weight and expects the same total for all
// orientations. Row 0 gives 10201 + 2 * 5 * 10201 = 112211, and row 1 gives 10139 + 2 * 51036 =
// 112211. With a common total, flat areas weigh the same whatever the orientation.
TEST(SmoothingKernel, PairCountsCentreWeightsAndTotalsOfEveryRow) {
  for (int theta = 0; theta < kOrientationUnits; ++theta) {
    const SmoothingKernelRow& row = SmoothingKernel[theta];
    EXPECT_EQ(row.count, kPairCounts[theta % 60]) << "theta " << theta;
    EXPECT_EQ(row.centre, kCentreWeights[theta % 60]) << "theta " << theta;
    int total = row.centre;
    for (int t = 0; t < row.count; ++t) {
      const SmoothingKernelTap& tap = row.taps[t];
      // Only the half above the centre, or left of it on the centre row, may be stored. A tap on
      // the other side would be its partner listed a second time and would count double.
      EXPECT_TRUE(tap.dy < 0 || (tap.dy == 0 && tap.dx < 0)) << "theta " << theta << " tap " << t;
      EXPECT_LE(std::abs(tap.dx), kSmoothingKernelReach);
      EXPECT_LE(std::abs(tap.dy), kSmoothingKernelReach);
      total += 2 * tap.weight;
    }
    EXPECT_EQ(total, kSmoothingKernelTotal) << "theta " << theta;
  }
}

// One row written out by hand; each tap reads dy, dx, weight.
struct TellingRow {
  int theta;
  std::vector<SmoothingKernelTap> taps;
};

// Compares by position, so the order of the taps matters as well: ascending dy, then ascending dx.
TEST(SmoothingKernel, TellingRowsTapByTap) {
  const std::vector<TellingRow> rows = {
      {0, {{0, -5, 10201}, {0, -4, 10201}, {0, -3, 10201}, {0, -2, 10201}, {0, -1, 10201}}},
      {1,
       {{-1, -5, 1317},
        {-1, -4, 1071},
        {-1, -3, 803},
        {-1, -2, 533},
        {-1, -1, 270},
        {-1, 0, 32},
        {0, -6, 24},
        {0, -5, 8848},
        {0, -4, 9133},
        {0, -3, 9400},
        {0, -2, 9671},
        {0, -1, 9934}}},
      {15,
       {{-3, -5, 64},
        {-2, -5, 5968},
        {-2, -4, 7120},
        {-2, -3, 2896},
        {-2, -2, 72},
        {-1, -5, 386},
        {-1, -4, 3923},
        {-1, -3, 8144},
        {-1, -2, 8800},
        {-1, -1, 4645},
        {-1, 0, 759},
        {0, -2, 2171},
        {0, -1, 6396}}},
      {30,
       {{-4, -4, 3106},
        {-4, -3, 2550},
        {-3, -4, 2550},
        {-3, -3, 9242},
        {-3, -2, 2550},
        {-2, -3, 2550},
        {-2, -2, 9343},
        {-2, -1, 2550},
        {-1, -2, 2550},
        {-1, -1, 9343},
        {-1, 0, 2550},
        {0, -1, 2550}}},
      {60, {{-5, 0, 10201}, {-4, 0, 10201}, {-3, 0, 10201}, {-2, 0, 10201}, {-1, 0, 10201}}},
  };
  for (const TellingRow& expected : rows) {
    const SmoothingKernelRow& row = SmoothingKernel[expected.theta];
    // Stops the test before the loop below could index beyond the taps that the stored row
    // declares.
    ASSERT_EQ(row.count, expected.taps.size()) << "theta " << expected.theta;
    for (std::size_t t = 0; t < expected.taps.size(); ++t) {
      EXPECT_EQ(row.taps[t].dy, expected.taps[t].dy) << "theta " << expected.theta << " tap " << t;
      EXPECT_EQ(row.taps[t].dx, expected.taps[t].dx) << "theta " << expected.theta << " tap " << t;
      EXPECT_EQ(row.taps[t].weight, expected.taps[t].weight) << "theta " << expected.theta << " tap " << t;
    }
  }
}

// Row theta + 60 is row theta turned by a quarter: offset (dy, dx) becomes (dx, -dy), taken on the
// stored side of the pair. Sample points exactly on a pixel border may go either way; in the rows
// where that happens single counts move between neighbouring taps.
TEST(SmoothingKernel, QuarterTurnRelatesRowsSixtyApart) {
  // 72, 80 and 108 are the partners of 12, 20 and 48, and 100 is the partner of 40, so a
  // difference of one is allowed at theta 12, 20, 40 and 48 and nowhere else.
  const std::set<int> borderRows = {12, 20, 48, 72, 80, 100, 108};
  for (int theta = 0; theta < 60; ++theta) {
    const SmoothingKernelRow& row = SmoothingKernel[theta];
    const SmoothingKernelRow& turned = SmoothingKernel[theta + 60];
    const int slack = borderRows.count(theta) || borderRows.count(theta + 60) ? 1 : 0;
    // Turning keeps distinct offsets distinct, so equal counts plus a match for each tap leave no
    // tap of the turned row without a partner.
    ASSERT_EQ(row.count, turned.count);
    for (int t = 0; t < row.count; ++t) {
      // Row 0's tap (0, -5) turns into (-5, 0), which row 60 stores. Row 1's tap (-1, 0) turns
      // into (0, 1), on the side that is not stored, so both signs flip to (0, -1).
      int dy = row.taps[t].dx, dx = -row.taps[t].dy;
      if (dy > 0 || (dy == 0 && dx > 0)) dy = -dy, dx = -dx;
      bool found = false;
      for (int u = 0; u < turned.count; ++u)
        found |= turned.taps[u].dy == dy && turned.taps[u].dx == dx &&
                 std::abs(turned.taps[u].weight - row.taps[t].weight) <= slack;
      EXPECT_TRUE(found) << "theta " << theta << " tap " << t;
    }
  }
}

// The stored table is what the sampling rule gives (catches a table edited by hand).
TEST(SmoothingKernel, StoredTableMatchesTheSamplingRule) {
  for (int theta = 0; theta < kOrientationUnits; ++theta) {
    const tablegen::KernelRow sampled = tablegen::SampleKernelRow(theta);
    const SmoothingKernelRow& row = SmoothingKernel[theta];
    // A row keeps one weight for both offsets of a pair, which can only represent a sampled row
    // whose two halves agree.
    EXPECT_TRUE(sampled.symmetric) << "theta " << theta;
    ASSERT_EQ(row.count, sampled.taps.size()) << "theta " << theta;
    EXPECT_EQ(row.centre, sampled.centre);
    for (int t = 0; t < row.count; ++t) {
      EXPECT_EQ(row.taps[t].dy, sampled.taps[t].dy);
      EXPECT_EQ(row.taps[t].dx, sampled.taps[t].dx);
      EXPECT_EQ(row.taps[t].weight, sampled.taps[t].weight) << "theta " << theta << " tap " << t;
    }
  }
}

TEST(VectorAngleTable, KnownEntriesAndTheDefiningRule) {
  struct Case {
    int dy, dx, degrees;
  };
  // The table is indexed by dy first and holds whole degrees rounded to the nearest: 10 over 14 is
  // about 35.5 degrees and gives 36, 10 over 2 is about 78.7 and gives 79. The zero vector has no
  // direction and is defined as 90.
  for (const Case& c : {Case{0, 0, 90}, Case{10, 0, 90}, Case{10, 1, 84}, Case{10, 2, 79}, Case{10, 3, 73},
                        Case{10, 7, 55}, Case{10, 14, 36}, Case{0, 49, 0}, Case{49, 49, 45}})
    EXPECT_EQ(VectorAngleTable[c.dy][c.dx], c.degrees) << c.dy << ", " << c.dx;
  // Uses ASSERT so that a wrong table reports its first bad entry instead of thousands.
  for (int dy = 0; dy < kVectorAngleTableSize; ++dy)
    for (int dx = 0; dx < kVectorAngleTableSize; ++dx)
      ASSERT_EQ(VectorAngleTable[dy][dx], tablegen::AngleTableEntry(dy, dx)) << dy << ", " << dx;
}

}  // namespace
}  // namespace engine

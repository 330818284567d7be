#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "engine/extract/budget.h"
#include "engine/extract/extract.h"
#include "engine/extract/quality.h"

namespace engine {
namespace {

// A FeatureSet with its own arrays, zero-filled like a fresh allocation.
struct OwnedSet {
  FeatureSet set{};
  GlobalFeatures global{};
  std::vector<std::int16_t> x, y, angle;
  std::vector<std::uint8_t> spread, kind;
  OwnedSet() : x(kMaxMinutiae), y(kMaxMinutiae), angle(kMaxMinutiae), spread(kMaxMinutiae), kind(kMaxMinutiae) {
    set.x = x.data();
    set.y = y.data();
    set.angle = angle.data();
    set.spread = spread.data();
    set.kind = kind.data();
    std::memset(set.map, kBackground, sizeof set.map);
  }
  void Add(int px, int py, int a = 0) {
    const int i = set.count++;
    set.x[i] = static_cast<std::int16_t>(px);
    set.y[i] = static_cast<std::int16_t>(py);
    set.angle[i] = static_cast<std::int16_t>(a);
    set.kind[i] = static_cast<std::uint8_t>(i % 2);
  }
  void DefineBlocks(int r0, int r1, int c0, int c1, int columns, int rows) {
    set.mapColumns = static_cast<std::uint8_t>(columns);
    set.mapRows = static_cast<std::uint8_t>(rows);
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c)
        set.map[r][c] = (r >= r0 && r <= r1 && c >= c0 && c <= c1) ? static_cast<std::uint8_t>((r * 7 + c) % 120) : 127;
  }
};

TEST(TemplateBudget, SetThatFitsIsCroppedToItsDefinedBlocks) {
  OwnedSet s;
  s.DefineBlocks(2, 5, 3, 6, 10, 9);
  s.Add(50, 40);
  s.Add(100, 90);
  s.global.pointCount = 1;
  s.global.pointX[0] = 70;
  s.global.pointY[0] = 60;
  s.global.pointKind[0] = 1;
  std::uint8_t before[kMapSize][kMapSize];
  std::memcpy(before, s.set.map, sizeof before);
  ExtractorState state;
  const CropOrigin origin = FitTemplateBudget(state, s.set, &s.global, 1024);
  EXPECT_EQ(origin.left, 48);
  EXPECT_EQ(origin.top, 32);
  EXPECT_EQ(state.bytesPerMinutia, 5);
  EXPECT_EQ(state.packedMap, 0);
  EXPECT_EQ(s.set.mapColumns, 4);
  EXPECT_EQ(s.set.mapRows, 4);
  ASSERT_EQ(s.set.count, 2);
  EXPECT_EQ(s.set.x[0], 2);
  EXPECT_EQ(s.set.y[0], 8);
  EXPECT_EQ(s.set.x[1], 52);
  EXPECT_EQ(s.set.y[1], 58);
  EXPECT_EQ(s.global.pointX[0], 22);
  EXPECT_EQ(s.global.pointY[0], 28);
  for (int r = 0; r < kMapSize; ++r)
    for (int c = 0; c < kMapSize; ++c)
      EXPECT_EQ(s.set.map[r][c], r < 4 && c < 4 ? before[r + 2][c + 3] : kBackground) << r << "," << c;
}

TEST(TemplateBudget, TwoHundredMinutiaeOnFortyByFortyBlocks) {
  OwnedSet s;
  s.DefineBlocks(0, 39, 0, 39, 40, 40);
  // A 20 x 10 grid of minutiae over the whole area, denser nowhere.
  for (int i = 0; i < 20; ++i)
    for (int j = 0; j < 10; ++j) s.Add(16 + i * 31, 24 + j * 62);
  ASSERT_EQ(s.set.count, 200);
  std::vector<std::pair<int, int>> original;
  for (int i = 0; i < 200; ++i) original.emplace_back(s.set.x[i], s.set.y[i]);
  std::uint8_t before[kMapSize][kMapSize];
  std::memcpy(before, s.set.map, sizeof before);

  ExtractorState state;
  const CropOrigin origin = FitTemplateBudget(state, s.set, nullptr, 1024);
  EXPECT_EQ(state.packedMap, 1);
  EXPECT_EQ(state.bytesPerMinutia, 4);
  const int blocks = s.set.mapColumns * s.set.mapRows;
  EXPECT_LE(CompactTemplateSize(blocks, s.set.count, 4, true), 1024);
  EXPECT_LT(s.set.mapColumns, 40);
  // Exactly the minutiae inside the final box remain, in order, shifted by its corner.
  std::vector<std::pair<int, int>> expected;
  for (const auto& [x, y] : original)
    if (x >= origin.left && x < origin.left + 16 * s.set.mapColumns && y >= origin.top &&
        y < origin.top + 16 * s.set.mapRows)
      expected.emplace_back(x - origin.left, y - origin.top);
  ASSERT_EQ(static_cast<int>(expected.size()), s.set.count);
  for (int i = 0; i < s.set.count; ++i) {
    EXPECT_EQ(s.set.x[i], expected[i].first);
    EXPECT_EQ(s.set.y[i], expected[i].second);
  }
  for (int r = 0; r < s.set.mapRows; ++r)
    for (int c = 0; c < s.set.mapColumns; ++c)
      EXPECT_EQ(s.set.map[r][c], before[origin.top / 16 + r][origin.left / 16 + c]);
  // Trimming works towards the mean minutia (about the middle): it takes from every side.
  EXPECT_GT(origin.left, 0);
  EXPECT_GT(origin.top, 0);
}

TEST(TemplateBudget, TrimsAwayFromTheCore) {
  OwnedSet s;
  s.DefineBlocks(0, 39, 0, 39, 40, 40);
  for (int i = 0; i < 20; ++i)
    for (int j = 0; j < 10; ++j) s.Add(16 + i * 31, 24 + j * 62);
  s.global.pointCount = 2;
  s.global.pointKind[0] = 1;  // a core near the left edge
  s.global.pointX[0] = 40;
  s.global.pointY[0] = 320;
  s.global.pointKind[1] = -1;  // deltas do not count
  s.global.pointX[1] = 600;
  s.global.pointY[1] = 320;
  ExtractorState state;
  const CropOrigin origin = FitTemplateBudget(state, s.set, &s.global, 1024);
  EXPECT_EQ(origin.left, 0);  // the left side is closest to the core and is never trimmed
  EXPECT_EQ(s.global.pointX[0], 40);
  EXPECT_EQ(s.global.pointX[1], 600);
  EXPECT_EQ(s.global.pointY[1], 320 - origin.top);
}

TEST(TemplateBudget, TinyBudgetEndsWithAnEmptySet) {
  OwnedSet s;
  s.DefineBlocks(0, 9, 0, 9, 10, 10);
  for (int i = 0; i < 30; ++i) s.Add(5 + i * 5, 5 + i * 5);
  ExtractorState state;
  FitTemplateBudget(state, s.set, nullptr, 4);
  EXPECT_EQ(s.set.count, 0);
}

TEST(TemplateBudget, NothingHappensWithoutMinutiae) {
  OwnedSet s;
  s.DefineBlocks(2, 5, 3, 6, 10, 9);
  ExtractorState state;
  state.bytesPerMinutia = 4;
  state.packedMap = 1;
  FitTemplateBudget(state, s.set, nullptr, 1024);
  EXPECT_EQ(s.set.mapColumns, 10);
  EXPECT_EQ(state.bytesPerMinutia, 4);
  EXPECT_EQ(state.packedMap, 1);
}

TEST(TemplateBudget, DropOutsideMap) {
  OwnedSet s;
  s.set.mapColumns = 3;
  s.set.mapRows = 2;
  for (const auto& [x, y] :
       std::vector<std::pair<int, int>>{{-1, 5}, {10, 10}, {47, 31}, {48, 5}, {5, 32}, {5, -3}, {20, 20}})
    s.Add(x, y);
  DropOutsideMap(s.set);
  ASSERT_EQ(s.set.count, 3);
  EXPECT_EQ(s.set.x[0], 10);
  EXPECT_EQ(s.set.x[1], 47);
  EXPECT_EQ(s.set.x[2], 20);
}

ExtractionResult ResultWithMap(int columns, int rows) {
  ExtractionResult result;
  std::memset(result.map, kBackground, sizeof result.map);
  result.mapColumns = static_cast<std::uint8_t>(columns);
  result.mapRows = static_cast<std::uint8_t>(rows);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) result.map[r][c] = 30;
  return result;
}

void AddCandidate(ExtractionResult& result, int x, int y) {
  const int i = result.count++;
  result.x[i] = static_cast<std::int16_t>(x);
  result.y[i] = static_cast<std::int16_t>(y);
  result.angle[i] = static_cast<std::int16_t>(i * 10);
}

TEST(Conversion, CloseCandidatesRemoveEachOtherOnlyInThrees) {
  ExtractionResult result = ResultWithMap(10, 10);
  AddCandidate(result, 50, 50);
  AddCandidate(result, 56, 50);  // 6 from the first: both keep
  AddCandidate(result, 100, 100);
  AddCandidate(result, 106, 100);
  AddCandidate(result, 103, 104);  // within 6 of both: all three go
  OwnedSet s;
  ConvertCandidates(result, 160, 160, s.set);
  ASSERT_EQ(s.set.count, 2);
  EXPECT_EQ(s.set.x[0], 50);
  EXPECT_EQ(s.set.x[1], 56);
}

TEST(Conversion, OnlyCandidatesInDefinedBlocksInsideTheImage) {
  ExtractionResult result = ResultWithMap(5, 5);
  result.map[1][1] = 127;
  result.map[2][2] = 255;
  AddCandidate(result, 20, 20);  // undefined block
  AddCandidate(result, 40, 40);  // background block
  AddCandidate(result, 70, 10);  // outside the image (width 70)
  AddCandidate(result, 10, 85);  // beyond the map's rows
  AddCandidate(result, 60, 60);  // kept
  OwnedSet s;
  ConvertCandidates(result, 70, 90, s.set);
  ASSERT_EQ(s.set.count, 1);
  EXPECT_EQ(s.set.x[0], 60);
}

TEST(Conversion, TwelveSurvivorsSucceedElevenDoNot) {
  for (const int survivors : {11, 12}) {
    ExtractionResult result = ResultWithMap(20, 20);
    for (int i = 0; i < survivors; ++i) AddCandidate(result, 40 + (i % 4) * 40, 40 + (i / 4) * 40);
    OwnedSet s;
    ExtractorState state;
    const int accepted = FillFeatures(state, result, 320, 320, 50, s.set, s.global, 1024, kQualityMode);
    EXPECT_EQ(accepted, survivors >= 12 ? 1 : 0) << survivors;
    EXPECT_EQ(s.set.count, survivors);  // filled either way
  }
}

TEST(Quality, RampScore) {
  struct Case {
    int value, low, high, score;
  };
  const Case cases[] = {{70, 70, 140, 0}, {140, 70, 140, 20}, {105, 70, 140, 10}, {139, 70, 140, 19},
                        {0, 40, 80, 0},   {1000, 8, 18, 20},  {13, 8, 18, 10}};
  for (const Case c : cases) EXPECT_EQ(RampScore(c.value, c.low, c.high), c.score) << c.value;
}

TEST(Quality, Score) {
  struct Case {
    const char* name;
    int minutiae;
    int confidence;
    int score;
  };
  // A 20 x 20 map inside the finger: 400 finger blocks, 324 clean blocks, all minutiae clean.
  const Case cases[] = {
      {"perfect", 30, 0, 100},          {"middling orientation confidence", 30, 60, 89},
      {"weak orientation", 30, 80, 67}, {"eight minutiae", 8, 0, 89},
      {"seven minutiae", 7, 0, 0},
  };
  for (const Case& c : cases) {
    OwnedSet s;
    s.DefineBlocks(0, 19, 0, 19, 20, 20);
    for (int i = 0; i < c.minutiae; ++i) s.Add(40 + (i % 10) * 24, 40 + (i / 10) * 24);
    EXPECT_EQ(QualityScore(s.set, s.global, c.confidence), c.score) << c.name;
  }
}

TEST(Quality, SingularPointsMakeBlocksUnclean) {
  // A 12 x 12 map: 100 clean blocks, inside the range where they count.
  OwnedSet s;
  s.DefineBlocks(0, 11, 0, 11, 12, 12);
  for (int i = 0; i < 30; ++i) s.Add(40 + (i % 5) * 24, 40 + (i / 5) * 24);
  const int clean = QualityScore(s.set, s.global, 0);
  s.global.pointCount = 1;
  s.global.pointX[0] = 100;
  s.global.pointY[0] = 60;
  EXPECT_LT(QualityScore(s.set, s.global, 0), clean);
}

TEST(Quality, SmallMapScoresZero) {
  OwnedSet s;
  s.DefineBlocks(0, 1, 0, 1, 2, 2);
  for (int i = 0; i < 12; ++i) s.Add(2 + i, 2 + i);
  EXPECT_EQ(QualityScore(s.set, s.global, 0), 0);
}

}  // namespace
}  // namespace engine

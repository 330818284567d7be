/*
 * Checks the life cycle of the FeatureSet and GlobalFeatures pair: allocation, freeing, and
 * copying of the set alone. The copy tests share a fixture that allocates a source and a
 * destination and paints part of the destination with marker values. A test then fills the source,
 * calls CopyFeatureSet and looks at which markers survived, which shows where writing stopped. The
 * fixture's pairs are freed by destructors, so an assertion that ends a test early does not leave
 * them allocated.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "engine/features/feature_set.h"

namespace engine {
namespace {

// Must not be copied: two copies would free the same pointers. Both pointers start null, so
// destruction is also valid before allocation has filled them.
struct PairDeleter {
  FeatureSet* set = nullptr;
  GlobalFeatures* global = nullptr;
  ~PairDeleter() { FreeFeatureSet(set, global); }
};

TEST(FeatureSet, FreshlyAllocatedReportsFullCapacityOfZeroMinutiaeAndNoMap) {
  PairDeleter pair;
  AllocateFeatureSet(&pair.set, &pair.global);
  ASSERT_NE(pair.set, nullptr);
  ASSERT_NE(pair.global, nullptr);
  EXPECT_EQ(pair.set->count, kMaxMinutiae);
  EXPECT_EQ(pair.set->mapColumns, 0);
  EXPECT_EQ(pair.set->mapRows, 0);
  for (int i = 0; i < kMaxMinutiae; ++i) {
    // The OR is zero only when all five fields are, so one assertion covers the entry.
    ASSERT_EQ(pair.set->x[i] | pair.set->y[i] | pair.set->angle[i] | pair.set->spread[i] | pair.set->kind[i], 0)
        << "entry " << i;
  }
  EXPECT_TRUE(std::all_of(&pair.set->map[0][0], &pair.set->map[0][0] + kMapSize * kMapSize,
                          [](std::uint8_t b) { return b == 0; }));
  // Looking at raw bytes checks the whole structure, padding included, without naming its fields.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(pair.global);
  EXPECT_TRUE(std::all_of(bytes, bytes + sizeof(GlobalFeatures), [](std::uint8_t b) { return b == 0; }));
}

TEST(FeatureSet, MapBytesAreDefinedOnlyForOrientations) {
  struct Case {
    std::uint8_t value;
    bool defined;
  };
  for (const Case& c : {Case{0, true}, Case{119, true}, Case{127, false}, Case{255, false}, Case{60, true}})
    EXPECT_EQ(IsDefined(c.value), c.defined) << int(c.value);
}

class CopyFeatureSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AllocateFeatureSet(&source.set, &source.global);
    AllocateFeatureSet(&destination.set, &destination.global);
    // A fatal failure in SetUp keeps the test body from running on null pointers.
    ASSERT_NE(source.set, nullptr);
    ASSERT_NE(destination.set, nullptr);
    // 0xAA and -7 do not occur in the source data of the tests below, so finding them later proves
    // that a place was not written.
    std::memset(destination.set->map, 0xAA, sizeof destination.set->map);
    for (int i = 0; i < kMaxMinutiae; ++i) destination.set->x[i] = -7;
  }
  PairDeleter source, destination;
};

TEST_F(CopyFeatureSetTest, CopiesEntriesAndOnlyTheMapAreaInUse) {
  FeatureSet& s = *source.set;
  s.count = 3;
  for (int i = 0; i < 3; ++i) {
    s.x[i] = static_cast<std::int16_t>(10 + i);
    s.y[i] = static_cast<std::int16_t>(20 + i);
    s.angle[i] = static_cast<std::int16_t>(300 + i);
    s.spread[i] = static_cast<std::uint8_t>(40 + i);
    s.kind[i] = static_cast<std::uint8_t>(i & 1);
  }
  s.x[3] = 99;  // beyond count: must not travel
  // Unequal sizes make a swap of rows and columns visible: 6 of the map's bytes may change.
  s.mapColumns = 3;
  s.mapRows = 2;
  std::memset(s.map, 5, sizeof s.map);
  source.global->ridgeDensity = 77;

  CopyFeatureSet(s, *destination.set);
  const FeatureSet& d = *destination.set;
  EXPECT_EQ(d.count, 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(d.x[i], 10 + i);
    EXPECT_EQ(d.y[i], 20 + i);
    EXPECT_EQ(d.angle[i], 300 + i);
    EXPECT_EQ(d.spread[i], 40 + i);
    EXPECT_EQ(d.kind[i], i & 1);
  }
  EXPECT_EQ(d.x[3], -7);
  EXPECT_EQ(d.mapColumns, 3);
  EXPECT_EQ(d.mapRows, 2);
  for (int r = 0; r < kMapSize; ++r)
    for (int c = 0; c < kMapSize; ++c)
      ASSERT_EQ(d.map[r][c], (r < 2 && c < 3) ? 5 : 0xAA) << "map byte " << r << ", " << c;
  EXPECT_EQ(destination.global->ridgeDensity, 0) << "global features are not part of the copy";
}

TEST_F(CopyFeatureSetTest, CountZeroStillCopiesMapSizeAndRows) {
  source.set->count = 0;
  // With one row of 64, map[0][63] is the last byte copied and map[1][0] the first that must keep
  // its marker.
  source.set->mapColumns = 64;
  source.set->mapRows = 1;
  std::memset(source.set->map, 9, sizeof source.set->map);
  CopyFeatureSet(*source.set, *destination.set);
  EXPECT_EQ(destination.set->count, 0);
  EXPECT_EQ(destination.set->x[0], -7);
  EXPECT_EQ(destination.set->mapColumns, 64);
  EXPECT_EQ(destination.set->map[0][63], 9);
  EXPECT_EQ(destination.set->map[1][0], 0xAA);
}

TEST_F(CopyFeatureSetTest, OutOfRangeSizesAreClampedInsteadOfOverrunningTheArrays) {
  source.set->count = 5000;
  source.set->mapColumns = 200;
  source.set->mapRows = 200;
  CopyFeatureSet(*source.set, *destination.set);  // under the address sanitizer this must stay in bounds
  EXPECT_EQ(destination.set->count, kMaxMinutiae);
  EXPECT_EQ(destination.set->mapColumns, kMapSize);
  EXPECT_EQ(destination.set->mapRows, kMapSize);
}

TEST(FeatureSet, FreeAcceptsMissingParts) {
  FreeFeatureSet(nullptr, nullptr);
  FeatureSet* set = nullptr;
  GlobalFeatures* global = nullptr;
  AllocateFeatureSet(&set, &global);
  FreeFeatureSet(set, nullptr);
  FreeFeatureSet(nullptr, global);
}

}  // namespace
}  // namespace engine

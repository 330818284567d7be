// Gallery sides kept between comparisons (identification keeps every stored record's sides):
// expanding a kept side must give the matcher exactly what preparing the features gives, so
// every recorded outcome of the golden table comes out unchanged through the kept road too.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "engine/match/matcher.h"
#include "engine/match/prepared_side.h"
#include "tests/engine/match/golden_expect.h"
#include "tests/engine/match/golden_match_common.h"

namespace goldenmatch {
namespace {
#include "tests/engine/match/golden_match_data.inc"

TEST(PreparedSide, KeptGallerySidesGiveTheRecordedOutcomes) {
  std::vector<std::unique_ptr<Owned>> sets;
  for (const GoldenSet& s : kGoldenSets) {
    sets.push_back(std::make_unique<Owned>());
    Load(s, *sets.back());
  }
  auto set = [&](int i) -> const engine::FeatureSet& { return **sets[static_cast<std::size_t>(i)]; };
  engine::MatchWorkspacePtr ws(engine::AllocateMatchWorkspace());
  engine::MatchWorkspacePtr scratch(engine::AllocateMatchWorkspace());
  int prepared = -1;
  for (const GoldenOutcome& want : kGoldenOutcomes) {
    SCOPED_TRACE("probe " + std::to_string(want.probe) + ", gallery " + std::to_string(want.gallery) +
                 (want.turned ? " turned" : ""));
    if (want.probe != prepared) {
      engine::PrepareProbe(set(want.probe), *ws, engine::kDefaultMatchParameters);
      prepared = want.probe;
    }
    Owned turned;
    if (want.turned) engine::RotateFeatureSet180(*turned, set(want.gallery));
    const engine::FeatureSet& gallery = want.turned ? *turned : set(want.gallery);
    engine::PreparedSide side;
    engine::PrepareSide(gallery, scratch->gallery, side, engine::kDefaultMatchParameters);
    engine::MatchResult result;
    engine::MatchPreparedSide(side, *ws, engine::kDefaultMatchParameters, result);
    const bool matched = set(want.probe).count >= 4 && gallery.count >= 4;
    ExpectSame(want, Summarise(result, *ws, matched, set(want.probe).count), "kept gallery side");
  }
}

// The expanded side holds the very tables preparing gives: pair tables in both orders,
// neighbour lists (the others within the radius, in index order), the edge list, the block
// map with its presence map and the minutiae's orientations (each that of the block under
// the minutia, none outside the grid) and the distance orders (each row by distance, equal
// distances by index), for sets whose sizes fall on and off whole blocks of eight, up to the
// largest, for a grid of the largest size (64 x 64 blocks, some missing, minutiae up to its
// far corner and past its edges), a lattice full of equal distances and a set past the sides
// whose distance orders are counted at once; each also turned by half a turn.
TEST(PreparedSide, ExpandsToThePreparedTables) {
  std::vector<std::unique_ptr<Owned>> sources;
  for (const GoldenSet& s : kGoldenSets) {
    sources.push_back(std::make_unique<Owned>());
    Load(s, *sources.back());
  }
  Owned& widest = *sources.emplace_back(std::make_unique<Owned>());
  widest.SetGrid(engine::kMapSize, engine::kMapSize);
  for (int r = 0; r < engine::kMapSize; ++r)
    for (int c = 0; c < engine::kMapSize; ++c)
      widest->map[r][c] = static_cast<std::uint8_t>((r * 7 + c * 3) % 11 == 0 ? 0x7F : (r + 2 * c) % 120);
  for (int i = 0; i < 60; ++i) widest.Add(8 + (i * 149) % 1016, 8 + (i * 263) % 1016, (i * 37) % 360, i % 2, i % 9);
  for (const auto& [x, y] : {std::pair{-3, 100}, std::pair{100, 1024}, std::pair{1024, 5}, std::pair{2000, -1}})
    widest.Add(x, y, 0);
  Owned& lattice = *sources.emplace_back(std::make_unique<Owned>());
  lattice.SetGrid(20, 20);
  for (int i = 0; i < 49; ++i) lattice.Add(40 + 30 * (i % 7), 40 + 30 * (i / 7), (i * 53) % 360);
  Owned& crowded = *sources.emplace_back(std::make_unique<Owned>());
  crowded.SetGrid(30, 30);
  for (int i = 0; i < 200; ++i) crowded.Add((i * 149) % 480, (i * 263) % 480, i % 360);
  engine::MatchWorkspacePtr ws(engine::AllocateMatchWorkspace());
  engine::MatchWorkspacePtr scratch(engine::AllocateMatchWorkspace());
  for (const auto& set : sources)
    for (const bool turn : {false, true}) {
      Owned turned;
      if (turn) engine::RotateFeatureSet180(*turned, **set);
      const engine::FeatureSet& source = turn ? *turned : **set;
      const engine::MatchSet& want = ws->probe;
      const engine::MatchSet& got = ws->gallery;
      engine::PrepareMatchSet(source, ws->probe, engine::kDefaultMatchParameters);
      engine::PreparedSide side;
      engine::PrepareSide(source, scratch->gallery, side, engine::kDefaultMatchParameters);
      ASSERT_TRUE(engine::LoadPreparedSide(side, ws->gallery, engine::kDefaultMatchParameters));
      SCOPED_TRACE(std::to_string(want.n) + " minutiae" + (turn ? ", turned" : ""));
      ASSERT_EQ(got.n, want.n);
      int wrongPairs = 0, wrongMinutiae = 0;
      for (int i = 0; i < want.n; ++i) {
        const int r = want.y[i] / 16, c = want.x[i] / 16;
        const bool inside = want.x[i] >= 0 && want.y[i] >= 0 && r < want.rows && c < want.columns;
        wrongMinutiae += static_cast<int>(want.minutiaOrientation[i] != (inside ? want.blockOrientation[r][c] : 255));
        std::vector<std::uint8_t> near;
        for (int k = 0; k < want.n; ++k) {
          wrongPairs += static_cast<int>(got.dist[i][k] != want.dist[i][k] || got.dir[i][k] != want.dir[i][k] ||
                                         got.rel[i][k] != want.rel[i][k]);
          if (k != i && want.dist[i][k] <= engine::kDefaultMatchParameters.NeighbourRadius)
            near.push_back(static_cast<std::uint8_t>(k));
        }
        wrongMinutiae += static_cast<int>(
            !std::equal(near.begin(), near.end(), want.neighbours[i], want.neighbours[i] + want.neighbourCount[i]));
        wrongMinutiae += static_cast<int>(
            got.neighbourCount[i] != want.neighbourCount[i] ||
            !std::equal(want.neighbours[i], want.neighbours[i] + want.neighbourCount[i], got.neighbours[i]) ||
            got.minutiaOrientation[i] != want.minutiaOrientation[i]);
      }
      int wrongOrders = 0;
      std::uint32_t sorted[engine::kMatchMaxMinutiae];
      for (int i = 0; i < want.n; ++i) {
        engine::SortByDistance(want.dist[i], want.n, sorted);
        const std::uint8_t* order = got.distanceOrder + static_cast<std::ptrdiff_t>(i) * want.n;
        wrongOrders += static_cast<int>(!std::equal(
            order, order + want.n, sorted, [](std::uint8_t L, std::uint32_t key) { return L == (key & 0xFF); }));
      }
      EXPECT_EQ(wrongPairs, 0);
      EXPECT_EQ(wrongMinutiae, 0);
      EXPECT_EQ(wrongOrders, 0);
      ASSERT_TRUE(got.rows == want.rows && got.columns == want.columns);
      EXPECT_EQ(got.presentBlocks, want.presentBlocks);
      int wrongBlocks = 0;
      for (int r = 0; r <= want.rows; ++r)  // the empty row and column past the grid too
        for (int c = 0; c <= want.columns; ++c)
          wrongBlocks += static_cast<int>(
              got.presence[r][c] != want.presence[r][c] ||
              (r < want.rows && c < want.columns && got.blockOrientation[r][c] != want.blockOrientation[r][c]));
      EXPECT_EQ(wrongBlocks, 0);
      ASSERT_EQ(got.edgeCount, want.edgeCount);
      for (int e = 0; e <= want.edgeCount; ++e)  // the sentinel too
        EXPECT_TRUE(got.edges[e].length == want.edges[e].length && got.edges[e].i == want.edges[e].i &&
                    got.edges[e].k == want.edges[e].k)
            << "edge " << e;
    }
}

TEST(PreparedSide, OtherParametersAreRefusedAndReleaseWipes) {
  std::vector<std::unique_ptr<Owned>> sets;
  sets.push_back(std::make_unique<Owned>());
  Load(kGoldenSets[std::size(kGoldenSets) - 1], *sets.back());
  engine::MatchWorkspacePtr scratch(engine::AllocateMatchWorkspace());
  engine::PreparedSide side;
  engine::PrepareSide(**sets.back(), scratch->gallery, side, engine::kDefaultMatchParameters);
  EXPECT_GT(side.Bytes(), 0u);
  engine::MatchParameters other = engine::kDefaultMatchParameters;
  other.NeighbourRadius += 10;
  EXPECT_FALSE(engine::LoadPreparedSide(side, scratch->probe, other));
  EXPECT_TRUE(engine::LoadPreparedSide(side, scratch->probe, engine::kDefaultMatchParameters));
  side.Clear();
  EXPECT_EQ(side.Bytes(), 0u);
  EXPECT_EQ(side.n, 0);
}

}  // namespace
}  // namespace goldenmatch

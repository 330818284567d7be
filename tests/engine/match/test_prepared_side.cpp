// Gallery sides kept between comparisons (identification keeps every stored record's sides):
// expanding a kept side must give the matcher exactly what preparing the features gives, so
// every recorded outcome of the golden table comes out unchanged through the kept road too.
#include <gtest/gtest.h>

#include <string>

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

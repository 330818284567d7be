// Recorded outcomes of the matcher on prints made by the generator and the extractor (plus
// large generated sets): every score, alignment, pairing and candidate ranking must stay
// exactly as recorded, whatever is changed for speed. Covers genuine and impostor pairs,
// self comparisons, galleries turned by half a turn, sets of 3, 4, 20, about 40 and 80, and
// sets beyond 250 minutiae. golden/make_golden_sets.cpp wrote the table.
#include <gtest/gtest.h>

#include <string>

#include "tests/engine/match/golden_expect.h"
#include "tests/engine/match/golden_match_common.h"

namespace goldenmatch {
namespace {
#include "tests/engine/match/golden_match_data.inc"

class GoldenScores : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const GoldenSet& s : kGoldenSets) {
      sets_.push_back(std::make_unique<Owned>());
      Load(s, *sets_.back());
    }
  }
  const engine::FeatureSet& Set(int i) const { return **sets_[static_cast<std::size_t>(i)]; }
  engine::MatchWorkspacePtr ws_{engine::AllocateMatchWorkspace()};
  std::vector<std::unique_ptr<Owned>> sets_;
};

TEST_F(GoldenScores, OneToOneComparisonsGiveTheRecordedOutcomes) {
  ASSERT_EQ(sets_.size() * sets_.size() * 2, std::size(kGoldenOutcomes));
  for (const GoldenOutcome& want : kGoldenOutcomes)
    ExpectSame(want, MatchOnce(Set(want.probe), Set(want.gallery), want.turned != 0, *ws_), "single match");
}

// Identification prepares the probe once and walks the galleries in table order, so each
// comparison also starts from whatever the previous one left in the workspace.
TEST_F(GoldenScores, PreparedProbeGivesTheRecordedOutcomes) {
  int prepared = -1;
  for (const GoldenOutcome& want : kGoldenOutcomes) {
    if (want.probe != prepared) {
      engine::PrepareProbe(Set(want.probe), *ws_, engine::kDefaultMatchParameters);
      prepared = want.probe;
    }
    Owned turned;
    if (want.turned) engine::RotateFeatureSet180(*turned, Set(want.gallery));
    const engine::FeatureSet& gallery = want.turned ? *turned : Set(want.gallery);
    engine::MatchResult result;
    engine::MatchPreparedProbe(gallery, *ws_, engine::kDefaultMatchParameters, result);
    const bool matched = Set(want.probe).count >= 4 && gallery.count >= 4;
    ExpectSame(want, Summarise(result, *ws_, matched, Set(want.probe).count), "prepared probe");
  }
}

}  // namespace
}  // namespace goldenmatch

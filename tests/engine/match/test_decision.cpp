// Threshold decisions (identification and verification ask only whether a score reaches the
// threshold): the answer must be exactly "score >= threshold" for every threshold, and a
// "yes" must bring the very outcome of the full comparison. Checked on the recorded golden
// comparisons (their recorded outcomes are the reference) and on generated pairs whose
// scores spread from impostor level to certain matches, at fixed thresholds and right at
// and above each pair's own score, where an over-eager bound would show first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/match/alignment_trial.h"
#include "engine/match/match_tables.h"
#include "engine/match/matcher.h"
#include "engine/match/prepared_side.h"
#include "tests/engine/match/golden_expect.h"
#include "tests/engine/match/golden_match_common.h"

namespace goldenmatch {
namespace {
#include "tests/engine/match/golden_match_data.inc"

constexpr int kThresholds[] = {1, 2, 50, 200, 325, 600, 1000, 5000, 9999};

std::vector<int> ThresholdsFor(int score) {
  std::vector<int> thresholds(std::begin(kThresholds), std::end(kThresholds));
  thresholds.push_back(score);
  thresholds.push_back(score + 1);
  return thresholds;
}

// Decides the prepared probe against one gallery by both roads (kept side and feature set) at
// every threshold, in the workspace the reference left; `want` is the full comparison's
// outcome.
void ExpectDecisions(const engine::FeatureSet& probe, const engine::FeatureSet& gallery, const GoldenOutcome& want,
                     engine::MatchWorkspace& ws, engine::MatchWorkspace& scratch) {
  engine::PreparedSide side;
  engine::PrepareSide(gallery, scratch.gallery, side, engine::kDefaultMatchParameters);
  const bool matched = probe.count >= 4 && gallery.count >= 4;
  for (const int threshold : ThresholdsFor(want.score)) {
    for (const bool kept : {true, false}) {
      const std::string road = std::string(kept ? "kept side" : "feature set") + " at " + std::to_string(threshold);
      engine::MatchResult result;
      const bool yes =
          kept ? engine::PreparedSideReaches(side, ws, engine::kDefaultMatchParameters, threshold, result)
               : engine::PreparedProbeReaches(gallery, ws, engine::kDefaultMatchParameters, threshold, result);
      EXPECT_EQ(yes, want.score >= threshold) << Describe(want) << " scoring " << want.score << ", " << road;
      if (yes && threshold > 0) ExpectSame(want, Summarise(result, ws, matched, probe.count), road);
    }
  }
}

// The same against the full comparison of the probe prepared in ws, run first in ws.
void ExpectDecisionsAsFull(const engine::FeatureSet& probe, const engine::FeatureSet& gallery, int label,
                           engine::MatchWorkspace& ws, engine::MatchWorkspace& scratch) {
  engine::MatchResult full;
  engine::MatchPreparedProbe(gallery, ws, engine::kDefaultMatchParameters, full);
  const Outcome o = Summarise(full, ws, probe.count >= 4 && gallery.count >= 4, probe.count);
  const GoldenOutcome want{label,     gallery.count, 0,       o.score,         o.rotation,       o.tx, o.ty, o.anchor1,
                           o.anchor2, o.overlap,     o.pairs, o.pairingDigest, o.candidateDigest};
  ExpectDecisions(probe, gallery, want, ws, scratch);
}

TEST(Decision, AgreesWithTheRecordedScores) {
  engine::MatchWorkspacePtr ws(engine::AllocateMatchWorkspace());
  engine::MatchWorkspacePtr scratch(engine::AllocateMatchWorkspace());
  WalkRecorded(kGoldenSets, kGoldenOutcomes, *ws,
               [&](const GoldenOutcome& want, const engine::FeatureSet& probe, const engine::FeatureSet& gallery) {
                 ExpectDecisions(probe, gallery, want, *ws, *scratch);
               });
}

// Genuine impressions from clean to barely alike (weak scores take the second pass), and
// impostors, of several sizes; the reference is the full comparison in the same workspace.
TEST(Decision, AgreesWithFullComparisonsOfGeneratedPairs) {
  struct Case {
    int minutiae;
    bool sameFinger;
    double jitter, missRate, turn;
    int spurious;
  } cases[] = {
      {40, true, 1.0, 0.05, 0, 1},    {40, true, 2.5, 0.3, 30, 6},  {40, true, 4.0, 0.5, -60, 12},
      {40, true, 5.5, 0.6, 80, 20},   {20, true, 3.0, 0.4, 15, 4},  {80, true, 3.5, 0.45, -25, 15},
      {40, false, 1.5, 0.1, 0, 2},    {80, false, 1.5, 0.1, 40, 2}, {12, false, 1.5, 0.1, 0, 2},
      {120, true, 4.5, 0.55, 45, 30},
  };
  engine::MatchWorkspacePtr ws(engine::AllocateMatchWorkspace());
  engine::MatchWorkspacePtr scratch(engine::AllocateMatchWorkspace());
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    for (const Case& c : cases) {
      const auto master = testfeatures::MasterForCount(100 + seed, c.minutiae);
      const auto other = testfeatures::MasterForCount(900 + seed, c.minutiae);
      testfeatures::ImpressionOptions probeOptions;
      testfeatures::ImpressionOptions galleryOptions;
      galleryOptions.jitter = c.jitter;
      galleryOptions.missRate = c.missRate;
      galleryOptions.turn = c.turn;
      galleryOptions.spurious = c.spurious;
      galleryOptions.shiftX = 6.0 * seed;
      Owned probe, gallery;
      testfeatures::MakeImpression(master, probeOptions, seed, probe);
      testfeatures::MakeImpression(c.sameFinger ? master : other, galleryOptions, seed + 50, gallery);
      engine::PrepareProbe(*probe, *ws, engine::kDefaultMatchParameters);
      ExpectDecisionsAsFull(*probe, *gallery, static_cast<int>(seed), *ws, *scratch);
    }
  }
}

// Weak pairs of few minutiae whose second pass lifts the score above what the first pass
// alone could reach (found among such pairs by seed): the bound must count that pass.
TEST(Decision, CountsTheSecondPassOfWeakPairs) {
  engine::MatchWorkspacePtr ws(engine::AllocateMatchWorkspace());
  engine::MatchWorkspacePtr scratch(engine::AllocateMatchWorkspace());
  for (const std::uint32_t seed : {350u, 2254u, 3346u}) {
    testfeatures::ImpressionOptions o;
    o.missRate = 0.3;
    o.spurious = 6;
    o.jitter = 3;
    o.angleJitter = 6;
    const int count = 8 + static_cast<int>(seed % 30);
    const auto master = testfeatures::MasterForCount(7000 + seed, count);
    const auto other = testfeatures::MasterForCount(9000 + seed, count);
    Owned probe, gallery;
    testfeatures::MakeImpression(master, o, 1, probe);
    testfeatures::MakeImpression(seed % 2 ? master : other, o, 2, gallery);
    engine::PrepareProbe(*probe, *ws, engine::kDefaultMatchParameters);
    ExpectDecisionsAsFull(*probe, *gallery, static_cast<int>(seed), *ws, *scratch);
  }
}

// Settings that the window of anchor lengths reads, on genuine and impostor pairs: no
// length tolerance, one below none (no anchor pair is in the window), anchors at any
// distance, at none past 16 bits, and a wider tolerance with far anchors.
TEST(Decision, AgreesUnderOtherAnchorSettings) {
  struct Setting {
    int distanceTolerance, minAnchorDistance;
  } settings[] = {{0, 20}, {-3, 20}, {7, -40000}, {7, 0}, {7, 40000}, {12, 60}};
  engine::MatchWorkspacePtr ws(engine::AllocateMatchWorkspace());
  engine::MatchWorkspacePtr scratch(engine::AllocateMatchWorkspace());
  for (const Setting& setting : settings) {
    engine::MatchParameters params;
    params.DistanceTolerance = setting.distanceTolerance;
    params.MinAnchorDistance = setting.minAnchorDistance;
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
      testfeatures::ImpressionOptions o;
      o.jitter = 2.0;
      o.missRate = 0.2;
      o.turn = 15.0 * seed;
      const auto master = testfeatures::MasterForCount(400 + seed, 50);
      Owned probe, gallery;
      testfeatures::MakeImpression(master, {}, seed, probe);
      testfeatures::MakeImpression(seed % 2 ? master : testfeatures::MasterForCount(500 + seed, 50), o, seed + 20,
                                   gallery);
      engine::PrepareProbe(*probe, *ws, params);
      engine::MatchResult full;
      const int score = engine::MatchPreparedProbe(*gallery, *ws, params, full);
      engine::PreparedSide side;
      engine::PrepareSide(*gallery, scratch->gallery, side, params);
      for (const int threshold : ThresholdsFor(score)) {
        engine::MatchResult result;
        EXPECT_EQ(engine::PreparedSideReaches(side, *ws, params, threshold, result), score >= threshold)
            << setting.distanceTolerance << "/" << setting.minAnchorDistance << " seed " << seed << " at " << threshold;
        EXPECT_EQ(engine::PreparedProbeReaches(*gallery, *ws, params, threshold, result), score >= threshold)
            << setting.distanceTolerance << "/" << setting.minAnchorDistance << " seed " << seed << " at " << threshold;
      }
    }
  }
}

// Untrusted sets: grids past the matcher's, minutiae far outside them, wild angles, kinds
// and spreads (and near copies, which score high).
TEST(Decision, AgreesOnExtremeFeatureSets) {
  engine::MatchWorkspacePtr ws(engine::AllocateMatchWorkspace());
  engine::MatchWorkspacePtr scratch(engine::AllocateMatchWorkspace());
  std::mt19937 rng(23);
  for (int round = 0; round < 60; ++round) {
    Owned probe, gallery;
    testfeatures::MakeExtremeFeatures(rng, probe);
    testfeatures::MakeExtremeFeatures(rng, gallery);
    if (round % 2) {
      engine::CopyFeatureSet(*probe, *gallery);
      gallery->x[0] = 32767;
    }
    engine::PrepareProbe(*probe, *ws, engine::kDefaultMatchParameters);
    ExpectDecisionsAsFull(*probe, *gallery, round, *ws, *scratch);
  }
}

}  // namespace
}  // namespace goldenmatch

namespace landing {

// The decision lands the probe minutiae by a pass of its own where the processor has wide
// vectors: positions, blocks and the landed count must be the search's map's for any trial,
// and the near minutiae it keeps some of those the plain landing keeps, whatever the
// coordinates (untrusted sets bring any 16-bit value) and moves as large as anchors allow.
TEST(Decision, WideLandingMapsAsTheSearchDoes) {
  engine::MatchWorkspacePtr ws(engine::AllocateMatchWorkspace());
  std::mt19937 random(5);
  auto uniform = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  struct Case {
    int probeCount, galleryCount, coordinateLow, coordinateHigh, move, galleryBlocks;
  } cases[] = {{40, 40, 0, 480, 40, 30},
               {7, 63, 0, 300, 60, 19},
               {80, 25, 0, 600, 300, 40},
               {60, 60, 0, 470, 30, 7},
               {9, 9, -32768, 32767, 70000, 40}};
  for (const Case& c : cases) {
    testfeatures::OwnedFeatures probe, gallery;
    probe.SetGrid(30, 30);
    gallery.SetGrid(c.galleryBlocks, c.galleryBlocks);
    auto scatter = [&](testfeatures::OwnedFeatures& f, int n) {
      for (int i = 0; i < n; ++i)
        f.Add(uniform(c.coordinateLow, c.coordinateHigh), uniform(c.coordinateLow, c.coordinateHigh), uniform(0, 359));
    };
    scatter(probe, c.probeCount);
    scatter(gallery, c.galleryCount);
    engine::PrepareMatchSet(*probe, ws->probe, engine::kDefaultMatchParameters);
    engine::PrepareMatchSet(*gallery, ws->gallery, engine::kDefaultMatchParameters);
    const int n = ws->probe.n;
    int wrong = 0, kept = 0;
    for (int trial = 0; trial < 400; ++trial) {
      engine::match_detail::Trial t{};
      t.theta = uniform(0, 359);
      t.c = engine::CosTable[static_cast<std::size_t>(t.theta)];
      t.s = engine::SinTable[static_cast<std::size_t>(t.theta)];
      t.tx = uniform(-c.move, c.move);
      t.ty = uniform(-c.move, c.move);
      t.p1 = uniform(0, n - 1);
      do t.p2 = uniform(0, n - 1);
      while (t.p2 == t.p1);
      std::int16_t where[2][engine::kMatchStride];
      std::uint8_t near[2][engine::kMatchMaxMinutiae + 8];
      std::vector<std::int32_t> mapped[2];
      int o[2], count[2];
      for (const int wide : {0, 1}) {
        count[wide] = engine::match_detail::LandForDecision(*ws, engine::kDefaultMatchParameters, t, wide == 1,
                                                            where[wide], near[wide], o[wide]);
        mapped[wide].assign(ws->mappedX, ws->mappedX + n);
        mapped[wide].insert(mapped[wide].end(), ws->mappedY, ws->mappedY + n);
      }
      kept += count[1];
      bool same = o[0] == o[1] && mapped[0] == mapped[1] &&
                  std::includes(near[0], near[0] + count[0], near[1], near[1] + count[1]);
      for (int k = 0; k < n; ++k) same &= k == t.p1 || k == t.p2 || where[0][k] == where[1][k];
      if (!same && ++wrong <= 3)
        ADD_FAILURE() << c.probeCount << " probe minutiae, turn " << t.theta << ", move " << t.tx << "," << t.ty
                      << ": landed " << o[1] << " for " << o[0] << ", near " << count[1] << " of " << count[0];
    }
    EXPECT_EQ(wrong, 0) << c.probeCount << " probe minutiae";
    if (c.move < 1000) {
      EXPECT_GT(kept, 0) << c.probeCount << " probe minutiae: no trial kept a near minutia";
    }
  }
}

// The cheapest pair bound takes each near probe minutia's best similarity over its row: it
// must see every gallery minutia, the last of a side whatever its count, and nothing past it
// (rows keep what earlier comparisons left there).
TEST(Decision, RowBestsReadEveryGalleryMinutiaAndNoMore) {
  engine::MatchWorkspacePtr ws(engine::AllocateMatchWorkspace());
  for (const int galleryCount : {1, 7, 8, 9, 15, 16, 17, 40, 47, 249, 250}) {
    ws->gallery.n = galleryCount;
    ws->probe.n = 3;
    for (int k = 0; k < 3; ++k) {
      std::fill(ws->sim[k], ws->sim[k] + engine::kMatchStride, std::int16_t{9000});  // left past the side
      std::fill(ws->sim[k], ws->sim[k] + galleryCount, std::int16_t{5});
    }
    ws->sim[0][galleryCount - 1] = 700;  // the last minutia
    ws->sim[1][0] = 600;                 // the first
    std::fill(ws->sim[2], ws->sim[2] + galleryCount, std::int16_t{0});
    std::int16_t best[3];
    engine::match_detail::RowBests(*ws, best);
    EXPECT_EQ(best[0], 700) << galleryCount << " gallery minutiae";
    EXPECT_EQ(best[1], 600) << galleryCount << " gallery minutiae";
    EXPECT_EQ(best[2], 0) << galleryCount << " gallery minutiae";
  }
}

}  // namespace landing

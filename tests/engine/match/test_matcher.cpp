// The minutiae matcher: preparation, compatibility, voting order, alignment, block check,
// second pass and the half-turn, on small hand-made sets and generated impressions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/match/alignment_common.h"
#include "engine/match/match_tables.h"
#include "engine/match/matcher.h"
#include "testsupport/synthetic_features.h"

namespace {

using engine::MatchFeatureSets;
using engine::MatchResult;
using testfeatures::ImpressionOptions;
using testfeatures::OwnedFeatures;

constexpr int kThreshold = 325;  // the fixed security level

class Matcher : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { workspace_ = engine::AllocateMatchWorkspace(); }
  static void TearDownTestSuite() { engine::FreeMatchWorkspace(workspace_); }
  engine::MatchWorkspace& ws() { return *workspace_; }
  int Match(const OwnedFeatures& probe, const OwnedFeatures& gallery, MatchResult* out = nullptr) {
    MatchResult local;
    MatchResult& result = out ? *out : local;
    return MatchFeatureSets(*probe, *gallery, ws(), engine::kDefaultMatchParameters, result);
  }
  static engine::MatchWorkspace* workspace_;
};
engine::MatchWorkspace* Matcher::workspace_ = nullptr;

void Impression(const testfeatures::MasterFinger& m, ImpressionOptions o, std::uint32_t seed, OwnedFeatures& out) {
  testfeatures::MakeImpression(m, o, seed, out);
}

TEST_F(Matcher, SetsOfThreeOrFewerMinutiaeScoreZeroAndLeaveTheResultAlone) {
  const auto master = testfeatures::MasterForCount(7, 40);
  OwnedFeatures full;
  Impression(master, {}, 1, full);
  struct Case {
    int probeCount, galleryCount;
    bool matched;
  } cases[] = {{3, 40, false}, {40, 3, false}, {0, 40, false}, {4, 40, true}, {40, 4, true}};
  for (const auto& c : cases) {
    OwnedFeatures probe(full), gallery(full);
    probe->count = std::min(c.probeCount, full->count);
    gallery->count = std::min(c.galleryCount, full->count);
    MatchResult result;
    result.score = 777;
    result.pairing[0] = 5;
    const int score = Match(probe, gallery, &result);
    if (c.matched) {
      EXPECT_EQ(result.score, score);
      EXPECT_NE(result.pairing[0], 5);
    } else {
      EXPECT_EQ(score, 0);
      EXPECT_EQ(result.score, 777);
      EXPECT_EQ(result.pairing[0], 5);
    }
  }
}

TEST_F(Matcher, EdgesNeedALengthAboveTenAndBelow1024) {
  struct Case {
    int dx, dy, edges;
  } cases[] = {{10, 0, 0}, {11, 0, 1}, {6, 8, 0}, {0, 11, 1}, {1023, 0, 1}, {724, 724, 1}, {725, 725, 0}};
  for (const auto& c : cases) {
    OwnedFeatures f;
    f.SetGrid(64, 64);
    f.Add(0, 0, 0);
    f.Add(c.dx, c.dy, 0);
    engine::PrepareMatchSet(*f, ws().probe, engine::kDefaultMatchParameters);
    EXPECT_EQ(ws().probe.edgeCount, c.edges) << c.dx << "," << c.dy;
    EXPECT_EQ(ws().probe.edges[ws().probe.edgeCount].length, engine::kEdgeSentinel);
  }
}

// The edge list is every pair i < k whose distance lies above the shortest length and below
// 1024, ordered by length and then by (i, k), whatever the shortest length is: none left out
// (lengths of 0 from minutiae on one spot included), none past the longest; for a set of 40
// and one of the largest size, with minutiae on one spot, far apart and near the 1024 limit.
TEST_F(Matcher, EdgeListIsEveryPairInRangeInLengthOrderForAnyShortestLength) {
  OwnedFeatures small, large;
  std::mt19937 random(17);
  for (auto [f, count] : {std::pair{&small, 37}, std::pair{&large, engine::kMatchMaxMinutiae - 3}}) {
    f->SetGrid(20, 25);
    for (int i = 0; i < count; ++i)
      f->Add(static_cast<int>(random() % 700), static_cast<int>(random() % 700), static_cast<int>(random() % 360));
    f->Add((*f)->x[0], (*f)->y[0], 90);        // on the first minutia's spot
    f->Add((*f)->x[1] + 1023, (*f)->y[1], 0);  // 1023 from the second
    f->Add(30000, 30000, 0);                   // far from all
  }
  for (const int shortest : {-5, -1, 0, 10, 300, 1022, 1023, 5000})
    for (const OwnedFeatures* f : {&small, &large}) {
      engine::MatchParameters parameters = engine::kDefaultMatchParameters;
      parameters.MinEdgeLength = shortest;
      engine::PrepareMatchSet(**f, ws().probe, parameters);
      const auto& s = ws().probe;
      std::vector<std::tuple<int, int, int>> want;
      for (int i = 0; i < s.n; ++i)
        for (int k = i + 1; k < s.n; ++k)
          if (s.dist[i][k] > shortest && s.dist[i][k] < engine::kEdgeLengthLimit) want.emplace_back(s.dist[i][k], i, k);
      std::stable_sort(want.begin(), want.end(),
                       [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
      SCOPED_TRACE(std::to_string(s.n) + " minutiae, shortest " + std::to_string(shortest));
      ASSERT_EQ(s.edgeCount, static_cast<int>(want.size()));
      int wrong = 0;
      for (int e = 0; e < s.edgeCount; ++e)
        wrong += static_cast<int>(std::make_tuple(int{s.edges[e].length}, int{s.edges[e].i}, int{s.edges[e].k}) !=
                                  want[static_cast<std::size_t>(e)]);
      EXPECT_EQ(wrong, 0);
      EXPECT_EQ(s.edges[s.edgeCount].length, engine::kEdgeSentinel);
    }
}

TEST_F(Matcher, EdgeListIsSortedByLengthAndKeepsGenerationOrderOnTies) {
  OwnedFeatures f;
  f.SetGrid(20, 20);
  // A square of side 20 plus a far point: four sides of 20, two diagonals of 28.
  f.Add(100, 100, 0);
  f.Add(120, 100, 0);
  f.Add(100, 120, 0);
  f.Add(120, 120, 0);
  f.Add(300, 100, 0);
  engine::PrepareMatchSet(*f, ws().probe, engine::kDefaultMatchParameters);
  const auto& s = ws().probe;
  struct Edge {
    int length, i, k;
  } expected[] = {{20, 0, 1}, {20, 0, 2},  {20, 1, 3},  {20, 2, 3},  {28, 0, 3},
                  {28, 1, 2}, {180, 1, 4}, {181, 3, 4}, {200, 0, 4}, {200, 2, 4}};
  ASSERT_EQ(s.edgeCount, 10);
  for (int e = 0; e < 10; ++e) {
    EXPECT_EQ(s.edges[e].length, expected[e].length) << e;
    EXPECT_EQ(s.edges[e].i, expected[e].i) << e;
    EXPECT_EQ(s.edges[e].k, expected[e].k) << e;
  }
  // Pair tables are consistent in both directions.
  for (int i = 0; i < s.n; ++i)
    for (int k = 0; k < s.n; ++k) {
      if (i == k) continue;
      EXPECT_EQ(s.dist[i][k], s.dist[k][i]);
      EXPECT_EQ((s.dir[i][k] + 180) % 360, s.dir[k][i]);
    }
  // Neighbours are the minutiae within 50 pixels, in index order.
  ASSERT_EQ(s.neighbourCount[0], 3);
  EXPECT_EQ(s.neighbours[0][0], 1);
  EXPECT_EQ(s.neighbours[0][2], 3);
  EXPECT_EQ(s.neighbourCount[4], 0);
}

// Pair distances and directions are made eight pairs at a time where the processor allows,
// and the tables' other half by transposing blocks: every pair must still follow the
// one-pair rules both ways round (the reverse pair at the same distance, half a turn on),
// for coincident points, axes, diagonals, the far corners of the coordinate range (squared
// distances past 32 bits) and scattered points, at every place of a row (the last group of a
// row ends past the set) and for sets past the last whole block.
TEST_F(Matcher, PairTablesFollowTheOnePairRulesEverywhere) {
  std::vector<std::pair<int, int>> points = {
      {0, 0},          {0, 0},          {5, 0},    {0, 5},    {-5, 0},    {0, -5},        {7, 7},
      {-7, 7},         {7, -7},         {-7, -7},  {1023, 0}, {724, 724}, {32767, 32767}, {-32768, -32768},
      {-32768, 32767}, {32767, -32768}, {3, 1000}, {1000, 3}, {-1, 2},    {2, -1}};
  std::mt19937 random(7);
  std::uniform_int_distribution<int> wide(-32768, 32767), near(-600, 600);
  while (points.size() < engine::kMatchMaxMinutiae)
    points.emplace_back(points.size() % 3 ? near(random) : wide(random),
                        points.size() % 2 ? near(random) : wide(random));
  for (const int n : {2, 9, 17, 40, 241, engine::kMatchMaxMinutiae}) {
    OwnedFeatures f;
    f.SetGrid(20, 20);
    for (int i = 0; i < n; ++i) f.Add(points[i].first, points[i].second, 0);
    engine::PrepareMatchSet(*f, ws().probe, engine::kDefaultMatchParameters);
    const auto& s = ws().probe;
    ASSERT_EQ(s.n, n);
    int wrong = 0;
    for (int i = 0; i < n; ++i)
      for (int k = i + 1; k < n; ++k) {
        const std::int64_t dx = points[k].first - points[i].first, dy = points[k].second - points[i].second;
        const std::int64_t squared = dx * dx + dy * dy;
        const int distance =
            squared > 0xFFFFFFFFll ? 32767 : std::min(engine::IntegerSqrt(static_cast<std::uint32_t>(squared)), 32767);
        const int direction = engine::AngleOf(static_cast<int>(dx), static_cast<int>(dy));
        const bool ok = s.dist[i][k] == distance && s.dir[i][k] == direction && s.dist[k][i] == distance &&
                        s.dir[k][i] == (direction + 180) % 360;
        if (!ok && ++wrong <= 5)
          ADD_FAILURE() << n << " minutiae, pair " << i << "," << k << ": " << dx << "," << dy << " gave "
                        << s.dist[i][k] << ", " << s.dir[i][k] << " and back " << s.dist[k][i] << ", " << s.dir[k][i];
      }
    EXPECT_EQ(wrong, 0) << n << " minutiae";
  }
}

TEST_F(Matcher, CompatibilityDependsOnTurnSpreadAndKind) {
  struct Case {
    int probeAngle, probeSpread, probeKind, galleryAngle, gallerySpread, galleryKind, sim;
  } cases[] = {
      {0, 0, 0, 0, 0, 0, 1000},   {110, 0, 0, 0, 0, 0, 1000}, {111, 0, 0, 0, 0, 0, 0},   {249, 0, 0, 0, 0, 0, 0},
      {250, 0, 0, 0, 0, 0, 1000}, {180, 0, 0, 0, 0, 0, 0},    {0, 10, 0, 0, 13, 0, 900}, {0, 13, 1, 0, 10, 0, 720},
      {0, 0, 0, 0, 29, 0, 40},    {0, 0, 0, 0, 30, 0, 0},     {0, 200, 0, 0, 0, 0, 0},   {45, 5, 1, 300, 5, 1, 1000},
  };
  for (const auto& c : cases) {
    OwnedFeatures p, g;
    p.SetGrid(4, 4);
    g.SetGrid(4, 4);
    p.Add(10, 10, c.probeAngle, c.probeKind, c.probeSpread);
    g.Add(10, 10, c.galleryAngle, c.galleryKind, c.gallerySpread);
    engine::PrepareMatchSet(*p, ws().probe, engine::kDefaultMatchParameters);
    engine::PrepareMatchSet(*g, ws().gallery, engine::kDefaultMatchParameters);
    engine::BuildCompatibility(ws(), engine::kDefaultMatchParameters);
    EXPECT_EQ(ws().sim[0][0], c.sim) << c.probeAngle << " vs " << c.galleryAngle;
    EXPECT_EQ(ws().compatibleCount[0], c.sim != 0 ? 1 : 0);
  }
}

// Each probe minutia's best gallery minutia is where its largest count first comes (rows
// shorter than a vector group, ties across groups and in the tail, counts too large for 16
// bits), and the ranking is by votes, then probe index, for small counts and for counts past
// 1024.
// Whole rows against the rule, for gallery sizes around the vector widths and past the
// widest rows (where the last minutiae are done one at a time), random kinds and spreads, and
// parameters other than the defaults.
TEST_F(Matcher, CompatibilityRowsFollowTheRule) {
  std::mt19937 rng(5);
  auto randomSet = [&rng](int count, OwnedFeatures& out) {
    out.SetGrid(16, 16);
    for (int i = 0; i < count; ++i)
      out.Add(static_cast<int>(rng() % 250), static_cast<int>(rng() % 250), static_cast<int>(rng() % 360),
              static_cast<int>(rng() % 3), static_cast<int>(rng() % 60));
  };
  engine::MatchParameters narrow;
  narrow.MaxRotation = 30;
  narrow.AngleTolerance = 10;
  narrow.SpreadSpan = 45;
  narrow.KindMismatchWeight = 3;
  for (const auto& params : {engine::kDefaultMatchParameters, narrow})
    for (const auto& [probeCount, galleryCount] :
         {std::pair{7, 4}, std::pair{7, 16}, std::pair{7, 17}, std::pair{7, 47}, std::pair{3, 241}, std::pair{3, 250},
          std::pair{250, 31}}) {
      OwnedFeatures a, b;
      randomSet(probeCount, a);
      randomSet(galleryCount, b);
      engine::PrepareMatchSet(*a, ws().probe, params);
      engine::PrepareMatchSet(*b, ws().gallery, params);
      engine::BuildCompatibility(ws(), params);
      const auto& p = ws().probe;
      const auto& g = ws().gallery;
      const int cut = params.MaxRotation + params.AngleTolerance;
      for (int i = 0; i < p.n; ++i) {
        int count = 0;
        for (int k = 0; k < g.n; ++k) {
          const int d = ((g.angle[k] - p.angle[i]) % 360 + 360) % 360;
          const int gap = std::abs(g.spread[k] - p.spread[i]);
          const int weight = gap < params.SpreadSpan ? 100 - 100 * gap / params.SpreadSpan : 0;
          const int factor = g.kind[k] == p.kind[i] ? 10 : params.KindMismatchWeight;
          const int sim = (d <= cut || d >= 360 - cut) ? factor * weight : 0;
          ASSERT_EQ(ws().diff[i][k], d) << probeCount << "x" << galleryCount << " at " << i << "," << k;
          ASSERT_EQ(ws().sim[i][k], sim) << probeCount << "x" << galleryCount << " at " << i << "," << k;
          count += static_cast<int>(sim != 0);
        }
        ASSERT_EQ(ws().compatibleCount[i], count) << probeCount << "x" << galleryCount << " row " << i;
      }
    }
}

// Every spread span the weights take (1..256) against every spread difference, and kind
// mismatch weights of none, a negative one and one whose products pass 16 bits: each pair's
// similarity is the weight times the kind factor, cut to 16 bits as the tables hold it.
TEST_F(Matcher, CompatibilityHoldsForEverySpreadSpan) {
  OwnedFeatures a, b;
  a.SetGrid(16, 16);
  b.SetGrid(16, 16);
  for (const int spread : {0, 255, 128}) a.Add(10, 10, 0, spread == 128 ? 1 : 0, spread);
  for (int k = 0; k < 250; ++k) b.Add(k, 20, 0, k % 2, k);
  engine::PrepareMatchSet(*a, ws().probe, engine::kDefaultMatchParameters);
  engine::PrepareMatchSet(*b, ws().gallery, engine::kDefaultMatchParameters);
  const auto& p = ws().probe;
  const auto& g = ws().gallery;
  ASSERT_EQ(g.n, 250);
  for (const int mismatch : {0, -7, 1000})
    for (int span = 1; span <= 256; ++span) {
      engine::MatchParameters params;
      params.SpreadSpan = span;
      params.KindMismatchWeight = mismatch;
      engine::BuildCompatibility(ws(), params);
      for (int i = 0; i < p.n; ++i)
        for (int k = 0; k < g.n; ++k) {
          const int gap = std::abs(g.spread[k] - p.spread[i]);
          const int weight = gap < span ? 100 - 100 * gap / span : 0;
          const int factor = g.kind[k] == p.kind[i] ? 10 : mismatch;
          ASSERT_EQ(ws().sim[i][k], static_cast<std::int16_t>(factor * weight))
              << "span " << span << ", mismatch " << mismatch << " at " << i << "," << k;
        }
    }
}

TEST_F(Matcher, CandidatesRankByVotesThenByProbeIndex) {
  struct Case {
    int probes, galleries;
    std::vector<int> votes;  // probes x galleries
    std::vector<engine::MatchCandidate> expected;
  } cases[] = {
      {5, 3, {0, 7, 7, 8, 1, 0, 0, 0, 0, 7, 0, 0, 2, 9, 3}, {{4, 1, 9}, {1, 0, 8}, {0, 1, 7}, {3, 0, 7}, {2, 0, 0}}},
      {5,
       9,
       {0, 5, 0, 0, 0, 5, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 4, 2, 0, 0, 6, 6, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1},
       {{3, 3, 6}, {0, 1, 5}, {2, 8, 4}, {1, 7, 3}, {4, 0, 1}}},
      {3, 4, {1500, 0, 1500, 2, 0, 1024, 0, 0, 0, 0, 0, 1500}, {{0, 0, 1500}, {2, 3, 1500}, {1, 1, 1024}}},
      // Counts from 32767 on (a larger one after it), ties across two groups of eight and the
      // tail, a largest count only in the tail, and 32767 itself as the largest.
      {4,
       17,
       {0, 0, 32767, 0, 0, 0, 0, 0, 0, 40000, 0, 0, 0,     0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 2, 0,     0, 0, 0, 3, 0, 0, 3,     3, 2, 0,     0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0,     0, 5, 0, 0, 0, 0, 32767, 0, 0, 32767, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       {{0, 9, 40000}, {3, 4, 32767}, {2, 16, 5}, {1, 12, 3}}},
  };
  for (const Case& c : cases) {
    ws().probe.n = c.probes;
    ws().gallery.n = c.galleries;
    for (int i = 0; i < c.probes; ++i) {
      for (int k = 0; k < c.galleries; ++k) ws().votes[i][k] = c.votes[static_cast<std::size_t>(i * c.galleries + k)];
      // What lies past the row's end is left from other comparisons and must not count.
      for (int k = c.galleries; k < c.galleries + 16; ++k) ws().votes[i][k] = 99999;
    }
    engine::RankCandidates(ws());
    ASSERT_EQ(ws().candidateCount, c.probes);
    for (int r = 0; r < c.probes; ++r) {
      const engine::MatchCandidate& want = c.expected[static_cast<std::size_t>(r)];
      EXPECT_EQ(ws().candidates[r].probe, want.probe) << c.galleries << " galleries, rank " << r;
      EXPECT_EQ(ws().candidates[r].gallery, want.gallery) << c.galleries << " galleries, rank " << r;
      EXPECT_EQ(ws().candidates[r].votes, want.votes) << c.galleries << " galleries, rank " << r;
    }
  }
}

// The plain edge walk: every probe edge against every gallery edge within the length
// tolerance, after dropping the longest edges of both lists while their product is too large.
void ReferenceVotes(const engine::MatchWorkspace& ws, int angleTolerance, int distanceTolerance, int maxRotation,
                    std::vector<int>& votes) {
  const auto& p = ws.probe;
  const auto& g = ws.gallery;
  votes.assign(static_cast<std::size_t>(p.n * g.n), 0);
  int lp = p.edgeCount, lg = g.edgeCount;
  while (static_cast<long>(lp - 1) * (lg - 1) > 250000) {
    int longest = std::max(lp ? p.edges[lp - 1].length : 0, lg ? g.edges[lg - 1].length : 0);
    if (longest <= 100) break;
    while (lp && p.edges[lp - 1].length >= longest) --lp;
    while (lg && g.edges[lg - 1].length >= longest) --lg;
  }
  auto agree = [angleTolerance](int d) {
    d = std::abs(d);
    return d <= angleTolerance || d >= 360 - angleTolerance;
  };
  for (int i = 0; i < lp; ++i)
    for (int j = 0; j < lg; ++j) {
      const auto& e = p.edges[i];
      const auto& f = g.edges[j];
      if (std::abs(e.length - f.length) > distanceTolerance) continue;
      const int a = e.i, b = e.k, a2 = f.i, b2 = f.k;
      if (ws.sim[a][a2] == 0 || ws.sim[b][b2] == 0) continue;
      if (!agree(g.rel[a2][b2] - p.rel[a][b])) continue;
      const int r = ((g.dir[a2][b2] - p.dir[a][b]) % 360 + 360) % 360;
      if (r > maxRotation && r < 360 - maxRotation) continue;
      if (!agree(ws.diff[a][a2] - r) || !agree(ws.diff[b][b2] - r)) continue;
      ++votes[a * g.n + a2];
      ++votes[b * g.n + b2];
    }
}

// Angle tolerances within and wider than a group of the probe's edge index, the second with
// the same prepared probe (its index must follow the tolerance), and one that takes every
// angle; length tolerances of none and of more than any length and 16 bits (windows of many
// vectors); a narrower largest rotation.
TEST_F(Matcher, VotesEqualThePlainEdgeWalk) {
  for (int count : {8, 20, 40, 80, 160}) {
    for (std::uint32_t seed = 0; seed < 4; ++seed) {
      const auto master = testfeatures::MasterForCount(600 + seed, count);
      OwnedFeatures a, b;
      ImpressionOptions o;
      o.turn = 12.0 * seed - 20;
      Impression(master, {}, seed, a);
      Impression(seed == 3 ? testfeatures::MasterForCount(700, count) : master, o, seed + 9, b);
      engine::PrepareMatchSet(*a, ws().probe, engine::kDefaultMatchParameters);
      engine::PrepareMatchSet(*b, ws().gallery, engine::kDefaultMatchParameters);
      for (const auto& [angleTolerance, distanceTolerance, maxRotation] :
           {std::tuple{20, 7, 90}, std::tuple{35, 7, 90}, std::tuple{20, 7, 90}, std::tuple{20, 0, 90},
            std::tuple{20, 40000, 90}, std::tuple{20, 7, 30}, std::tuple{190, 7, 90}}) {
        engine::MatchParameters params;
        params.AngleTolerance = angleTolerance;
        params.DistanceTolerance = distanceTolerance;
        params.MaxRotation = maxRotation;
        engine::BuildCompatibility(ws(), params);
        engine::VotePairs(ws(), params);
        std::vector<int> expected;
        ReferenceVotes(ws(), angleTolerance, distanceTolerance, maxRotation, expected);
        long total = 0;
        for (int i = 0; i < ws().probe.n; ++i)
          for (int k = 0; k < ws().gallery.n; ++k) {
            ASSERT_EQ(ws().votes[i][k], expected[static_cast<std::size_t>(i * ws().gallery.n + k)])
                << count << "/" << seed << "/" << angleTolerance << "/" << distanceTolerance << "/" << maxRotation
                << " at " << i << "," << k;
            total += ws().votes[i][k];
          }
        if (seed != 3) {
          EXPECT_GT(total, 0) << count;
        }
      }
    }
  }
}

TEST_F(Matcher, ConsistentPairsFollowTheFirstAnchorRule) {
  const auto& params = engine::kDefaultMatchParameters;
  auto agree = [](int d) {
    d = std::abs(d);
    return d <= 20 || d >= 340;
  };
  for (int count : {12, 40, 90}) {
    const auto master = testfeatures::MasterForCount(800 + count, count);
    OwnedFeatures a, b;
    ImpressionOptions o;
    o.turn = 14;
    Impression(master, {}, 1, a);
    Impression(master, o, 2, b);
    engine::PrepareMatchSet(*a, ws().probe, params);
    engine::PrepareMatchSet(*b, ws().gallery, params);
    engine::BuildCompatibility(ws(), params);
    const auto& p = ws().probe;
    const auto& g = ws().gallery;
    for (int i = 0; i < p.n; ++i) std::memset(ws().marked[i], 0, engine::kMatchStride);
    for (int p1 = 0; p1 < p.n; p1 += 3)
      for (int g1 = 0; g1 < g.n; g1 += 5) {
        engine::CollectConsistentPairs(ws(), params, p1, g1);
        for (int k = 0; k < p.n; ++k) {
          std::vector<int> expected;
          const int d = p.dist[p1][k];
          for (int L = 0; L < g.n && d >= 10; ++L) {
            const int dg = g.dist[g1][L];
            if (ws().sim[k][L] == 0 || dg < std::max(d - 7, 10) || dg > d + 7) continue;
            if (!agree(g.rel[g1][L] - p.rel[p1][k])) continue;
            const int r = ((g.dir[g1][L] - p.dir[p1][k]) % 360 + 360) % 360;
            if (r > 90 && r < 270) continue;
            if (!agree(ws().diff[p1][g1] - r) || !agree(ws().diff[k][L] - r)) continue;
            expected.push_back(L);
          }
          std::vector<int> got(ws().consistent[k], ws().consistent[k] + ws().consistentCount[k]);
          ASSERT_EQ(got, expected) << count << ": anchor " << p1 << "/" << g1 << " k " << k;
          for (int L = 0; L < g.n; ++L) ASSERT_EQ(ws().marked[k][L] != 0, std::count(got.begin(), got.end(), L) == 1);
        }
      }
  }
}

// The first pass's pairing under its own alignment, worked out plainly: each probe minutia
// but the anchors landing on a present gallery block, in index order, takes the nearest
// untaken gallery minutia within the pairing radius that lands back on a present probe block
// (not an anchor), is consistent with the first anchor and turned like the alignment; of
// equal distances, the higher index. Returns the pairs but the anchors; o and j count the
// landed minutiae each way, anchors left out.
std::vector<int> PlainPairing(const engine::MatchWorkspace& ws, const engine::MatchParameters& params,
                              const engine::MatchAlignment& a, int& o, int& j) {
  const auto& p = ws.probe;
  const auto& g = ws.gallery;
  const int p1 = a.anchor1, p2 = a.anchor2, g1 = a.pairing[p1], g2 = a.pairing[p2];
  const int c = engine::CosTable[a.theta], s = engine::SinTable[a.theta], t = params.AngleTolerance;
  auto agree = [t](int d) { return std::abs(d) <= t || std::abs(d) >= 360 - t; };
  auto lands = [](const engine::MatchSet& side, int x, int y) {
    return x > 0 && y > 0 && x < 16 * side.columns && y < 16 * side.rows && side.presence[y / 16][x / 16] != 0;
  };
  auto consistent = [&](int k, int L) {
    const int d = p.dist[p1][k], length = g.dist[g1][L];
    if (d < params.MinEdgeLength || ws.sim[k][L] == 0) return false;
    if (length < std::max(d - params.DistanceTolerance, params.MinEdgeLength) || length > d + params.DistanceTolerance)
      return false;
    const int r = ((g.dir[g1][L] - p.dir[p1][k]) % 360 + 360) % 360;
    return agree(g.rel[g1][L] - p.rel[p1][k]) && (r <= params.MaxRotation || r >= 360 - params.MaxRotation) &&
           agree(ws.diff[p1][g1] - r) && agree(ws.diff[k][L] - r);
  };
  std::vector<int> pairing(static_cast<std::size_t>(p.n), -1);
  std::vector<bool> open(static_cast<std::size_t>(g.n));
  o = j = 0;
  for (int L = 0; L < g.n; ++L) {
    const int x = g.x[L] - a.tx, y = g.y[L] - a.ty;
    open[L] = L != g1 && L != g2 && lands(p, (x * c + y * s + 512) >> 10, (y * c - x * s + 512) >> 10);
    j += open[L];
  }
  const long radius = static_cast<long>(params.DistanceTolerance + 1) * (params.DistanceTolerance + 1);
  for (int k = 0; k < p.n; ++k) {
    const int mx = a.tx + ((c * p.x[k] - s * p.y[k] + 512) >> 10), my = a.ty + ((c * p.y[k] + s * p.x[k] + 512) >> 10);
    if (k == p1 || k == p2 || !lands(g, mx, my)) continue;
    ++o;
    long best = radius;
    for (int L = 0; L < g.n; ++L) {
      const long d2 = static_cast<long>(g.x[L] - mx) * (g.x[L] - mx) + static_cast<long>(g.y[L] - my) * (g.y[L] - my);
      if (!open[L] || d2 > best || !agree(ws.diff[k][L] - a.theta) || !consistent(k, L)) continue;
      best = d2;
      pairing[k] = L;
    }
    if (pairing[k] >= 0) open[pairing[k]] = false;
  }
  return pairing;
}

// Compares the first pass's kept pairing and overlap with PlainPairing's; returns the pairs
// but the anchors, and counts in copiesTaken those taken with gallery minutiae from `copied` on.
int ExpectPlainPairing(const engine::MatchWorkspace& ws, const engine::MatchParameters& params, int copied,
                       int& copiesTaken, const std::string& tag) {
  const engine::MatchAlignment& first = ws.first;
  if (first.pairCount == 0) return 0;
  int landed = 0, free = 0;
  const std::vector<int> expected = PlainPairing(ws, params, first, landed, free);
  const int count = static_cast<int>(std::count_if(expected.begin(), expected.end(), [](int L) { return L >= 0; }));
  for (int k = 0; k < ws.probe.n; ++k) {
    if (k == first.anchor1 || k == first.anchor2) continue;
    EXPECT_EQ(first.pairing[k], expected[static_cast<std::size_t>(k)]) << tag << " probe " << k;
    copiesTaken += first.pairing[k] >= copied;
  }
  EXPECT_EQ(first.pairCount, count + 2) << tag;
  EXPECT_EQ(first.overlap, count >= 10 ? std::max(landed, free) : landed + free - count) << tag;
  return count;
}

// Pairing tolerances for which the search finds partners by the blocks within reach and
// for which it walks the first anchor's consistent lists; genuine and impostor pairs, and
// galleries holding copies of some minutiae (partners at equal distances).
TEST_F(Matcher, FirstPassPairsTheNearestFreeConsistentPartner) {
  int pairs = 0, copiesTaken = 0;
  for (const int tolerance : {7, 0, -3, 12, 15, 16, 30}) {
    engine::MatchParameters params;
    params.DistanceTolerance = tolerance;
    for (std::uint32_t seed = 0; seed < 6; ++seed) {
      const auto master = testfeatures::MasterForCount(900 + seed, 40);
      OwnedFeatures a, b;
      ImpressionOptions o;
      o.turn = 9.0 * seed - 20;
      Impression(master, {}, seed, a);
      Impression(seed == 5 ? testfeatures::MasterForCount(950, 40) : master, o, seed + 30, b);
      const int copied = b->count;
      if (seed % 2 == 1)
        for (int i = 0; i < copied; i += 3) b.Add(b->x[i], b->y[i], b->angle[i], b->kind[i], b->spread[i]);
      MatchResult result;
      MatchFeatureSets(*a, *b, ws(), params, result);
      pairs += ExpectPlainPairing(ws(), params, copied, copiesTaken,
                                  "tolerance " + std::to_string(tolerance) + " seed " + std::to_string(seed));
    }
  }
  EXPECT_GT(pairs, 200);
  EXPECT_GT(copiesTaken, 10);
}

// The second pass's pairing under its own alignment, worked out plainly: of the first pass's
// pairs, its two anchors and those (anchors left out) whose probe minutia maps within the
// pairing radius of its partner, turned like the alignment, with relative angles from the
// first anchor's pair that agree.
std::vector<int> PlainSurvivors(const engine::MatchWorkspace& ws, const engine::MatchParameters& params) {
  const auto& p = ws.probe;
  const auto& g = ws.gallery;
  const engine::MatchAlignment& first = ws.first;
  const engine::MatchAlignment& a = ws.second;
  const int i = a.anchor1, w = a.anchor2, pi = first.pairing[i], t = params.AngleTolerance;
  const int c = engine::CosTable[a.theta], s = engine::SinTable[a.theta];
  auto agree = [t](int d) { return std::abs(d) <= t || std::abs(d) >= 360 - t; };
  const long radius = static_cast<long>(params.DistanceTolerance + 1) * (params.DistanceTolerance + 1);
  std::vector<int> pairing(static_cast<std::size_t>(p.n), -1);
  for (int k = 0; k < p.n; ++k) {
    const int gk = first.pairing[k];
    if (gk < 0 || k == i || k == w) continue;
    const long dx = a.tx + ((c * p.x[k] - s * p.y[k] + 512) >> 10) - g.x[gk];
    const long dy = a.ty + ((c * p.y[k] + s * p.x[k] + 512) >> 10) - g.y[gk];
    if (dx * dx + dy * dy <= radius && agree(ws.diff[k][gk] - a.theta) && agree(p.rel[i][k] - g.rel[pi][gk]))
      pairing[static_cast<std::size_t>(k)] = gk;
  }
  pairing[static_cast<std::size_t>(i)] = pi;
  pairing[static_cast<std::size_t>(w)] = first.pairing[w];
  return pairing;
}

// Pairing tolerances for which the second pass surveys the pairs eight at a time and for
// which it takes them one by one, on weak genuine and impostor pairs.
TEST_F(Matcher, SecondPassKeepsThePairsItsAlignmentHolds) {
  int kept = 0, refined = 0;
  for (const int tolerance : {7, 0, 15, 16, 30}) {
    engine::MatchParameters params;
    params.DistanceTolerance = tolerance;
    for (std::uint32_t seed = 0; seed < 40; ++seed) {
      OwnedFeatures a, b;
      ImpressionOptions o;
      o.missRate = 0.3;
      o.jitter = 3;
      const auto master = testfeatures::MasterForCount(5000 + seed, 10 + seed % 30);
      Impression(master, o, 1, a);
      Impression(seed % 3 ? master : testfeatures::MasterForCount(6000 + seed, 20), o, 2, b);
      MatchResult result;
      MatchFeatureSets(*a, *b, ws(), params, result);
      if (ws().first.pairCount == 0 || engine::RefineAlignment(ws(), params) == 0) continue;
      const std::vector<int> expected = PlainSurvivors(ws(), params);
      for (int k = 0; k < ws().probe.n; ++k)
        ASSERT_EQ(ws().second.pairing[k], expected[static_cast<std::size_t>(k)])
            << "tolerance " << tolerance << " seed " << seed << " probe " << k;
      const int count = static_cast<int>(std::count_if(expected.begin(), expected.end(), [](int L) { return L >= 0; }));
      EXPECT_EQ(ws().second.pairCount, count) << tolerance << "/" << seed;
      kept += count - 2;
      ++refined;
    }
  }
  EXPECT_GT(refined, 100);
  EXPECT_GT(kept, 300);
}

// The searches keep an alignment only when its SquareOver beats the best so far; they tell it
// without dividing. Around the quotient's steps, and either side of where SquareOver switches
// to dividing first.
TEST(AlignmentScore, ExceedsAgreesWithTheQuotient) {
  for (const std::int64_t n : {0, 1, 7, 100, 4095, 32766, 32767, 32768, 32769, 100000, 2000000})
    for (const std::int64_t h : {-1, 0, 1, 2, 3, 17, 40, 250, 33000}) {
      const std::int64_t q = engine::match_detail::SquareOver(n, h);
      for (const std::int64_t least : {q - 1, q, q + 1}) {
        if (least < 0) continue;
        EXPECT_EQ(engine::match_detail::SquareOverExceeds(n, h, least), q > least) << n << "/" << h << "/" << least;
      }
    }
}

TEST_F(Matcher, IdenticalSetsAlignWithoutTurnOrShift) {
  for (int count : {12, 40, 80}) {
    OwnedFeatures f;
    Impression(testfeatures::MasterForCount(count, count), {}, 3, f);
    MatchResult result;
    const int score = Match(f, f, &result);
    EXPECT_GE(score, 9000) << count;
    EXPECT_EQ(result.rotation, 0);
    EXPECT_EQ(result.translationX, 0);
    EXPECT_EQ(result.translationY, 0);
    for (int k = 0; k < f->count; ++k) EXPECT_EQ(result.pairing[k], k) << k;
    // Every overlapping block agrees with itself, so the block check keeps the score.
    engine::MatchAlignment identity;
    EXPECT_EQ(engine::CheckBlockConsistency(ws().probe, ws().gallery, identity, 5000), 5000);
  }
}

TEST_F(Matcher, TurnedAndShiftedImpressionsMatchWithinNinetyDegrees) {
  struct Case {
    double turn;
    int shiftX, shiftY;
    bool match;
  } cases[] = {
      {0, 0, 0, true},    {30, 20, -15, true},   {-30, -10, 25, true}, {15, 40, 0, true},  {-45, 0, -30, true},
      {120, 0, 0, false}, {-120, 10, 10, false}, {180, 0, 0, false},   {100, 0, 0, false},
  };
  ImpressionOptions clean;
  const auto master = testfeatures::MasterForCount(11, 40);
  OwnedFeatures probe;
  Impression(master, clean, 100, probe);
  for (const auto& c : cases) {
    ImpressionOptions o = clean;
    o.turn = c.turn;
    o.shiftX = c.shiftX;
    o.shiftY = c.shiftY;
    OwnedFeatures gallery;
    Impression(master, o, 200, gallery);
    MatchResult result;
    const int score = Match(probe, gallery, &result);
    if (c.match) {
      EXPECT_GE(score, kThreshold) << "turn " << c.turn;
      int error = std::abs(result.rotation - static_cast<int>((c.turn + 360)) % 360);
      EXPECT_LE(std::min(error, 360 - error), 10) << "turn " << c.turn;
    } else {
      EXPECT_LT(score, kThreshold) << "turn " << c.turn;
    }
  }
}

TEST_F(Matcher, DifferentFingersStayBelowTheThreshold) {
  for (std::uint32_t seed = 0; seed < 12; ++seed) {
    OwnedFeatures a, b;
    Impression(testfeatures::MasterForCount(1000 + seed, 40), {}, 1, a);
    Impression(testfeatures::MasterForCount(2000 + seed, 40), {}, 2, b);
    EXPECT_LT(Match(a, b), kThreshold) << seed;
  }
}

TEST_F(Matcher, MoreThan250MinutiaeAreMatchedOnTheFirst250) {
  const auto master = testfeatures::MakeMaster(5, 600, 1000);
  ImpressionOptions o;
  o.columns = 62;
  o.rows = 62;
  o.missRate = 0;
  o.spurious = 0;
  OwnedFeatures big;
  Impression(master, o, 1, big);
  ASSERT_GT(big->count, 300);
  big->count = 300;
  MatchResult result;
  EXPECT_GE(Match(big, big, &result), 9000);
  EXPECT_EQ(ws().probe.n, 250);
  EXPECT_EQ(result.pairCount, 250);
  for (int k = 0; k < 250; ++k) EXPECT_EQ(result.pairing[k], k);
}

TEST_F(Matcher, BlockCheckScalesByAgreementAndOverlap) {
  struct Case {
    std::uint8_t probeValue, galleryValue;
    int tx, ty, expected;
  } cases[] = {
      {40, 40, 0, 0, 1000},  // 81 of 100 blocks overlap (the first row and column never do)
      {0, 20, 0, 0, 1000},   // 30 degrees apart still agree
      {0, 21, 0, 0, 0},      // 31 degrees apart do not
      {0, 40, 0, 0, 0},
      {40, 40, 112, 0, 540},  // 27 of 100 blocks overlap: the score is scaled by 2 x 27 %
      {40, 40, 1000, 0, 0},   // no overlap at all
      // Centres mapped past 16 bits are off the grid, not wrapped back onto it.
      {40, 40, 65536 + 112, 0, 0},
      {40, 40, 0, -65536, 0},
  };
  for (const auto& c : cases) {
    OwnedFeatures p, g;
    p.SetGrid(10, 10, c.probeValue);
    g.SetGrid(10, 10, c.galleryValue);
    for (int i = 0; i < 4; ++i) p.Add(20 + 30 * i, 40, 0), g.Add(20 + 30 * i, 40, 0);
    engine::PrepareMatchSet(*p, ws().probe, engine::kDefaultMatchParameters);
    engine::PrepareMatchSet(*g, ws().gallery, engine::kDefaultMatchParameters);
    engine::MatchAlignment a;
    a.tx = c.tx;
    a.ty = c.ty;
    EXPECT_EQ(engine::CheckBlockConsistency(ws().probe, ws().gallery, a, 1000), c.expected)
        << int(c.probeValue) << "/" << int(c.galleryValue) << " tx " << c.tx;
  }
}

TEST_F(Matcher, PreparedProbeGivesTheSameScoresAsSingleMatches) {
  const auto master = testfeatures::MasterForCount(21, 40);
  OwnedFeatures probe;
  Impression(master, {}, 1, probe);
  std::vector<OwnedFeatures> gallery(6);
  for (int i = 0; i < 6; ++i) {
    ImpressionOptions o;
    o.turn = 10 * i - 20;
    Impression(i % 2 ? master : testfeatures::MasterForCount(300 + i, 40), o, 50 + i, gallery[i]);
  }
  std::vector<int> single;
  for (auto& g : gallery) single.push_back(Match(probe, g));
  engine::PrepareProbe(*probe, ws(), engine::kDefaultMatchParameters);
  for (int i = 0; i < 6; ++i) {
    MatchResult result;
    EXPECT_EQ(engine::MatchPreparedProbe(*gallery[i], ws(), engine::kDefaultMatchParameters, result), single[i]) << i;
  }
}

TEST_F(Matcher, ReusingTheWorkspaceLeavesNoTrace) {
  const auto m1 = testfeatures::MasterForCount(31, 60), m2 = testfeatures::MasterForCount(32, 20);
  OwnedFeatures a, b, c, d;
  ImpressionOptions turned;
  turned.turn = 25;
  Impression(m1, {}, 1, a);
  Impression(m1, turned, 2, b);
  Impression(m2, {}, 3, c);
  Impression(m2, turned, 4, d);
  const int ab = Match(a, b);
  const int cd = Match(c, d);
  EXPECT_EQ(Match(a, b), ab);
  EXPECT_EQ(Match(c, d), cd);
  EXPECT_EQ(Match(c, a), Match(c, a));
}

// Weak first scores (1..999) are averaged with the second pass; a second pass that ends at
// 0 (nothing survives, or its alignment fails the block check) halves the score.
TEST_F(Matcher, WeakScoresAverageBothPassesAndHalveWhenTheSecondFindsNothing) {
  const auto& params = engine::kDefaultMatchParameters;
  int weak = 0, halved = 0;
  for (std::uint32_t seed = 0; seed < 1000; ++seed) {
    OwnedFeatures a, b;
    ImpressionOptions o;
    o.missRate = 0.3;
    o.spurious = 6;
    o.jitter = 3;
    o.angleJitter = 6;
    const int count = 8 + seed % 30;
    const auto m1 = testfeatures::MasterForCount(7000 + seed, count);
    const auto m2 = testfeatures::MasterForCount(9000 + seed, count);
    Impression(m1, o, 1, a);
    Impression(seed % 2 ? m1 : m2, o, 2, b);
    if (a->count < 4 || b->count < 4) continue;
    engine::PrepareMatchSet(*a, ws().probe, params);
    engine::PrepareMatchSet(*b, ws().gallery, params);
    engine::BuildCompatibility(ws(), params);
    engine::VotePairs(ws(), params);
    int s1 = engine::SearchAlignment(ws(), params);
    if (s1 != 0) s1 = engine::CheckBlockConsistency(ws().probe, ws().gallery, ws().first, s1);
    if (s1 < 1 || s1 > 999) continue;
    ++weak;
    int s2 = engine::RefineAlignment(ws(), params);
    if (s2 != 0) s2 = engine::CheckBlockConsistency(ws().probe, ws().gallery, ws().second, s2);
    if (s2 == 0) ++halved;
    ASSERT_EQ(Match(a, b), (s1 + s2) / 2) << seed;
  }
  EXPECT_GT(weak, 100);
  EXPECT_GT(halved, 0);
}

// With every direction inside a narrow fan, a 120-degree turn moves all of them beyond the
// compatibility limit: no pair is compatible and the score is exactly 0.
TEST_F(Matcher, ATurnOf120DegreesLeavesNoCompatiblePair) {
  OwnedFeatures probe, turned;
  probe.SetGrid(30, 30);
  turned.SetGrid(30, 30);
  std::mt19937 rng(3);
  for (int i = 0; i < 40; ++i) probe.Add(100 + rng() % 280, 100 + rng() % 280, 40 + rng() % 8);
  testfeatures::SortInScanOrder(*probe);
  const double c = std::cos(120 * M_PI / 180), s = std::sin(120 * M_PI / 180);
  for (int i = 0; i < probe->count; ++i) {
    const double dx = probe->x[i] - 240.0, dy = probe->y[i] - 240.0;
    turned.Add(static_cast<int>(240 + c * dx - s * dy), static_cast<int>(240 + s * dx + c * dy),
               (probe->angle[i] + 360 - 120) % 360);
  }
  EXPECT_EQ(Match(probe, turned), 0);
  engine::BuildCompatibility(ws(), engine::kDefaultMatchParameters);
  for (int i = 0; i < ws().probe.n; ++i) EXPECT_EQ(ws().compatibleCount[i], 0) << i;
}

// Feature sets handed in by callers are not trusted: extreme coordinates, angles, kinds,
// spreads and map bytes must neither crash the matcher nor leave its score range, and the
// first pass pairs them by the plain rule (the landing both ways keeps far points off the
// grids; half the rounds are near copies, which pair).
TEST_F(Matcher, ExtremeFeatureSetsStayInRange) {
  std::mt19937 rng(17);
  int pairs = 0, copiesTaken = 0;
  for (int round = 0; round < 200; ++round) {
    OwnedFeatures a, b;
    testfeatures::MakeExtremeFeatures(rng, a);
    testfeatures::MakeExtremeFeatures(rng, b);
    if (round % 2) {
      engine::CopyFeatureSet(*a, *b);
      b->x[0] = 32767;
    }
    MatchResult result;
    const int score = Match(a, b, &result);
    EXPECT_GE(score, 0);
    EXPECT_LE(score, 9999);
    pairs += ExpectPlainPairing(ws(), engine::kDefaultMatchParameters, engine::kMatchMaxMinutiae, copiesTaken,
                                "round " + std::to_string(round));
  }
  EXPECT_GT(pairs, 100);
}

TEST(RotateFeatureSet180, TurnsWithinTheGridAndReversesTheOrder) {
  OwnedFeatures source, turned;
  source.SetGrid(20, 25);
  source->map[0][0] = 7;
  source->map[24][19] = 9;
  source->map[3][5] = 127;
  source.Add(10, 20, 30, 1, 4);
  source.Add(0, 0, 200, 0, 9);
  source.Add(320, 400, 180, 1, 0);
  source.Add(5, 6, 0, 0, 0);
  engine::RotateFeatureSet180(*turned, *source);
  struct Expected {
    int x, y, angle, kind, spread;
  } expected[] = {{315, 394, 180, 0, 0}, {0, 0, 360, 1, 0}, {320, 400, 20, 0, 9}, {310, 380, 210, 1, 4}};
  ASSERT_EQ(turned->count, 4);
  for (int j = 0; j < 4; ++j) {
    EXPECT_EQ(turned->x[j], expected[j].x) << j;
    EXPECT_EQ(turned->y[j], expected[j].y) << j;
    EXPECT_EQ(turned->angle[j], expected[j].angle) << j;
    EXPECT_EQ(turned->kind[j], expected[j].kind) << j;
    EXPECT_EQ(turned->spread[j], expected[j].spread) << j;
  }
  EXPECT_EQ(turned->mapColumns, 20);
  EXPECT_EQ(turned->mapRows, 25);
  EXPECT_EQ(turned->map[24][19], 7);
  EXPECT_EQ(turned->map[0][0], 9);
  EXPECT_EQ(turned->map[21][14], 127);
}

TEST_F(Matcher, AnUpsideDownImpressionMatchesOnceTurnedBack) {
  const auto master = testfeatures::MasterForCount(41, 40);
  OwnedFeatures probe, upsideDown, turnedBack;
  Impression(master, {}, 1, probe);
  ImpressionOptions o;
  o.turn = 180;
  Impression(master, o, 2, upsideDown);
  EXPECT_LT(Match(probe, upsideDown), kThreshold);
  engine::RotateFeatureSet180(*turnedBack, *upsideDown);
  EXPECT_GE(Match(probe, turnedBack), kThreshold);
}

}  // namespace

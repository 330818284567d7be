// Entry of the matcher: preparation, voting, alignment search, block check and second pass.
#include "engine/match/matcher.h"

#include "engine/match/prepared_side.h"

namespace engine {
namespace {

// Scores a probe against a gallery in a caller-owned workspace that carries the stages' state.
// Each entry point turns away sets that are too small, clears the result, fills the gallery side,
// then runs compatibility, voting and scoring in that order, since each stage reads what the one
// before left in the workspace. The threshold variants put a cheap test between voting and
// scoring, so a hopeless gallery skips the alignment search. One prepared probe can serve many
// galleries.
inline constexpr int kMaxScore = 9999;
inline constexpr int kWeakScore = 999;  // first-pass scores up to this get a second pass

void ResetResult(MatchResult& result, int probeCount) {
  result.score = 0;
  result.rotation = 0;
  result.translationX = result.translationY = 0;
  // A probe count may exceed the pairing's capacity, hence the second bound; -1 marks a probe
  // minutia without a partner.
  for (int k = 0; k < probeCount && k < kMatchMaxMinutiae; ++k) result.pairing[k] = -1;
  result.anchors[0] = result.anchors[1] = -1;
  result.overlap = 0;
  result.pairCount = 0;
}

// The first pass, the block check and the second pass, after voting.
int ScoreAlignments(MatchWorkspace& ws, const MatchParameters& params, MatchResult& result) {
  int s1 = SearchAlignment(ws, params);
  if (s1 != 0) s1 = CheckBlockConsistency(ws.probe, ws.gallery, ws.first, s1);
  // A zero stays zero without a second pass, and a score of 1000 or more is kept as it is.
  if (s1 >= 1 && s1 <= kWeakScore) {
    int s2 = RefineAlignment(ws, params);
    if (s2 != 0) s2 = CheckBlockConsistency(ws.probe, ws.gallery, ws.second, s2);
    // The mean lets the second pass lower a score as well as raise it: 800 and 600 give 700, while
    // 801 and 0 give 400.
    s1 = (s1 + s2) / 2;
  }
  if (s1 > kMaxScore) s1 = kMaxScore;

  result.score = s1;
  // The reported alignment is the first pass's even when the second pass changed the score.
  const MatchAlignment& a = ws.first;
  if (a.pairCount > 0) {
    result.rotation = a.theta;
    result.translationX = a.tx;
    result.translationY = a.ty;
    for (int k = 0; k < ws.probe.n; ++k) result.pairing[k] = a.pairing[k];
    result.anchors[0] = a.anchor1;
    result.anchors[1] = a.anchor2;
    result.overlap = a.overlap;
    result.pairCount = a.pairCount;
  }
  return s1;
}

int MatchPrepared(MatchWorkspace& ws, const MatchParameters& params, MatchResult& result) {
  BuildCompatibility(ws, params);
  VotePairs(ws, params);
  return ScoreAlignments(ws, params, result);
}

bool PreparedReaches(MatchWorkspace& ws, const MatchParameters& params, int threshold, MatchResult& result) {
  BuildCompatibility(ws, params);
  VotePairs(ws, params);
  // When the first test fails, the result keeps its reset values; when only the score falls short,
  // it holds that full lower score.
  return AnyTrialCanReach(ws, params, threshold) && ScoreAlignments(ws, params, result) >= threshold;
}

inline constexpr int kFewestMinutiae = 4;

}  // namespace

int MatchFeatureSets(const FeatureSet& probe, const FeatureSet& gallery, MatchWorkspace& workspace,
                     const MatchParameters& parameters, MatchResult& result) {
  if (probe.count < kFewestMinutiae || gallery.count < kFewestMinutiae) return 0;
  ResetResult(result, probe.count);
  // This replaces any probe that PrepareProbe left in the workspace.
  PrepareMatchSet(probe, workspace.probe, parameters);
  PrepareMatchSet(gallery, workspace.gallery, parameters);
  return MatchPrepared(workspace, parameters, result);
}

void PrepareProbe(const FeatureSet& probe, MatchWorkspace& workspace, const MatchParameters& parameters) {
  // The probe's edge index is not built here: VotePairs makes it when first needed and keeps it
  // for later galleries.
  PrepareMatchSet(probe, workspace.probe, parameters);
}

int MatchPreparedProbe(const FeatureSet& gallery, MatchWorkspace& workspace, const MatchParameters& parameters,
                       MatchResult& result) {
  if (workspace.probe.sourceCount < kFewestMinutiae || gallery.count < kFewestMinutiae) return 0;
  ResetResult(result, workspace.probe.n);
  PrepareMatchSet(gallery, workspace.gallery, parameters);
  return MatchPrepared(workspace, parameters, result);
}

int MatchPreparedSide(const PreparedSide& gallery, MatchWorkspace& workspace, const MatchParameters& parameters,
                      MatchResult& result) {
  if (workspace.probe.sourceCount < kFewestMinutiae || gallery.sourceCount < kFewestMinutiae) return 0;
  ResetResult(result, workspace.probe.n);
  // By now the result is already cleared, so a failed load returns 0 with an empty result.
  if (!LoadPreparedSide(gallery, workspace.gallery, parameters)) {
    return 0;
  }
  return MatchPrepared(workspace, parameters, result);
}

bool PreparedProbeReaches(const FeatureSet& gallery, MatchWorkspace& workspace, const MatchParameters& parameters,
                          int threshold, MatchResult& result) {
  // Too few minutiae count as a score of 0, which reaches only a threshold of 0 or less.
  if (workspace.probe.sourceCount < kFewestMinutiae || gallery.count < kFewestMinutiae) return threshold <= 0;
  ResetResult(result, workspace.probe.n);
  PrepareMatchSet(gallery, workspace.gallery, parameters);
  return PreparedReaches(workspace, parameters, threshold, result);
}

bool PreparedSideReaches(const PreparedSide& gallery, MatchWorkspace& workspace, const MatchParameters& parameters,
                         int threshold, MatchResult& result) {
  if (workspace.probe.sourceCount < kFewestMinutiae || gallery.sourceCount < kFewestMinutiae) return threshold <= 0;
  ResetResult(result, workspace.probe.n);
  if (!LoadPreparedSide(gallery, workspace.gallery, parameters)) return threshold <= 0;
  return PreparedReaches(workspace, parameters, threshold, result);
}

}  // namespace engine

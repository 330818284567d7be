// The integer minutiae matcher: probe and gallery feature sets in, a similarity score of
// 0..9999 out. Works on the minutiae (position, angle, kind, spread) and the block
// orientation map; rotation and translation invariant within +-90 degrees.
#pragma once

#include "engine/features/feature_set.h"
#include "engine/match/match_parameters.h"
#include "engine/match/match_workspace.h"

namespace engine {

// Scores the probe against the gallery. Either set holding 3 minutiae or fewer scores 0 and
// leaves the result untouched. Sets of more than 250 minutiae are matched on their first 250.
int MatchFeatureSets(const FeatureSet& probe, const FeatureSet& gallery, MatchWorkspace& workspace,
                     const MatchParameters& parameters, MatchResult& result);

// Identification: prepare the probe once, then match it against many galleries. Gives the
// same scores as MatchFeatureSets with the same probe.
void PrepareProbe(const FeatureSet& probe, MatchWorkspace& workspace, const MatchParameters& parameters);
int MatchPreparedProbe(const FeatureSet& gallery, MatchWorkspace& workspace, const MatchParameters& parameters,
                       MatchResult& result);

// Threshold decisions, for identification and verification: whether the score reaches the
// threshold, told without scoring when no alignment can reach it. On true the result (score
// included) is what MatchPreparedProbe or MatchPreparedSide leaves; on false it is not.
struct PreparedSide;
bool PreparedProbeReaches(const FeatureSet& gallery, MatchWorkspace& workspace, const MatchParameters& parameters,
                          int threshold, MatchResult& result);
bool PreparedSideReaches(const PreparedSide& gallery, MatchWorkspace& workspace, const MatchParameters& parameters,
                         int threshold, MatchResult& result);

// The stages, in call order (exposed for tests).
void PrepareMatchSet(const FeatureSet& source, MatchSet& side, const MatchParameters& parameters);
void BuildCompatibility(MatchWorkspace& workspace, const MatchParameters& parameters);
// The workspace's angle test tables (angleAgree, turnAllowed) for these parameters; made
// again only when they change. Voting and the consistent pairs call it.
void PrepareAngleTables(MatchWorkspace& workspace, const MatchParameters& parameters);
void VotePairs(MatchWorkspace& workspace, const MatchParameters& parameters);
// Best gallery minutia of each probe minutia from the vote matrix, ranked by votes
// (descending, equal counts by lower probe index). The last step of VotePairs.
void RankCandidates(MatchWorkspace& workspace);
// (distance << 8 | L) for the first n gallery minutiae L by their distances, ascending.
void SortByDistance(const std::int16_t* distances, int n, std::uint32_t* sorted);

// Marks the pairs (k, L) consistent with the first anchor (p1, g1) and lists them per k.
void CollectConsistentPairs(MatchWorkspace& workspace, const MatchParameters& parameters, int p1, int g1);
// Returns the first-pass score; the alignment is left in workspace.first (pairCount 0 when
// no alignment produced a pair).
int SearchAlignment(MatchWorkspace& workspace, const MatchParameters& parameters);
// Scales a score by how well the block orientation maps agree under an alignment.
int CheckBlockConsistency(const MatchSet& probe, const MatchSet& gallery, const MatchAlignment& alignment, int score);
// Second pass from the first pass's pairing; returns its score, alignment in workspace.second.
int RefineAlignment(MatchWorkspace& workspace, const MatchParameters& parameters);
// After voting: false when no trial of the alignment search can lead to a score of
// threshold or more (so the score is below it); true when one may.
bool AnyTrialCanReach(MatchWorkspace& workspace, const MatchParameters& parameters, int threshold);

// Normaliser of the pair sum: (max(np, ng) + 3 min(np, ng)) / 4.
int ScoreNormaliser(int probeCount, int galleryCount);

// Turns a feature set by 180 degrees within its own block grid; the minutiae order reverses.
void RotateFeatureSet180(FeatureSet& destination, const FeatureSet& source);

}  // namespace engine

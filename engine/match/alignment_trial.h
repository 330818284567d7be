// The trials of the first pass's alignment search: which candidates it takes as anchors, and
// the alignment a pair of anchors sets. Shared by the search and the threshold decision,
// which must see the very trials the search can.
#pragma once

#include <algorithm>
#include <cstdint>

#include "engine/match/alignment_common.h"
#include "engine/match/match_parameters.h"
#include "engine/match/match_workspace.h"

namespace engine::match_detail {

// A pair of anchors (p1, g1), (p2, g2) and the rigid alignment they set: the turn theta
// (cos c, sin s scaled by 1024) and the move (tx, ty).
struct Trial {
  int theta, c, s, tx, ty;
  int p1, g1, p2, g2;
};

// The ranked candidates the search tries: the first `firstAnchors` as first anchors, the
// first `secondAnchors` as second anchors; a trial needs `minimumOverlap` minutiae landing
// on the other side's blocks, both ways.
struct AnchorRange {
  int firstAnchors = 0, secondAnchors = 0, minimumOverlap = 0;
};
AnchorRange AnchorRangeOf(const MatchWorkspace& ws, const MatchParameters& params);

// Sets up the trial of two anchors; false when their minutia orientations disagree under the
// turn they set (the search passes such a pair over).
bool SetUpTrial(const MatchWorkspace& ws, int p1, int g1, int p2, int g2, Trial& t);

// Whether (k, L) is consistent with the first anchor (p1, g1), as CollectConsistentPairs
// would mark it. Inline: the decision asks it for most anchor pairs that pass the length
// window. The tests are joined without a branch each: which pairs pass is hard to foresee,
// and every table read is in range.
inline bool PairConsistentWithAnchor(const MatchWorkspace& ws, const MatchParameters& params, int p1, int g1, int k,
                                     int L) {
  const MatchSet& p = ws.probe;
  const MatchSet& g = ws.gallery;
  const int tolerance = params.AngleTolerance;
  const auto agree = [tolerance](int difference) {  // Agree, its two sides joined as bits
    difference = std::abs(difference);
    return (difference <= tolerance) | (difference >= 360 - tolerance);
  };
  const int d = p.dist[p1][k], length = g.dist[g1][L];
  const bool lengths = (d >= params.MinEdgeLength) &
                       (length >= std::max(d - params.DistanceTolerance, params.MinEdgeLength)) &
                       (length <= d + params.DistanceTolerance);
  const int r = WrapSigned360(g.dir[g1][L] - p.dir[p1][k]);
  const bool turn = (r <= params.MaxRotation) | (r >= 360 - params.MaxRotation);
  return lengths & (ws.sim[k][L] != 0) & agree(g.rel[g1][L] - p.rel[p1][k]) & turn & agree(ws.diff[p1][g1] - r) &
         agree(ws.diff[k][L] - r);
}

// Maps the probe minutiae into the gallery by the trial (ws.mappedX, ws.mappedY); where[k]
// is where minutia k lands in the gallery's presence map, as an offset from its first entry.
void MapProbeIntoGallery(MatchWorkspace& ws, const Trial& t, std::int16_t* where);

// Where the threshold decision lands the probe minutiae under a trial, by its wide pass when
// `wide` is asked and the processor has one, else by MapProbeIntoGallery: ws.mappedX,
// ws.mappedY and where[k] for every k but the anchors, the near minutiae it keeps (returns
// how many) and in o those landed but the anchors. For tests, which hold the roads together.
int LandForDecision(MatchWorkspace& ws, const MatchParameters& params, const Trial& t, bool wide, std::int16_t* where,
                    std::uint8_t* near, int& o);

// Per probe minutia, its largest similarity with any of the gallery's minutiae (0 for none):
// the decision's cheapest pair bound takes it for every near minutia. For tests.
void RowBests(const MatchWorkspace& ws, std::int16_t* best);

// Maps the gallery minutiae back into the probe: the count of those landing on a present
// probe block, anchors left out. ws.assignment marks them kFree, the others kOutside, and
// the anchors with their partners: as the pairing of the trial starts.
int GalleryOverlap(MatchWorkspace& ws, const Trial& t);

}  // namespace engine::match_detail

// Probe-by-gallery compatibility and the edge-pair voting that ranks minutia correspondences.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/match/match_tables.h"
#include "engine/match/matcher.h"

namespace engine {
namespace {

inline constexpr long kEdgeProductLimit = 250000;
inline constexpr int kShortestTrimmedLength = 100;

void BuildSpreadWeights(MatchWorkspace& ws, int span) {
  span = std::clamp(span, 1, 256);
  for (int i = 0; i < 256; ++i) ws.spreadWeight[i] = static_cast<std::uint16_t>(i < span ? 100 - (100 * i) / span : 0);
}

// Keeps the two edge lists small enough that voting stays bounded: drops the longest edges
// of both lists together until the product of their last indices is within the limit.
void LimitEdges(const MatchSet& probe, const MatchSet& gallery, int& probeEdges, int& galleryEdges) {
  probeEdges = probe.edgeCount;
  galleryEdges = gallery.edgeCount;
  auto product = [&] { return static_cast<long>(probeEdges - 1) * static_cast<long>(galleryEdges - 1); };
  while (product() > kEdgeProductLimit) {
    int longest = 0;
    if (probeEdges > 0) longest = std::max<int>(longest, probe.edges[probeEdges - 1].length);
    if (galleryEdges > 0) longest = std::max<int>(longest, gallery.edges[galleryEdges - 1].length);
    if (longest <= kShortestTrimmedLength) break;
    // The edges shorter than `longest` are counted by the end offset of length longest - 1
    // that the counting sort left behind; they are exactly the ones kept.
    probeEdges = std::min(probeEdges, probe.lengthHistogram[longest - 1]);
    galleryEdges = std::min(galleryEdges, gallery.lengthHistogram[longest - 1]);
  }
}

// Gathers the kept gallery edges (the first `kept` in length order) into one list per alpha
// group holding that group and its two neighbours, each list in length order. With an angle
// tolerance wider than one group every list is simply the whole kept edge list.
void GroupGalleryEdges(MatchWorkspace& ws, int kept, int angleTolerance, const MatchEdge** begin,
                       const MatchEdge** end) {
  const MatchSet& g = ws.gallery;
  if (angleTolerance > kEdgeBucketWidth) {
    for (int b = 0; b < kEdgeBuckets; ++b) {
      begin[b] = g.edges;
      end[b] = g.edges + kept;
    }
    return;
  }
  MatchEdge* next[kEdgeBuckets];
  int offset = 0;
  for (int b = 0; b < kEdgeBuckets; ++b) {
    next[b] = ws.groupedEdges + offset;
    begin[b] = next[b];
    offset +=
        g.bucketCount[(b + kEdgeBuckets - 1) % kEdgeBuckets] + g.bucketCount[b] + g.bucketCount[(b + 1) % kEdgeBuckets];
  }
  for (int e = 0; e < kept; ++e) {
    const MatchEdge& edge = g.edges[e];
    const int b = edge.alpha / kEdgeBucketWidth;
    const int before = b == 0 ? kEdgeBuckets - 1 : b - 1;
    const int after = b == kEdgeBuckets - 1 ? 0 : b + 1;
    *next[before]++ = edge;
    *next[b]++ = edge;
    *next[after]++ = edge;
  }
  for (int b = 0; b < kEdgeBuckets; ++b) end[b] = next[b];
}

}  // namespace

void BuildCompatibility(MatchWorkspace& ws, const MatchParameters& parameters) {
  BuildSpreadWeights(ws, parameters.SpreadSpan);
  const MatchSet& p = ws.probe;
  const MatchSet& g = ws.gallery;
  const int lowCut = parameters.MaxRotation + parameters.AngleTolerance;
  const int highCut = 360 - parameters.MaxRotation - parameters.AngleTolerance;
  const int sameKind = 10, otherKind = parameters.KindMismatchWeight;
  for (int i = 0; i < p.n; ++i) {
    int count = 0;
    for (int k = 0; k < g.n; ++k) {
      const int diff = WrapSigned360(g.angle[k] - p.angle[i]);
      ws.diff[i][k] = static_cast<std::int16_t>(diff);
      // Selections, not branches: whether a pair is compatible is as good as random.
      const int turnable = static_cast<int>((diff <= lowCut) | (diff >= highCut));
      const int w = ws.spreadWeight[std::abs(g.spread[k] - p.spread[i])];
      const int factor = otherKind + (sameKind - otherKind) * static_cast<int>(g.kind[k] == p.kind[i]);
      const int sim = turnable * factor * w;
      ws.sim[i][k] = static_cast<std::int16_t>(sim);
      ws.compatible[i][count] = static_cast<std::uint8_t>(k);
      count += static_cast<int>(sim != 0);
    }
    ws.compatibleCount[i] = static_cast<std::uint8_t>(count);
  }
}

void VotePairs(MatchWorkspace& ws, const MatchParameters& parameters) {
  const MatchSet& p = ws.probe;
  const MatchSet& g = ws.gallery;
  for (int i = 0; i < p.n; ++i) std::memset(ws.votes[i], 0, sizeof(std::int32_t) * static_cast<std::size_t>(g.n));

  int probeEdges = 0, galleryEdges = 0;
  LimitEdges(p, g, probeEdges, galleryEdges);

  const int tolerance = parameters.DistanceTolerance;
  const int angleTolerance = parameters.AngleTolerance;
  const int maxRotation = parameters.MaxRotation;
  auto agree = [angleTolerance](int d) {
    d = std::abs(d);
    return d <= angleTolerance || d >= 360 - angleTolerance;
  };

  // Edges kept after the limit are exactly those shorter than the first dropped one.
  const int galleryCut = galleryEdges < g.edgeCount ? g.edges[galleryEdges].length : kEdgeLengthLimit;

  // Angle agreement as byte tables indexed by a difference + 360, so one edge pair is tested
  // with a few loads and no branch per test.
  std::uint8_t angleAgree[720], turnAllowed[720];
  for (int d = -360; d < 360; ++d) {
    angleAgree[d + 360] = agree(d) ? 1 : 0;
    const int r = d < 0 ? d + 360 : d;
    turnAllowed[d + 360] = (r <= maxRotation || r >= 360 - maxRotation) ? 1 : 0;
  }

  // Each probe edge meets every kept gallery edge within the length tolerance. The test that
  // the first minutiae turn like the edge, |diff[a][a'] - r| within the tolerance, is the
  // same as alpha' and alpha agreeing, so each probe edge only walks the gallery edges of its
  // own alpha group and the groups on either side, gathered into one list sorted by length;
  // probe edges come in ascending length, so each list's window start only moves forward.
  // Votes are counts: the order of meeting does not matter.
  const MatchEdge* groupBegin[kEdgeBuckets];
  const MatchEdge* groupEnd[kEdgeBuckets];
  GroupGalleryEdges(ws, galleryEdges, angleTolerance, groupBegin, groupEnd);
  const MatchEdge* cursor[kEdgeBuckets];
  for (int b = 0; b < kEdgeBuckets; ++b) cursor[b] = groupBegin[b];

  for (int pe = 0; pe < probeEdges; ++pe) {
    const MatchEdge* e = p.edges + pe;
    const int group = e->alpha / kEdgeBucketWidth;
    const MatchEdge* const end = groupEnd[group];
    const int lowest = e->length - tolerance;
    const int highest = std::min(e->length + tolerance, galleryCut - 1);
    const std::uint8_t* alphaOk = angleAgree + 360 - e->alpha;
    const std::uint8_t* betaOk = angleAgree + 360 - e->beta;
    const std::uint8_t* relOk = angleAgree + 360 - e->rel;
    const std::uint8_t* turnOk = turnAllowed + 360 - e->dir;
    const int a = e->i, b = e->k;
    const std::int16_t* simA = ws.sim[a];
    const std::int16_t* simB = ws.sim[b];
    std::int32_t* votesA = ws.votes[a];
    std::int32_t* votesB = ws.votes[b];
    // One loop both moves the window start past edges that are too short (they come first)
    // and tests the rest, so only one loop end per probe edge is left to guess.
    const MatchEdge* start = cursor[group];
    const MatchEdge* f = start;
    for (; f != end && f->length <= highest; ++f) {
      const int tooShort = static_cast<int>(f->length < lowest);
      start += tooShort;
      // About one edge pair in four votes: adding the outcome beats guessing it.
      const int a2 = f->i, b2 = f->k;
      const int vote = betaOk[f->beta] & alphaOk[f->alpha] & relOk[f->rel] & turnOk[f->dir] & (tooShort ^ 1) &
                       static_cast<int>(simA[a2] != 0) & static_cast<int>(simB[b2] != 0);
      votesA[a2] += vote;
      votesB[b2] += vote;
    }
    cursor[group] = start;
  }

  RankCandidates(ws);
}

void RankCandidates(MatchWorkspace& ws) {
  const MatchSet& p = ws.probe;
  const MatchSet& g = ws.gallery;
  for (int i = 0; i < p.n; ++i) {
    int best = 0, bestVotes = 0;
    for (int k = 0; k < g.n; ++k)
      if (ws.votes[i][k] > bestVotes) {
        bestVotes = ws.votes[i][k];
        best = k;
      }
    ws.candidates[i] = MatchCandidate{i, best, bestVotes};
  }
  ws.candidateCount = p.n;
  std::sort(ws.candidates, ws.candidates + p.n, [](const MatchCandidate& l, const MatchCandidate& r) {
    return l.votes != r.votes ? l.votes > r.votes : l.probe < r.probe;
  });
}

}  // namespace engine

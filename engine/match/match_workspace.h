// The matcher's working memory: one prepared MatchSet per side plus the probe-by-gallery
// cross tables. Built once for 250 minutiae and a 64 x 64 block grid per side and reused by
// every comparison, so a comparison allocates nothing.
#pragma once

#include <cstdint>
#include <memory>

namespace engine {

inline constexpr int kMatchMaxMinutiae = 250;
inline constexpr int kMatchMaxEdges = kMatchMaxMinutiae * (kMatchMaxMinutiae - 1) / 2;
inline constexpr int kMatchStride = 256;       // row stride of the per-minutia tables
inline constexpr int kMatchGrid = 64;          // block grid capacity per side
inline constexpr int kEdgeSentinel = 30000;    // length stored after the last edge
inline constexpr int kEdgeLengthLimit = 1024;  // edges must be shorter than this
inline constexpr std::int16_t kNoBlock = 255;  // converted orientation of a missing block
inline constexpr int kEdgeBucketWidth = 20;    // degrees of edge angle alpha per bucket
inline constexpr int kEdgeBuckets = 360 / kEdgeBucketWidth;

// An edge of the sorted edge list: its length and its pair. Its angles are in the pair tables.
struct MatchEdge {
  std::int16_t length;
  std::uint8_t i, k;  // i < k
};

// The probe's edges grouped by both edge angles (alpha / kEdgeBucketWidth, then
// beta / kEdgeBucketWidth). Two edges can only vote for each other when their groups are
// neighbours in both angles, so every group also holds the edges of its eight neighbours:
// a gallery edge then reads one group only. Each group is in length order and closed by
// sixteen edges of sentinel length, so that sixteen edges read from any of a group's edges
// never reach the next group. When the angle tolerance is wider than a group, one group
// holds every edge. Built once per probe and reused for every gallery.
inline constexpr int kEdgeGroups = kEdgeBuckets * kEdgeBuckets;
inline constexpr int kEdgeGroupCopies = 9;
inline constexpr int kEdgeGroupStops = 16;
inline constexpr int kEdgeIndexSize = kEdgeGroupCopies * kMatchMaxEdges + kEdgeGroupStops * kEdgeGroups;
// Each field of the edges is an array of its own, so that a window's start is found and its
// edges are tested sixteen at a time: an edge's length, its angles (alpha, beta, rel, dir),
// and the rows of its two minutiae's similarities and votes (i and k times kMatchStride, in
// the low and the high 16 bits).
struct EdgeIndex {
  bool wide = false;       // one group of every edge
  int begin[kEdgeGroups];  // first edge of every group
  std::int16_t length[kEdgeIndexSize];
  std::int16_t alpha[kEdgeIndexSize], beta[kEdgeIndexSize];
  std::int16_t rel[kEdgeIndexSize], dir[kEdgeIndexSize];
  std::uint32_t rows[kEdgeIndexSize];
  std::uint16_t shorter[kEdgeLengthLimit + 1];  // how many of the side's edges are shorter than each length
};

// Per kept gallery edge, in edge order, what voting compares of it: its angles (alpha, beta,
// rel, dir, as the probe's edge index holds them), its group in that index, the shortest
// and the longest probe edge length it meets, and its minutiae i and k (in the low and the
// high 16 bits: added to a probe edge's rows, the places of the two pairs in the similarity
// and vote tables). Made for each comparison; made of the probe's edges too while its edge
// index is built.
struct VoteEdges {
  std::int16_t alpha[kMatchMaxEdges], beta[kMatchMaxEdges], rel[kMatchMaxEdges], dir[kMatchMaxEdges];
  std::uint16_t group[kMatchMaxEdges];
  std::int16_t lowest[kMatchMaxEdges], highest[kMatchMaxEdges];
  std::uint32_t columns[kMatchMaxEdges];
};

// One side of a comparison, prepared from a FeatureSet.
struct MatchSet {
  int sourceCount = 0;  // the feature set's own count
  int n = 0;            // minutiae used: the first min(count, 250)
  int columns = 0, rows = 0;
  int presentBlocks = 0;
  // Positions, with room for a group of four past the last minutia.
  std::int16_t x[kMatchStride];
  std::int16_t y[kMatchStride];
  std::uint8_t kind[kMatchMaxMinutiae];
  std::uint8_t spread[kMatchMaxMinutiae];
  std::int16_t angle[kMatchMaxMinutiae];  // clockwise on the image, 0..359
  std::int16_t minutiaOrientation[kMatchMaxMinutiae];
  std::int16_t dist[kMatchMaxMinutiae][kMatchStride];
  std::int16_t dir[kMatchMaxMinutiae][kMatchStride];
  std::int16_t rel[kMatchMaxMinutiae][kMatchStride];
  std::int16_t blockOrientation[kMatchGrid][kMatchGrid];  // degrees 0..178, or 255
  // 1 for a present block; row `rows` and column `columns` hold 0.
  std::uint8_t presence[kMatchGrid + 1][kMatchGrid + 1];
  std::uint8_t neighbourCount[kMatchMaxMinutiae];
  std::uint8_t neighbours[kMatchMaxMinutiae][kMatchMaxMinutiae];
  int edgeCount = 0;
  MatchEdge edges[kMatchMaxEdges + 1];
  bool indexed = false;  // the workspace's probe edge index is this side's; cleared whenever prepared
  // Per minutia, the minutiae in order of distance from it: made on first use by the
  // alignment search, forgotten whenever the side is prepared.
  bool byDistanceReady[kMatchMaxMinutiae];
  std::uint8_t byDistance[kMatchMaxMinutiae][kMatchMaxMinutiae];
  // Row i (n entries): every minutia by distance from minutia i, equal distances by index.
  // Set by LoadPreparedSide to the kept side's rows (valid while that side lives), null when
  // the side was prepared here.
  const std::uint8_t* distanceOrder = nullptr;
  // Scratch of the counting sort of the edges; the last slot gathers the pairs that are no edge.
  int lengthHistogram[kEdgeLengthLimit + 1];
};

struct MatchCandidate {
  int probe;
  int gallery;
  int votes;
};

// A rigid alignment of the probe onto the gallery and the pairing found under it.
struct MatchAlignment {
  int theta = 0, tx = 0, ty = 0;
  int anchor1 = -1, anchor2 = -1;
  int f1 = 10, f2 = 10;  // anchor kind factors
  int overlap = 0;
  int pairCount = 0;
  std::int16_t pairing[kMatchMaxMinutiae];  // probe index -> gallery index or -1
};

// What a comparison reports besides its score.
struct MatchResult {
  MatchResult() {
    for (auto& partner : pairing) partner = -1;
  }
  std::int32_t score = 0;
  std::int32_t rotation = 0;  // degrees, clockwise on the image
  std::int32_t translationX = 0, translationY = 0;
  std::int16_t pairing[kMatchMaxMinutiae];  // probe index -> gallery index or -1
  std::int32_t anchors[2] = {-1, -1};
  std::int32_t overlap = 0;
  std::int32_t pairCount = 0;  // paired probe minutiae, anchors included
};

// Gallery assignment codes used during pairing.
inline constexpr std::int16_t kOutside = -2;
inline constexpr std::int16_t kFree = -1;

struct MatchWorkspace {
  MatchSet probe;
  MatchSet gallery;
  EdgeIndex probeIndex;  // of the probe side, built on first use by voting
  std::uint16_t spreadWeight[256];
  // Pair similarity by signed spread difference (+ 255), for different and for equal kinds,
  // and the parameters they were made for. The last entry of each row is 0 and unused: rows
  // of 512 let wide vectors fetch any entry as the low half of 32 bits.
  std::int16_t simByKind[2][512];
  int weightsSpan = -1, weightsMismatch = -1;
  // Voting's angle tests by difference + 360: within the angle tolerance, and a turn within
  // the largest rotation; and the parameters they were made for.
  std::uint8_t angleAgree[720], turnAllowed[720];
  int agreeTolerance = -1, agreeRotation = -1;
  VoteEdges galleryVotes;
  std::int16_t diff[kMatchMaxMinutiae][kMatchStride];
  std::int16_t sim[kMatchMaxMinutiae][kMatchStride];
  std::uint8_t compatibleCount[kMatchMaxMinutiae];  // gallery minutiae with a nonzero similarity
  std::int32_t votes[kMatchMaxMinutiae][kMatchStride];
  MatchCandidate candidates[kMatchMaxMinutiae];
  int candidateCount = 0;
  // Consistency of the current first anchor.
  std::uint8_t marked[kMatchMaxMinutiae][kMatchStride];
  std::uint8_t consistentCount[kMatchStride];  // room for a group of sixteen past the last
  std::uint8_t consistent[kMatchMaxMinutiae][kMatchMaxMinutiae];
  std::uint32_t byDistance[kMatchMaxMinutiae + 1];  // gallery by distance from the first anchor, then a stop
  // The same order as rows: each gallery minutia's distance from the first anchor, its index,
  // and the anchor's relative angle and direction to it; then stops, with room for a group of
  // sixteen past the last minutia.
  std::int16_t nearDist[kMatchStride + 16], nearIndex[kMatchStride + 16];
  std::int16_t nearRel[kMatchStride + 16], nearDir[kMatchStride + 16];
  // Mapped probe positions and gallery assignments of the current alignment.
  // (The position tables have room for a group of four past the last minutia.)
  std::uint8_t landed[kMatchStride];  // scratch: the state of the block each mapped minutia is on
  std::int32_t mappedX[kMatchStride], mappedY[kMatchStride];  // probe minutiae in the gallery
  std::int32_t backX[kMatchStride], backY[kMatchStride];      // gallery minutiae in the probe
  std::int16_t assignment[kMatchStride];
  std::int16_t support[kMatchMaxMinutiae];  // neighbourhood support factor per probe minutia
  MatchAlignment first;
  MatchAlignment second;
  MatchAlignment scratch;
  // The threshold decision's gallery minutiae near each gallery block, by presence-map
  // offset (the row and column past the grid included): the first of a block's list
  // (1-based), read only for the blocks listed in the comparison at hand.
  std::uint16_t nearFirst[(kMatchGrid + 1) * (kMatchGrid + 1)] = {};
};

// Allocates a workspace, or returns null when memory ran out.
MatchWorkspace* AllocateMatchWorkspace();
void FreeMatchWorkspace(MatchWorkspace* workspace);

struct MatchWorkspaceDeleter {
  void operator()(MatchWorkspace* workspace) const { FreeMatchWorkspace(workspace); }
};
using MatchWorkspacePtr = std::unique_ptr<MatchWorkspace, MatchWorkspaceDeleter>;

}  // namespace engine

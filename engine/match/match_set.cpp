// Per-side preparation: pair tables, block orientations, neighbour lists and the edge list.
#include <algorithm>
#include <cstring>
#include <new>

#include "engine/match/match_tables.h"
#include "engine/match/matcher.h"

namespace engine {
namespace {

// Squared distances beyond int16 range saturate; such minutiae are never near anything.
int PairDistance(int dx, int dy) {
  const std::int64_t squared = static_cast<std::int64_t>(dx) * dx + static_cast<std::int64_t>(dy) * dy;
  if (squared > 0xFFFFFFFFll) return 32767;
  return std::min(IntegerSqrt(static_cast<std::uint32_t>(squared)), 32767);
}

void ConvertBlockMap(const FeatureSet& source, MatchSet& side) {
  side.presentBlocks = 0;
  for (int r = 0; r < side.rows; ++r) {
    for (int c = 0; c < side.columns; ++c) {
      const std::uint8_t v = source.map[r][c];
      const bool missing = (v & 0x7F) == 0x7F;
      side.blockOrientation[r][c] = missing ? kNoBlock : static_cast<std::int16_t>(v * 3 / 2);
      if (!missing) ++side.presentBlocks;
    }
  }
}

// A minutia outside its own grid sees no block.
std::int16_t OrientationAt(const MatchSet& side, int x, int y) {
  if (x < 0 || y < 0) return kNoBlock;
  const int r = y / 16, c = x / 16;
  if (r >= side.rows || c >= side.columns) return kNoBlock;
  return side.blockOrientation[r][c];
}

void BuildPairTables(MatchSet& side) {
  const int n = side.n;
  for (int i = 0; i < n; ++i) {
    side.dist[i][i] = 0;
    side.dir[i][i] = 0;
    side.rel[i][i] = 0;
    for (int k = i + 1; k < n; ++k) {
      const int dx = side.x[k] - side.x[i], dy = side.y[k] - side.y[i];
      const auto d = static_cast<std::int16_t>(PairDistance(dx, dy));
      side.dist[i][k] = side.dist[k][i] = d;
      const int direction = AngleOf(dx, dy);
      side.dir[i][k] = static_cast<std::int16_t>(direction);
      side.dir[k][i] = static_cast<std::int16_t>(direction < 180 ? direction + 180 : direction - 180);
      int relative = side.angle[k] - side.angle[i];
      if (relative < 0) relative += 360;
      side.rel[i][k] = static_cast<std::int16_t>(relative);
      side.rel[k][i] = static_cast<std::int16_t>(relative == 0 ? 0 : 360 - relative);
    }
    side.minutiaOrientation[i] = OrientationAt(side, side.x[i], side.y[i]);
  }
}

void BuildNeighbours(MatchSet& side, int radius) {
  for (int i = 0; i < side.n; ++i) {
    int count = 0;
    for (int k = 0; k < side.n; ++k)
      if (k != i && side.dist[i][k] <= radius) side.neighbours[i][count++] = static_cast<std::uint8_t>(k);
    side.neighbourCount[i] = static_cast<std::uint8_t>(count);
  }
}

// Counting sort by length; equal lengths keep the (i, k) generation order.
void BuildEdges(MatchSet& side, int minLength) {
  std::memset(side.lengthHistogram, 0, sizeof(side.lengthHistogram));
  const int n = side.n;
  const int low = std::max(minLength, -1);
  for (int i = 0; i < n; ++i)
    for (int k = i + 1; k < n; ++k) {
      const int d = side.dist[i][k];
      if (d > low && d < kEdgeLengthLimit) ++side.lengthHistogram[d];
    }
  int total = 0;
  for (int& slot : side.lengthHistogram) {
    const int count = slot;
    slot = total;
    total += count;
  }
  side.edgeCount = total;
  for (int i = 0; i < n; ++i)
    for (int k = i + 1; k < n; ++k) {
      const int d = side.dist[i][k];
      if (d <= low || d >= kEdgeLengthLimit) continue;
      MatchEdge& e = side.edges[side.lengthHistogram[d]++];
      e.length = static_cast<std::int16_t>(d);
      e.rel = side.rel[i][k];
      e.dir = side.dir[i][k];
      e.alpha = static_cast<std::int16_t>(Wrap360(side.angle[i] - e.dir));
      e.beta = static_cast<std::int16_t>(Wrap360(side.angle[k] - e.dir));
      e.i = static_cast<std::uint8_t>(i);
      e.k = static_cast<std::uint8_t>(k);
      e.pair = (static_cast<std::uint32_t>(k) << 16) | static_cast<std::uint32_t>(i);
    }
  side.edges[total] = MatchEdge{static_cast<std::int16_t>(kEdgeSentinel), 0, 0, 0, 0, 0, 0, 0};

  int* start = side.bucketStart;
  for (int b = 0; b <= kEdgeBuckets; ++b) start[b] = 0;
  for (int e = 0; e < total; ++e) ++start[side.edges[e].alpha / kEdgeBucketWidth + 1];
  for (int b = 0; b < kEdgeBuckets; ++b) start[b + 1] += start[b];
  int next[kEdgeBuckets];
  for (int b = 0; b < kEdgeBuckets; ++b) next[b] = start[b];
  for (int e = 0; e < total; ++e) side.bucketEdges[next[side.edges[e].alpha / kEdgeBucketWidth]++] = side.edges[e];
}

}  // namespace

void PrepareMatchSet(const FeatureSet& source, MatchSet& side, const MatchParameters& parameters) {
  side.sourceCount = source.count;
  side.n = std::clamp<int>(source.count, 0, kMatchMaxMinutiae);
  side.columns = std::min<int>(source.mapColumns, kMatchGrid);
  side.rows = std::min<int>(source.mapRows, kMatchGrid);
  for (int i = 0; i < side.n; ++i) {
    side.x[i] = source.x[i];
    side.y[i] = source.y[i];
    side.kind[i] = source.kind[i];
    side.spread[i] = source.spread[i];
    // Feature angles run counter-clockwise with y up; the matcher turns clockwise on the image.
    side.angle[i] = static_cast<std::int16_t>(Mod360(360 - source.angle[i]));
  }
  ConvertBlockMap(source, side);
  BuildPairTables(side);
  BuildNeighbours(side, parameters.NeighbourRadius);
  BuildEdges(side, parameters.MinEdgeLength);
}

MatchWorkspace* AllocateMatchWorkspace() { return new (std::nothrow) MatchWorkspace(); }

void FreeMatchWorkspace(MatchWorkspace* workspace) {
  if (!workspace) return;
  // The workspace holds biometric data: wipe it before release.
  std::memset(static_cast<void*>(workspace), 0, sizeof(MatchWorkspace));
  delete workspace;
}

}  // namespace engine

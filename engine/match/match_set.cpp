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

// Distances, directions and relative angles of every pair, filled for both orders at once;
// the neighbour lists, the edge records (in generation order) and the edge length histogram
// come from the same walk. A minutia's neighbour list gets its lower neighbours while the
// rows before it are walked and its higher ones in its own row, so every list is in
// increasing index order.
void BuildPairTables(MatchSet& side, int radius, int minLength) {
  const int n = side.n;
  const int low = std::max(minLength, -1);
  std::memset(side.lengthHistogram, 0, sizeof(side.lengthHistogram));
  for (int b = 0; b < kEdgeBuckets; ++b) side.bucketCount[b] = 0;
  for (int i = 0; i < n; ++i) side.neighbourCount[i] = 0;
  int edges = 0;
  for (int i = 0; i < n; ++i) {
    side.dist[i][i] = 0;
    side.dir[i][i] = 0;
    side.rel[i][i] = 0;
    const int xi = side.x[i], yi = side.y[i], ai = side.angle[i];
    std::int16_t* distRow = side.dist[i];
    std::int16_t* dirRow = side.dir[i];
    std::int16_t* relRow = side.rel[i];
    for (int k = i + 1; k < n; ++k) {
      const int dx = side.x[k] - xi, dy = side.y[k] - yi;
      const int d = PairDistance(dx, dy);
      distRow[k] = side.dist[k][i] = static_cast<std::int16_t>(d);
      const int direction = AngleOf(dx, dy);
      dirRow[k] = static_cast<std::int16_t>(direction);
      side.dir[k][i] = static_cast<std::int16_t>(direction < 180 ? direction + 180 : direction - 180);
      const int ak = side.angle[k];
      const int relative = WrapSigned360(ak - ai);
      relRow[k] = static_cast<std::int16_t>(relative);
      side.rel[k][i] = static_cast<std::int16_t>(relative == 0 ? 0 : 360 - relative);
      if (d <= radius) {
        side.neighbours[i][side.neighbourCount[i]++] = static_cast<std::uint8_t>(k);
        side.neighbours[k][side.neighbourCount[k]++] = static_cast<std::uint8_t>(i);
      }
      if (d <= low || d >= kEdgeLengthLimit) continue;
      ++side.lengthHistogram[d];
      MatchEdge& e = side.generated[edges++];
      const int alpha = WrapSigned360(ai - direction);
      e.length = static_cast<std::int16_t>(d);
      e.rel = static_cast<std::int16_t>(relative);
      e.dir = static_cast<std::int16_t>(direction);
      e.alpha = static_cast<std::int16_t>(alpha);
      e.beta = static_cast<std::int16_t>(WrapSigned360(ak - direction));
      e.i = static_cast<std::uint8_t>(i);
      e.k = static_cast<std::uint8_t>(k);
      e.pair = (static_cast<std::uint32_t>(k) << 16) | static_cast<std::uint32_t>(i);
      ++side.bucketCount[alpha / kEdgeBucketWidth];
    }
    side.minutiaOrientation[i] = OrientationAt(side, side.x[i], side.y[i]);
  }
  side.edgeCount = edges;
}

// Counting sort of the generated edges by length; equal lengths keep the (i, k) generation
// order. A sentinel length follows the last edge.
void SortEdges(MatchSet& side) {
  int total = 0;
  for (int& slot : side.lengthHistogram) {
    const int count = slot;
    slot = total;
    total += count;
  }
  for (int e = 0; e < total; ++e) side.edges[side.lengthHistogram[side.generated[e].length]++] = side.generated[e];
  side.edges[total] = MatchEdge{static_cast<std::int16_t>(kEdgeSentinel), 0, 0, 0, 0, 0, 0, 0};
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
  BuildPairTables(side, parameters.NeighbourRadius, parameters.MinEdgeLength);
  SortEdges(side);
}

MatchWorkspace* AllocateMatchWorkspace() {
  return new (std::nothrow) MatchWorkspace();
}

void FreeMatchWorkspace(MatchWorkspace* workspace) {
  if (!workspace) return;
  // The workspace holds biometric data: wipe it before release.
  std::memset(static_cast<void*>(workspace), 0, sizeof(MatchWorkspace));
  delete workspace;
}

}  // namespace engine

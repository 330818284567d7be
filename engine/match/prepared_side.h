// A gallery side prepared once and kept between comparisons: what PrepareMatchSet computes,
// in a compact form (about 3 n^2 + 4 edges + 9 n + neighbours + 2 blocks bytes; some 9 kB for
// 40 minutiae, 2 kB more than pairs alone would need for the edges as the matcher reads them)
// that LoadPreparedSide expands into a MatchSet exactly as PrepareMatchSet leaves it, without
// the distance and direction arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/features/feature_set.h"
#include "engine/match/match_parameters.h"
#include "engine/match/match_workspace.h"

namespace engine {

struct PreparedSide {
  int sourceCount = 0;
  int n = 0;
  int columns = 0, rows = 0;
  int neighbourRadius = 0, minEdgeLength = 0;  // the parameters it was prepared with
  std::vector<std::int16_t> minutiae;          // x, y, angle (matcher convention) per minutia
  std::vector<std::uint8_t> kindSpread;        // kind, spread per minutia
  std::vector<std::int16_t> blocks;            // converted block orientations, rows x columns
  std::vector<std::int16_t> pairs;             // distance and direction of each pair i < k, row by row
  std::vector<MatchEdge> edges;                // the sorted edge list, copied as it is
  // Per minutia, every minutia by distance from it (equal distances by index), n per row:
  // the alignment search reads these instead of sorting for each first anchor.
  std::vector<std::uint8_t> distanceOrder;
  // Per minutia, its neighbour count and then its neighbours (as PrepareMatchSet lists them),
  // and sixteen bytes of room after the last, so lists are copied sixteen at a time.
  std::vector<std::uint8_t> neighbours;

  // Bytes held by the vectors.
  std::size_t Bytes() const;
  // Zero-fills and releases everything (the side holds biometric data).
  void Clear();
  ~PreparedSide() { Clear(); }
  PreparedSide() = default;
  PreparedSide(PreparedSide&&) = default;
  PreparedSide& operator=(PreparedSide&&) = default;
};

// Prepares source in scratch (any MatchSet, left as PrepareMatchSet leaves it) and keeps the
// compact form in side.
void PrepareSide(const FeatureSet& source, MatchSet& scratch, PreparedSide& side, const MatchParameters& parameters);

// Expands side into the MatchSet as PrepareMatchSet would have prepared its source. The
// parameters must be those it was prepared with (checked: false otherwise).
bool LoadPreparedSide(const PreparedSide& side, MatchSet& set, const MatchParameters& parameters);

// MatchPreparedProbe for a kept gallery side: the same score and result.
int MatchPreparedSide(const PreparedSide& gallery, MatchWorkspace& workspace, const MatchParameters& parameters,
                      MatchResult& result);

}  // namespace engine

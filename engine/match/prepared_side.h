// A gallery side prepared once and kept between comparisons: what PrepareMatchSet computes,
// in a compact form that LoadPreparedSide expands into a MatchSet exactly as PrepareMatchSet
// leaves it, without the distance and direction arithmetic. Everything is kept in one block
// of memory, in the order loading reads it (a walk over many sides reads each front to back):
// 3 n^2 + 4 edges + 6 n + neighbours + 2 blocks bytes (some 9 kB for 40 minutiae).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "engine/features/feature_set.h"
#include "engine/match/match_parameters.h"
#include "engine/match/match_workspace.h"

namespace engine {

// Leaves the bytes of a kept block as they come: preparing writes every table, so zeroing
// them first would only write the block twice.
template <typename T>
struct UnfilledAllocator : std::allocator<T> {
  using value_type = T;
  UnfilledAllocator() = default;
  template <typename U>
  UnfilledAllocator(const UnfilledAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
};

struct PreparedSide {
  int sourceCount = 0;
  int n = 0;
  int columns = 0, rows = 0;
  int presentBlocks = 0;
  int edgeCount = 0;
  int neighbourRadius = 0, minEdgeLength = 0;  // the parameters it was prepared with
  // Where each kept table starts in `kept`, in bytes:
  //  x, y, angle (matcher convention), n each;
  //  the converted block orientations, rows x columns;
  //  the distances, then the directions, of the pairs i < k, row by row;
  //  the sorted edge list, copied as it is;
  //  kind, spread, n each;
  //  per minutia its neighbour count and then its neighbours (as PrepareMatchSet lists them);
  //  per minutia every minutia by distance from it (equal distances by index), n per row:
  //  the alignment search reads these instead of sorting for each first anchor.
  // Tables are copied in groups that read up to kReadPast bytes past their end: the distance
  // orders, last and read in place, take those reads but for the smallest sides, which get
  // room after them.
  enum Table { kX, kY, kAngle, kBlocks, kDist, kDir, kEdges, kKind, kSpread, kNeighbours, kOrder, kEnd };
  static constexpr std::size_t kReadPast = 32;
  std::uint32_t at[kEnd + 1] = {};
  std::vector<std::uint8_t, UnfilledAllocator<std::uint8_t>> kept;

  template <typename T>
  const T* From(Table table) const {
    return reinterpret_cast<const T*>(kept.data() + at[table]);
  }

  // Bytes held.
  std::size_t Bytes() const { return kept.capacity(); }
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

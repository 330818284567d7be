// First pass: two-anchor alignment search over the ranked candidates, pairing and scoring.
#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/extract/vector_dispatch.h"
#include "engine/match/alignment_common.h"
#include "engine/match/alignment_trial.h"
#include "engine/match/matcher.h"
#include "engine/match/reach_lists.h"
#include "engine/match/wide_map.h"

#if defined(FP_EXTRACT_AVX2_KERNELS)
#include <immintrin.h>
#endif

namespace engine {
namespace {

using match_detail::Agree;
using match_detail::ReachLists;
using match_detail::Trial;

int MinimumOverlap(int probeCount, int galleryCount, int percent) {
  auto share = [percent](int n) { return (percent * n + 99) / 100; };
  const int b = std::min(share(galleryCount), share(probeCount));
  return b < 5 ? 4 : b;
}

int AnchorThreshold(int leadingVotes, int probeCount, int galleryCount) {
  int t = leadingVotes / 2 < 2 ? 1 : leadingVotes / 2 - 1;
  if (t < 4 && probeCount > 24 && galleryCount > 24) t = 4;
  return t;
}

}  // namespace

// (distance << 8 | L) for every gallery minutia L, ascending. Distances below 1024 go through
// two stable counting passes of five bits each, low then high, on keys made in increasing L,
// so ties stay in L order; farther minutiae (only in extreme sets) fall back to a sort.
void SortByDistance(const std::int16_t* distances, int n, std::uint32_t* sorted) {
  std::uint32_t unsorted[kMatchMaxMinutiae];
  int low[33] = {}, high[33] = {};
  int farthest = 0;
  for (int L = 0; L < n; ++L) {
    const int d = distances[L];
    farthest = std::max(farthest, d);
    unsorted[L] = (static_cast<std::uint32_t>(d) << 8) | static_cast<std::uint32_t>(L);
    ++low[(d & 31) + 1];
    ++high[((d >> 5) & 31) + 1];
  }
  if (farthest >= 1024) {
    std::copy(unsorted, unsorted + n, sorted);
    std::sort(sorted, sorted + n);
    return;
  }
  for (int b = 0; b < 32; ++b) {
    low[b + 1] += low[b];
    high[b + 1] += high[b];
  }
  for (int L = 0; L < n; ++L) sorted[low[(unsorted[L] >> 8) & 31]++] = unsorted[L];
  for (int j = 0; j < n; ++j) unsorted[high[(sorted[j] >> 13) & 31]++] = sorted[j];
  std::copy(unsorted, unsorted + n, sorted);
}

namespace {

// The probe minutiae in order of their distance from p1 (equal distances by index), made on
// first use after the probe was prepared.
const std::uint8_t* ProbeOrder(MatchSet& probe, int p1) {
  std::uint8_t* order = probe.byDistance[p1];
  if (probe.byDistanceReady[p1]) return order;
  std::uint32_t keys[kMatchMaxMinutiae];
  for (int k = 0; k < probe.n; ++k)
    keys[k] = (static_cast<std::uint32_t>(probe.dist[p1][k]) << 8) | static_cast<std::uint32_t>(k);
  std::sort(keys, keys + probe.n);
  for (int k = 0; k < probe.n; ++k) order[k] = static_cast<std::uint8_t>(keys[k] & 0xFF);
  probe.byDistanceReady[p1] = true;
  return order;
}

}  // namespace

namespace {

#if !defined(__SSE2__)
// The gallery by distance from g1 (equal distances by index) into sorted as (distance << 8 |
// L), then a stop.
void GalleryByDistance(const MatchSet& g, int g1, std::uint32_t* sorted) {
  const int n = g.n;
  if (g.distanceOrder != nullptr) {
    // A kept side brings its orders: the same keys without sorting.
    const std::uint8_t* order = g.distanceOrder + static_cast<std::ptrdiff_t>(g1) * n;
    const std::int16_t* distances = g.dist[g1];
    for (int j = 0; j < n; ++j)
      sorted[j] = (static_cast<std::uint32_t>(distances[order[j]]) << 8) | static_cast<std::uint32_t>(order[j]);
  } else {
    SortByDistance(g.dist[g1], n, sorted);
  }
  sorted[n] = 0xFFFFFFFFu;  // stops every window
}
#else
// CollectConsistentPairs where the processor has 128-bit integer vectors: the gallery by
// distance from g1 as rows, and each probe minutia's window in them tested eight at a time
// on what depends on the anchor alone; the few that pass are tested on their pair tables one
// by one, without branches, and the list is put in index order at the end.
void CollectByRows(MatchWorkspace& ws, const MatchParameters& params, int p1, int g1) {
  const MatchSet& p = ws.probe;
  const MatchSet& g = ws.gallery;
  const int n = g.n;
  const std::uint8_t* kept =
      g.distanceOrder != nullptr ? g.distanceOrder + static_cast<std::ptrdiff_t>(g1) * n : nullptr;
  if (kept == nullptr) SortByDistance(g.dist[g1], n, ws.byDistance);
  for (int j = 0; j < n; ++j) {
    const int L = kept != nullptr ? kept[j] : static_cast<int>(ws.byDistance[j] & 0xFF);
    ws.nearDist[j] = g.dist[g1][L];
    ws.nearIndex[j] = static_cast<std::int16_t>(L);
    ws.nearRel[j] = g.rel[g1][L];
    ws.nearDir[j] = g.dir[g1][L];
  }
  for (int j = n; j < n + 16; ++j) ws.nearDist[j] = 32767;  // not below any window's start

  PrepareAngleTables(ws, params);
  const std::uint8_t* agree = ws.angleAgree + 360;
  const auto limit = [](int t) { return static_cast<std::int16_t>(std::clamp(t, -1, 360)); };
  const std::int16_t t = limit(params.AngleTolerance), m = limit(params.MaxRotation);
  const __m128i withinT = _mm_set1_epi16(static_cast<std::int16_t>(t + 1));
  const __m128i beyondT = _mm_set1_epi16(static_cast<std::int16_t>(359 - t));
  const __m128i withinM = _mm_set1_epi16(static_cast<std::int16_t>(m + 1));
  const __m128i beyondM = _mm_set1_epi16(static_cast<std::int16_t>(359 - m));
  const __m128i full = _mm_set1_epi16(360), lanes = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
  const __m128i anchorDiff = _mm_set1_epi16(ws.diff[p1][g1]);
  const int tol = params.DistanceTolerance;
  const std::uint8_t* order = ProbeOrder(ws.probe, p1);
  int start = 0;
  for (int at = 0; at < p.n; ++at) {
    const int k = order[at];
    const int d = p.dist[p1][k];
    if (d < params.MinEdgeLength) continue;
    const int lowest = std::max(d - tol, params.MinEdgeLength);
    // Gallery distances are at most 32767: a window reaching past that holds them all.
    const __m128i highest = _mm_set1_epi16(static_cast<std::int16_t>(std::min(d + tol, 32767)));
    const __m128i relP = _mm_set1_epi16(p.rel[p1][k]), dirP = _mm_set1_epi16(p.dir[p1][k]);
    start = FirstNotBelow(ws.nearDist, start, lowest);
    const std::int16_t* sim = ws.sim[k];
    const std::int16_t* diff = ws.diff[k];
    std::uint8_t* list = ws.consistent[k];
    std::uint8_t* marked = ws.marked[k];
    int count = 0;
    for (int base = start;; base += 8) {
      const __m128i dist = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ws.nearDist + base));
      const __m128i inside = _mm_andnot_si128(
          _mm_cmpgt_epi16(dist, highest),
          _mm_cmpgt_epi16(_mm_set1_epi16(static_cast<std::int16_t>(n - base)), lanes));  // in the window, before n
      const __m128i dir = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ws.nearDir + base));
      __m128i r = _mm_sub_epi16(dir, dirP);
      r = _mm_add_epi16(r, _mm_and_si128(_mm_srai_epi16(r, 15), full));
      const __m128i rel = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ws.nearRel + base));
      // The turn r in 0..359 is allowed when r <= m or r >= 360 - m.
      const __m128i turnable = _mm_or_si128(_mm_cmpgt_epi16(withinM, r), _mm_cmpgt_epi16(r, beyondM));
      const __m128i pass = _mm_and_si128(
          _mm_and_si128(inside, turnable),
          _mm_and_si128(AgreeLanes(rel, relP, withinT, beyondT), AgreeLanes(anchorDiff, r, withinT, beyondT)));
      alignas(16) std::int16_t turns[8];
      _mm_store_si128(reinterpret_cast<__m128i*>(turns), r);
      for (unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(pass, _mm_setzero_si128())));
           bits != 0; bits &= bits - 1) {
        const int lane = std::countr_zero(bits);
        const int L = ws.nearIndex[base + lane];
        const int ok = static_cast<int>(sim[L] != 0) & agree[diff[L] - turns[lane]];
        marked[L] = static_cast<std::uint8_t>(ok);
        list[count] = static_cast<std::uint8_t>(L);
        count += ok;
      }
      // The window goes on past this group only when all eight were inside it.
      if (_mm_movemask_epi8(inside) != 0xFFFF) break;
    }
    // Into increasing L (the window came by distance).
    for (int j = 1; j < count; ++j) {
      const std::uint8_t L = list[j];
      int to = j;
      for (; to > 0 && list[to - 1] > L; --to) list[to] = list[to - 1];
      list[to] = L;
    }
    ws.consistentCount[k] = static_cast<std::uint8_t>(count);
  }
}
#endif

}  // namespace

// Marks every (k, L) that is consistent with the first anchor (p1, g1). Only gallery
// minutiae whose distance from g1 lies within the tolerance of dist_p[p1][k] can qualify, so
// they are looked up in the gallery sorted by that distance; each list keeps increasing L.
// The lookup and the tests avoid branches that depend on the data: most candidates fail.
void CollectConsistentPairs(MatchWorkspace& ws, const MatchParameters& params, int p1, int g1) {
  const MatchSet& p = ws.probe;
  for (int k = 0; k < p.n; ++k) {
    for (int j = 0; j < ws.consistentCount[k]; ++j) ws.marked[k][ws.consistent[k][j]] = 0;
    ws.consistentCount[k] = 0;
  }
#if defined(__SSE2__)
  CollectByRows(ws, params, p1, g1);
#else
  const MatchSet& g = ws.gallery;
  std::uint32_t* sorted = ws.byDistance;
  GalleryByDistance(g, g1, sorted);
  const std::int16_t* anchorRel = g.rel[g1];
  const std::int16_t* anchorDir = g.dir[g1];
  const int tol = params.DistanceTolerance;
  // Angle tests by table, indexed by a difference of two angles in 0..359 (plus 360).
  PrepareAngleTables(ws, params);
  const std::uint8_t* agree = ws.angleAgree + 360;
  const std::uint8_t* turnable = ws.turnAllowed + 360;
  const int anchorDiff = ws.diff[p1][g1];
  // The probe minutiae are taken by distance from p1 (an order made once per probe), so the
  // start of each one's gallery window only moves forward.
  const std::uint8_t* order = ProbeOrder(ws.probe, p1);
  const std::uint32_t* start = sorted;
  for (int at = 0; at < p.n; ++at) {
    const int k = order[at];
    const int d = p.dist[p1][k];
    if (d < params.MinEdgeLength) continue;
    const int lowest = std::max(d - tol, params.MinEdgeLength), highest = d + tol;
    const int relP = p.rel[p1][k], dirP = p.dir[p1][k];
    const std::int16_t* sim = ws.sim[k];
    const std::int16_t* diff = ws.diff[k];
    std::uint8_t* list = ws.consistent[k];
    // First entry not below lowest (the stop entry ends the walk).
    const std::uint32_t key = static_cast<std::uint32_t>(lowest) << 8;
    while (*start < key) ++start;
    const std::uint32_t* it = start;
    int count = 0;
    for (; static_cast<int>(*it >> 8) <= highest; ++it) {
      const int L = static_cast<int>(*it & 0xFF);
      const int turn = anchorDir[L] - dirP, r = WrapSigned360(turn);
      const int ok = static_cast<int>(sim[L] != 0) & agree[anchorRel[L] - relP] & turnable[turn] &
                     agree[anchorDiff - r] & agree[diff[L] - r];
      if (!ok) continue;
      ws.marked[k][L] = 1;
      int at = count++;
      for (; at > 0 && list[at - 1] > L; --at) list[at] = list[at - 1];
      list[at] = static_cast<std::uint8_t>(L);
    }
    ws.consistentCount[k] = static_cast<std::uint8_t>(count);
  }
#endif
}

namespace {

// outX = tx + ((c x - s y + biasX) >> 10), outY = ty + ((c y + s x + biasY) >> 10) for n points
// (xs, ys). Four points at a time where the processor has 128-bit integer vectors: each
// rotated coordinate is one multiply-add of 16-bit pairs, exact like the scalar products;
// the tables have room for the last group of four past n (what lands there is never read).
static_assert(kMatchStride >= (kMatchMaxMinutiae + 3) / 4 * 4, "position tables have room past the largest set");

void MapPoints(const std::int16_t* xs, const std::int16_t* ys, int n, int c, int s, int tx, int ty, int biasX,
               int biasY, std::int32_t* outX, std::int32_t* outY) {
  int k = 0;
#if defined(__SSE2__)
  const __m128i forX =
      _mm_setr_epi16(static_cast<std::int16_t>(c), static_cast<std::int16_t>(-s), static_cast<std::int16_t>(c),
                     static_cast<std::int16_t>(-s), static_cast<std::int16_t>(c), static_cast<std::int16_t>(-s),
                     static_cast<std::int16_t>(c), static_cast<std::int16_t>(-s));
  const __m128i forY =
      _mm_setr_epi16(static_cast<std::int16_t>(s), static_cast<std::int16_t>(c), static_cast<std::int16_t>(s),
                     static_cast<std::int16_t>(c), static_cast<std::int16_t>(s), static_cast<std::int16_t>(c),
                     static_cast<std::int16_t>(s), static_cast<std::int16_t>(c));
  const __m128i addX = _mm_set1_epi32(biasX), addY = _mm_set1_epi32(biasY);
  const __m128i moveX = _mm_set1_epi32(tx), moveY = _mm_set1_epi32(ty);
  for (; k < n; k += 4) {
    const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(xs + k));
    const __m128i y = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(ys + k));
    const __m128i xy = _mm_unpacklo_epi16(x, y);  // x0 y0 x1 y1 ...
    const __m128i mx = _mm_add_epi32(moveX, _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(xy, forX), addX), 10));
    const __m128i my = _mm_add_epi32(moveY, _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(xy, forY), addY), 10));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(outX + k), mx);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(outY + k), my);
  }
#endif
  for (; k < n; ++k) {
    const int x = xs[k], y = ys[k];
    outX[k] = tx + ((c * x - s * y + biasX) >> 10);
    outY[k] = ty + ((c * y + s * x + biasY) >> 10);
  }
}

// Where each point (xs[k], ys[k]) falls in a side's presence map, as an offset from its first
// entry: the block when 0 < x < width and 0 < y < height (16 times the side's grid), else the
// first column or row past the grid, which the presence map keeps empty. Outside points are
// clamped there: (u + 1) >> 4 is x >> 4 inside and the grid's size at the clamp. Eight points
// at a time where the processor has 128-bit integer vectors (the last group past n, as the
// tables have room for it), in 16-bit lanes: narrowing with saturation keeps every point
// inside or outside as it was, and -32768 - 1 wraps to 32767, outside too.
void PresenceOffsets(const std::int32_t* xs, const std::int32_t* ys, int n, int width, int height,
                     std::int16_t* offsets) {
  static_assert(kMatchGrid + 1 == 65, "a presence row is 64 blocks and one past");
  static_assert(kMatchStride % 8 == 0, "whole groups of eight");
  const int lastX = std::max(width - 1, 0), lastY = std::max(height - 1, 0);
  int k = 0;
#if defined(__SSE2__)
  const __m128i one = _mm_set1_epi16(1);
  const __m128i clampX = _mm_set1_epi16(static_cast<std::int16_t>(lastX));
  const __m128i clampY = _mm_set1_epi16(static_cast<std::int16_t>(lastY));
  auto load = [](const std::int32_t* values) {
    return _mm_packs_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values)),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + 4)));
  };
  // (min(x - 1, last) + 1) >> 4 with x - 1 unsigned; the unsigned minimum as a - (a -sat b).
  auto place = [&](__m128i value, __m128i last) {
    const __m128i u = _mm_sub_epi16(value, one);
    return _mm_srli_epi16(_mm_add_epi16(_mm_sub_epi16(u, _mm_subs_epu16(u, last)), one), 4);
  };
  for (; k < n; k += 8) {
    const __m128i column = place(load(xs + k), clampX), row = place(load(ys + k), clampY);
    const __m128i offset = _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(row, 6), row), column);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(offsets + k), offset);
  }
#endif
  for (; k < n; ++k) {
    const unsigned u = std::min(static_cast<unsigned>(xs[k] - 1), static_cast<unsigned>(lastX));
    const unsigned v = std::min(static_cast<unsigned>(ys[k] - 1), static_cast<unsigned>(lastY));
    offsets[k] = static_cast<std::int16_t>(((v + 1) >> 4) * (kMatchGrid + 1) + ((u + 1) >> 4));
  }
}

// landed[k] = states[where[k]] for k < n: the state (for a presence map, whether it is
// present) of the block each mapped minutia is on (a lookup each; what follows works on whole
// groups).
void Landings(const std::uint8_t* states, const std::int16_t* where, int n, std::uint8_t* landed) {
  for (int k = 0; k < n; ++k) landed[k] = states[where[k]];
}

// A side's presence map as block states: bit 0, a present block (the row and the column past
// the grid hold 0); the reach lists add bit 1. With room for a 32-bit read at any block, so
// that the wide kernels read states with gathers.
struct BlockStates {
  static constexpr int kStride = kMatchGrid + 1;  // a presence row
  static constexpr int kRoom = 3;
  std::uint8_t state[(kMatchGrid + 1) * kStride + kRoom];

  explicit BlockStates(const MatchSet& side) {
    const int end = (std::clamp(side.rows, 0, kMatchGrid) + 1) * kStride;
    std::copy(&side.presence[0][0], &side.presence[0][0] + end, state);
    std::fill(state + end, state + end + kRoom, std::uint8_t{0});
  }
};

// Probe minutiae, one bit each: bit k % 64 of word k / 64.
struct MinutiaBits {
  std::uint64_t word[kMatchStride / 64] = {};
  void Add(int from, std::uint64_t bits) { word[from >> 6] |= bits << (from & 63); }
  void Remove(int k) { word[k >> 6] &= ~(std::uint64_t{1} << (k & 63)); }
};

#if defined(FP_EXTRACT_AVX2_KERNELS)
// MapPoints, PresenceOffsets and the states' lookup in one pass, eight points at a time with
// 256-bit vectors: the points by WideMap, the block by PresenceOffsets's formula in 32-bit
// lanes, the states by a gather. Lanes past n are computed too (the tables have room).
class WideLanding {
 public:
  FP_EXTRACT_AVX2 WideLanding(int c, int s, int tx, int ty, int biasX, int biasY, int width, int height)
      : map_(c, s, biasX + 1024 * tx, biasY + 1024 * ty),
        lastX_(_mm256_set1_epi32(std::max(width - 1, 0))),
        lastY_(_mm256_set1_epi32(std::max(height - 1, 0))) {}

  // Points k..k + 7: their mapped coordinates, block offsets and states (in the low byte).
  FP_EXTRACT_AVX2 void Land(const std::int16_t* xs, const std::int16_t* ys, int k, const std::uint8_t* states,
                            __m256i& mx, __m256i& my, __m256i& offset, __m256i& state) const {
    const __m256i x = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(xs + k)));
    const __m256i y = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ys + k)));
    const __m256i xy = _mm256_or_si256(x, _mm256_slli_epi32(y, 16));
    mx = map_.X(xy);
    my = map_.Y(xy);
    const __m256i one = _mm256_set1_epi32(1);
    // (min(v - 1, last) + 1) >> 4 with v - 1 unsigned: the block, or the one past the grid.
    const __m256i column =
        _mm256_srli_epi32(_mm256_add_epi32(_mm256_min_epu32(_mm256_sub_epi32(mx, one), lastX_), one), 4);
    const __m256i row =
        _mm256_srli_epi32(_mm256_add_epi32(_mm256_min_epu32(_mm256_sub_epi32(my, one), lastY_), one), 4);
    offset = _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(row, 6), row), column);
    state = _mm256_and_si256(_mm256_i32gather_epi32(reinterpret_cast<const int*>(states), offset, 1),
                             _mm256_set1_epi32(0xFF));
  }

  // The eight lanes' bit `bit` of their states, as a mask of eight bits.
  FP_EXTRACT_AVX2 static unsigned Bits(__m256i state, int bit) {
    return static_cast<unsigned>(
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_sll_epi32(state, _mm_cvtsi32_si128(31 - bit)))));
  }

  // The eight lanes as 16-bit values, in order.
  FP_EXTRACT_AVX2 static __m128i Narrow(__m256i v) {
    return _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packs_epi32(v, v), 0x08));
  }

 private:
  match_detail::WideMap map_;
  __m256i lastX_, lastY_;
};

// Eight bits set for the lanes before n of the group from k.
inline unsigned LanesBefore(int n, int k) {
  return n - k >= 8 ? 0xFFu : (1u << (n - k)) - 1u;
}

// ForwardOverlap's landing with 256-bit vectors: o before the anchors are taken out, the
// mapped minutiae into `mapped`.
FP_EXTRACT_AVX2 int ForwardWide(MatchWorkspace& ws, const Trial& t, const BlockStates& states, bool byReach,
                                std::int16_t* where, MinutiaBits& mapped) {
  const MatchSet& p = ws.probe;
  const MatchSet& g = ws.gallery;
  const WideLanding map(t.c, t.s, t.tx, t.ty, 512, 512, 16 * g.columns, 16 * g.rows);
  int o = 0;
  for (int k = 0; k < p.n; k += 8) {
    __m256i mx, my, offset, state;
    map.Land(p.x, p.y, k, states.state, mx, my, offset, state);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(ws.mappedX + k), mx);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(ws.mappedY + k), my);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(where + k), WideLanding::Narrow(offset));
    const unsigned live = LanesBefore(p.n, k), on = WideLanding::Bits(state, 0) & live;
    o += std::popcount(on);
    unsigned bits;
    if (byReach) {
      bits = WideLanding::Bits(state, 1) & live;
    } else {
      const __m128i counts = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(ws.consistentCount + k));
      bits = on & ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(counts, _mm_setzero_si128())));
    }
    mapped.Add(k, bits);
  }
  return o;
}

// BackwardOverlap's landing with 256-bit vectors: j before the anchors are taken out.
FP_EXTRACT_AVX2 int BackwardWide(MatchWorkspace& ws, const Trial& t, const BlockStates& states) {
  const MatchSet& p = ws.probe;
  const MatchSet& g = ws.gallery;
  const WideLanding map(t.c, -t.s, 0, 0, 512 - (t.c * t.tx + t.s * t.ty), 512 - (t.c * t.ty - t.s * t.tx),
                        16 * p.columns, 16 * p.rows);
  const __m256i outside = _mm256_set1_epi32(kOutside);
  int j = 0;
  for (int L = 0; L < g.n; L += 8) {
    __m256i mx, my, offset, state;
    map.Land(g.x, g.y, L, states.state, mx, my, offset, state);
    const unsigned live = LanesBefore(g.n, L);
    j += std::popcount(WideLanding::Bits(state, 0) & live);
    // Lanes past n are left outside.
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i on = _mm256_and_si256(_mm256_and_si256(state, _mm256_set1_epi32(1)),
                                        _mm256_cmpgt_epi32(_mm256_set1_epi32(g.n - L), lanes));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ws.assignment + L), WideLanding::Narrow(_mm256_add_epi32(outside, on)));
  }
  return j;
}
#endif

// Maps the probe minutiae into the gallery; returns how many land on a present gallery block,
// anchors left out. states are the gallery's, with bit 1 on the blocks that list gallery
// minutiae when pairing by reach lists; where[k] is the block minutia k lands on. A minutia
// is mapped for pairing when it lands on a listing block, or, pairing by consistent lists,
// when it lands and has consistent partners (sixteen at a time where the processor has
// 128-bit integer vectors, eight with 256-bit ones; the tables have room past n).
int ForwardOverlap(MatchWorkspace& ws, const Trial& t, const BlockStates& states, bool byReach, std::int16_t* where,
                   MinutiaBits& mapped) {
  const MatchSet& p = ws.probe;
  const MatchSet& g = ws.gallery;
  int o = 0;
#if defined(FP_EXTRACT_AVX2_KERNELS)
  if (WideVectorsAvailable()) {
    o = ForwardWide(ws, t, states, byReach, where, mapped);
  } else
#endif
  {
    std::uint8_t* landed = ws.landed;
    MapPoints(p.x, p.y, p.n, t.c, t.s, t.tx, t.ty, 512, 512, ws.mappedX, ws.mappedY);
    PresenceOffsets(ws.mappedX, ws.mappedY, p.n, 16 * g.columns, 16 * g.rows, where);
    Landings(states.state, where, p.n, landed);
    int k = 0;
#if defined(__SSE2__)
    const __m128i one = _mm_set1_epi8(1);
    for (; k < p.n; k += 16) {
      const __m128i state =
          _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(landed + k)), BytesBefore(p.n, k));
      const __m128i on = _mm_and_si128(state, one);
      o += ByteSum(on);
      const __m128i none = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ws.consistentCount + k)),
                                          _mm_setzero_si128());
      const __m128i bytes = byReach ? _mm_and_si128(_mm_srli_epi16(state, 1), one) : _mm_andnot_si128(none, on);
      mapped.Add(k, static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(bytes, _mm_setzero_si128()))));
    }
#endif
    for (; k < p.n; ++k) {
      const int on = landed[k] & 1;
      o += on;
      mapped.Add(k, static_cast<unsigned>(byReach ? landed[k] >> 1 : on & static_cast<int>(ws.consistentCount[k] > 0)));
    }
  }
  // The anchors are taken out afterwards.
  o -= (states.state[where[t.p1]] & 1) + (t.p2 != t.p1 ? states.state[where[t.p2]] & 1 : 0);
  mapped.Remove(t.p1);
  mapped.Remove(t.p2);
  return o;
}

// Maps the gallery minutiae back into the probe; free ones land on a present probe block
// (eight assignments at a time where the processor has 128-bit integer vectors). With the
// probe's block states, by the wide landing where the processor has 256-bit vectors.
int BackwardOverlap(MatchWorkspace& ws, const Trial& t, const BlockStates* probeStates) {
  const MatchSet& p = ws.probe;
  const MatchSet& g = ws.gallery;
  int j = 0;
#if defined(FP_EXTRACT_AVX2_KERNELS)
  if (probeStates != nullptr && WideVectorsAvailable()) {
    j = BackwardWide(ws, t, *probeStates);
  } else
#endif
  {
    // MapBackward turns (x - tx, y - ty) by -theta; the move is taken out of the products:
    // c (x - tx) + s (y - ty) = c x + s y - (c tx + s ty), and likewise for y.
    std::int32_t* backX = ws.backX;
    std::int32_t* backY = ws.backY;
    std::int16_t where[kMatchStride];
    std::uint8_t* free = ws.landed;
    MapPoints(g.x, g.y, g.n, t.c, -t.s, 0, 0, 512 - (t.c * t.tx + t.s * t.ty), 512 - (t.c * t.ty - t.s * t.tx), backX,
              backY);
    PresenceOffsets(backX, backY, g.n, 16 * p.columns, 16 * p.rows, where);
    Landings(probeStates != nullptr ? probeStates->state : &p.presence[0][0], where, g.n, free);
    int L = 0;
#if defined(__SSE2__)
    const __m128i outside = _mm_set1_epi16(kOutside);
    for (; L < g.n; L += 16) {
      const __m128i on =
          _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(free + L)), BytesBefore(g.n, L));
      j += ByteSum(on);
      __m128i* to = reinterpret_cast<__m128i*>(ws.assignment + L);
      _mm_storeu_si128(to, _mm_add_epi16(outside, _mm_unpacklo_epi8(on, _mm_setzero_si128())));
      _mm_storeu_si128(to + 1, _mm_add_epi16(outside, _mm_unpackhi_epi8(on, _mm_setzero_si128())));
    }
#endif
    for (; L < g.n; ++L) {
      ws.assignment[L] = static_cast<std::int16_t>(kOutside + free[L]);
      j += free[L];
    }
  }
  j -= static_cast<int>(ws.assignment[t.g1] == kFree) + (t.g2 != t.g1 ? ws.assignment[t.g2] == kFree : 0);
  ws.assignment[t.g2] = static_cast<std::int16_t>(t.p2);
  ws.assignment[t.g1] = static_cast<std::int16_t>(t.p1);
  return j;
}

// The nearest free consistent gallery minutia of mapped probe minutia k, or -1.
int NearestPartner(const MatchWorkspace& ws, const MatchParameters& params, int theta, int k) {
  const MatchSet& g = ws.gallery;
  std::int64_t best = (params.DistanceTolerance + 1) * (params.DistanceTolerance + 1);
  int found = -1;
  for (int j = 0; j < ws.consistentCount[k]; ++j) {
    const int L = ws.consistent[k][j];
    if (ws.assignment[L] != kFree) continue;
    const std::int64_t dx = g.x[L] - ws.mappedX[k], dy = g.y[L] - ws.mappedY[k];
    const std::int64_t d2 = dx * dx + dy * dy;
    if (d2 <= best && Agree(ws.diff[k][L] - theta, params.AngleTolerance)) {
      best = d2;
      found = L;
    }
  }
  return found;
}

// Pairs every probe minutia in `mapped`, in index order, with partner(k) (a free gallery
// minutia, or -1 for none): the pairs' count and similarity sum.
template <typename Partner>
void PairMapped(MatchWorkspace& ws, const MinutiaBits& mapped, Partner partner, int& count, int& sum) {
  count = 0;
  sum = 0;
  for (int w = 0; w < (ws.probe.n + 63) / 64; ++w)
    for (std::uint64_t bits = mapped.word[w]; bits != 0; bits &= bits - 1) {
      const int k = 64 * w + std::countr_zero(bits);
      const int found = partner(k);
      if (found < 0) continue;
      ws.assignment[found] = static_cast<std::int16_t>(k);
      ++count;
      sum += ws.sim[k][found];
    }
}

// Pairs every mapped probe minutia with the nearest free consistent gallery minutia.
void PairMinutiae(MatchWorkspace& ws, const MatchParameters& params, int theta, const MinutiaBits& mapped, int& count,
                  int& sum) {
  PairMapped(
      ws, mapped, [&](int k) { return NearestPartner(ws, params, theta, k); }, count, sum);
}

// The search's reach lists (ReachLists) over the gallery's present blocks: the partners a
// mapped probe minutia can have are found from the block it lands on, without the first
// anchor's consistent lists; the few gallery minutiae listed there are tested for
// consistency one by one.
class SearchReach {
 public:
  // Whether the lists serve this pairing tolerance (a reach up to ReachLists::kLargestReach).
  static bool Serve(int distanceTolerance) {
    return distanceTolerance >= -ReachLists::kLargestReach - 1 && distanceTolerance <= ReachLists::kLargestReach - 1;
  }

  // Lists the gallery minutiae and marks the listing blocks in the gallery's states (a
  // block's first listing in this build starts its list: the state tells).
  void Build(const MatchSet& g, int reach, BlockStates& states) {
    static_assert(BlockStates::kStride == ReachLists::kStride, "blocks numbered alike");
    std::uint8_t* state = states.state;
    lists_.Build(g, reach, [state](int block, int, int, int, int) {
      if (state[block] == 0) return ReachLists::kRefuses;  // nothing lands there
      const bool first = state[block] != kListing;
      state[block] = kListing;
      return first ? ReachLists::kFirst : ReachLists::kMore;
    });
  }

  const ReachLists& Lists() const { return lists_; }

 private:
  static constexpr std::uint8_t kListing = 3;  // present and listing
  std::uint16_t first_[ReachLists::kHeads];
  ReachLists lists_{first_};
};

// NearestPartner by the reach lists: of the gallery minutiae listed for the block mapped probe
// minutia k landed on (where[k]), the nearest free one that is consistent with the first
// anchor and turned like the trial. The lists come in no order of their own, so equal
// distances go to the higher index, as the walk in index order gives them.
int NearestListed(const MatchWorkspace& ws, const MatchParameters& params, const Trial& t, const ReachLists& lists,
                  int block, int k) {
  const std::int64_t mx = ws.mappedX[k], my = ws.mappedY[k];
  std::int64_t best = static_cast<std::int64_t>(params.DistanceTolerance + 1) * (params.DistanceTolerance + 1);
  int found = -1;
  for (int entry = lists.First(block); entry != 0; entry = lists.Next(entry)) {
    const int L = lists.Minutia(entry);
    if (ws.assignment[L] != kFree) continue;
    const std::int64_t dx = lists.X(entry) - mx, dy = lists.Y(entry) - my;
    const std::int64_t d2 = dx * dx + dy * dy;
    if (d2 > best || (d2 == best && L < found)) continue;
    if (!Agree(ws.diff[k][L] - t.theta, params.AngleTolerance)) continue;
    if (!match_detail::PairConsistentWithAnchor(ws, params, t.p1, t.g1, k, L)) continue;
    best = d2;
    found = L;
  }
  return found;
}

// The first test of every second anchor under a first anchor (p1, g1), which most fail: the
// probe distance d = p.dist[p1][p2] at least the least anchor distance and the least edge
// length, and the gallery distance within PairConsistentWithAnchor's window about it. Eight
// second anchors at a time where the processor has 256-bit vectors: their distances are
// gathered and compared in 32-bit lanes, exactly as the scalar test.
class SecondAnchorWindow {
 public:
  SecondAnchorWindow(const MatchWorkspace& ws, const MatchParameters& params, int count)
      : count_(count),
        least_(std::max(params.MinAnchorDistance, params.MinEdgeLength)),
        minEdge_(params.MinEdgeLength),
        tolerance_(params.DistanceTolerance) {
    for (int sa = 0; sa < (count + 7) / 8 * 8; ++sa) {
      probeAt_[sa] = sa < count ? ws.candidates[sa].probe : 0;
      galleryAt_[sa] = sa < count ? ws.candidates[sa].gallery : 0;
    }
  }

  // Bit sa (of words of 64) for every second anchor in the window of the first anchor whose
  // distance rows these are.
  void Passing(const std::int16_t* probeRow, const std::int16_t* galleryRow, std::uint64_t* bits) const {
    std::fill(bits, bits + kWords, std::uint64_t{0});
#if defined(FP_EXTRACT_AVX2_KERNELS)
    if (wide_) return PassingWide(probeRow, galleryRow, bits);
#endif
    for (int sa = 0; sa < count_; ++sa)
      if (Passes(probeRow[probeAt_[sa]], galleryRow[galleryAt_[sa]])) bits[sa >> 6] |= std::uint64_t{1} << (sa & 63);
  }

  static constexpr int kWords = kMatchStride / 64;

 private:
  bool Passes(int d, int length) const {
    return d >= least_ && length >= std::max(d - tolerance_, minEdge_) && length <= d + tolerance_;
  }

#if defined(FP_EXTRACT_AVX2_KERNELS)
  // The rows are 16-bit: each read takes the next entry too (a row has room past its last
  // minutia), which the shifts drop.
  FP_EXTRACT_AVX2 void PassingWide(const std::int16_t* probeRow, const std::int16_t* galleryRow,
                                   std::uint64_t* bits) const {
    const int* probeWords = reinterpret_cast<const int*>(probeRow);
    const int* galleryWords = reinterpret_cast<const int*>(galleryRow);
    const __m256i least = _mm256_set1_epi32(least_), minEdge = _mm256_set1_epi32(minEdge_);
    const __m256i tolerance = _mm256_set1_epi32(tolerance_);
    for (int sa = 0; sa < count_; sa += 8) {
      const __m256i d = Lengths(probeWords, probeAt_ + sa);
      const __m256i length = Lengths(galleryWords, galleryAt_ + sa);
      const __m256i lowest = _mm256_max_epi32(_mm256_sub_epi32(d, tolerance), minEdge);
      const __m256i fails = _mm256_or_si256(
          _mm256_cmpgt_epi32(least, d), _mm256_or_si256(_mm256_cmpgt_epi32(lowest, length),
                                                        _mm256_cmpgt_epi32(length, _mm256_add_epi32(d, tolerance))));
      const unsigned pass = ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(fails))) & 0xFFu;
      bits[sa >> 6] |= static_cast<std::uint64_t>(pass & LanesBefore(count_, sa)) << (sa & 63);
    }
  }

  FP_EXTRACT_AVX2 static __m256i Lengths(const int* words, const std::int32_t* at) {
    const __m256i read = _mm256_i32gather_epi32(words, _mm256_load_si256(reinterpret_cast<const __m256i*>(at)), 2);
    return _mm256_srai_epi32(_mm256_slli_epi32(read, 16), 16);
  }

  bool wide_ = WideVectorsAvailable();
#endif
  int count_, least_, minEdge_, tolerance_;
  alignas(32) std::int32_t probeAt_[kMatchStride], galleryAt_[kMatchStride];
};

void RecordAlignment(const MatchWorkspace& ws, const Trial& t, int f1, int f2, int overlap, int count,
                     MatchAlignment& best) {
  best.theta = t.theta;
  best.tx = t.tx;
  best.ty = t.ty;
  best.anchor1 = t.p1;
  best.anchor2 = t.p2;
  best.f1 = f1;
  best.f2 = f2;
  best.overlap = overlap;
  best.pairCount = count + 2;
  for (int k = 0; k < ws.probe.n; ++k) best.pairing[k] = -1;
  for (int L = 0; L < ws.gallery.n; ++L)
    if (ws.assignment[L] >= 0) best.pairing[ws.assignment[L]] = static_cast<std::int16_t>(L);
}

}  // namespace

int ScoreNormaliser(int probeCount, int galleryCount) {
  return (std::max(probeCount, galleryCount) + 3 * std::min(probeCount, galleryCount)) / 4;
}

int SearchAlignment(MatchWorkspace& ws, const MatchParameters& params) {
  const MatchSet& p = ws.probe;
  const MatchSet& g = ws.gallery;
  MatchAlignment& best = ws.first;
  best.pairCount = 0;
  best.anchor1 = best.anchor2 = -1;
  for (int k = 0; k < p.n; ++k) best.pairing[k] = -1;
  if (ws.candidateCount == 0 || p.n == 0 || g.n == 0) return 0;

  const int D = ScoreNormaliser(p.n, g.n);
  const std::int64_t X = static_cast<std::int64_t>(D) * 100000;
  const auto [firstAnchors, secondAnchors, B] = match_detail::AnchorRangeOf(ws, params);

  // Partners are found by the reach lists where they serve, else by the first anchor's
  // consistent lists.
  const bool byReach = SearchReach::Serve(params.DistanceTolerance);
  SearchReach reach;
  bool listed = false;
  BlockStates galleryStates(g), probeStates(p);
  if (!byReach) {
    for (int k = 0; k < p.n; ++k) {
      std::memset(ws.marked[k], 0, static_cast<std::size_t>(g.n));
      ws.consistentCount[k] = 0;
    }
  }

  const SecondAnchorWindow window(ws, params, secondAnchors);
  std::int64_t S = 0;
  int Cb = 0;
  std::int16_t where[kMatchStride];
  for (int fa = 0; fa < firstAnchors && S <= X; ++fa) {
    const MatchCandidate& first = ws.candidates[fa];
    if (first.votes <= Cb) continue;
    const int p1 = first.probe, g1 = first.gallery;
    // The consistent lists are only needed once a second anchor gets as far as mapping the
    // minutiae.
    bool collected = false;
    std::uint64_t passing[SecondAnchorWindow::kWords];
    window.Passing(p.dist[p1], g.dist[g1], passing);
    for (int w = 0; w < SecondAnchorWindow::kWords && S <= X; ++w)
      for (std::uint64_t bits = passing[w]; bits != 0 && S <= X; bits &= bits - 1) {
        const int sa = 64 * w + std::countr_zero(bits);
        const int p2 = ws.candidates[sa].probe, g2 = ws.candidates[sa].gallery;
        if (!match_detail::PairConsistentWithAnchor(ws, params, p1, g1, p2, g2)) continue;
        Trial t{};
        if (!match_detail::SetUpTrial(ws, p1, g1, p2, g2, t)) continue;

        if (byReach && !listed) {
          reach.Build(g, std::abs(params.DistanceTolerance + 1), galleryStates);
          listed = true;
        } else if (!byReach && !collected) {
          CollectConsistentPairs(ws, params, p1, g1);
          collected = true;
        }
        MinutiaBits mapped;
        const int o = ForwardOverlap(ws, t, galleryStates, byReach, where, mapped);
        if (o < B) continue;
        const int j = BackwardOverlap(ws, t, &probeStates);
        if (j < B) continue;
        int count = 0, sum = 0;
        if (byReach)
          PairMapped(
              ws, mapped, [&](int k) { return NearestListed(ws, params, t, reach.Lists(), where[k], k); }, count, sum);
        else
          PairMinutiae(ws, params, t.theta, mapped, count, sum);
        if (count == 0) continue;
        const int f1 = match_detail::KindFactor(g.kind[g1], p.kind[p1], params.AnchorKindMismatchWeight);
        const int f2 = match_detail::KindFactor(g.kind[g2], p.kind[p2], params.AnchorKindMismatchWeight);
        const std::int64_t n = static_cast<std::int64_t>(sum) * f1 * f2 / 100;
        const int h = count >= 10 ? std::max(o, j) : o + j - count;
        if (!match_detail::SquareOverExceeds(n, h, S)) continue;
        S = match_detail::SquareOver(n, h);
        Cb = count;
        RecordAlignment(ws, t, f1, f2, h, count, best);
      }
  }
  if (best.pairCount == 0) return 0;

  match_detail::ComputeSupport(ws, best, true);
  const std::int64_t score = match_detail::WeightedScore(ws, best);
  return static_cast<int>(std::min<std::int64_t>(score / D / 100, 1 << 30));
}

namespace match_detail {

AnchorRange AnchorRangeOf(const MatchWorkspace& ws, const MatchParameters& params) {
  const int np = ws.probe.n, ng = ws.gallery.n;
  AnchorRange range;
  range.minimumOverlap = MinimumOverlap(np, ng, params.MinOverlapPercent);
  if (ws.candidateCount == 0) return range;
  const int T = AnchorThreshold(ws.candidates[0].votes, np, ng);
  while (range.firstAnchors < ws.candidateCount && ws.candidates[range.firstAnchors].votes >= T) ++range.firstAnchors;
  while (range.secondAnchors < ws.candidateCount && ws.candidates[range.secondAnchors].votes > 2) ++range.secondAnchors;
  return range;
}

bool SetUpTrial(const MatchWorkspace& ws, int p1, int g1, int p2, int g2, Trial& t) {
  const MatchSet& p = ws.probe;
  const MatchSet& g = ws.gallery;
  t.theta = WrapSigned360(g.dir[g1][g2] - p.dir[p1][p2]);
  int orientation = t.theta % 180 + p.minutiaOrientation[p2];
  if (orientation >= 180) orientation -= 180;
  const int N = std::abs(orientation - g.minutiaOrientation[g2]);
  if (N > 15 && N < 165) return false;
  t.c = CosTable[t.theta];
  t.s = SinTable[t.theta];
  t.p1 = p1, t.g1 = g1, t.p2 = p2, t.g2 = g2;
  TranslationFor(t.c, t.s, p.x[p1], p.y[p1], g.x[g1], g.y[g1], t.tx, t.ty);
  return true;
}

void MapProbeIntoGallery(MatchWorkspace& ws, const Trial& t, std::int16_t* where) {
  const MatchSet& g = ws.gallery;
  MapPoints(ws.probe.x, ws.probe.y, ws.probe.n, t.c, t.s, t.tx, t.ty, 512, 512, ws.mappedX, ws.mappedY);
  PresenceOffsets(ws.mappedX, ws.mappedY, ws.probe.n, 16 * g.columns, 16 * g.rows, where);
}

int GalleryOverlap(MatchWorkspace& ws, const Trial& t) {
  return BackwardOverlap(ws, t, nullptr);
}

}  // namespace match_detail
}  // namespace engine

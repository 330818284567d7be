// Probe-by-gallery compatibility and the edge-pair voting that ranks minutia correspondences.
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/extract/vector_dispatch.h"
#include "engine/match/match_tables.h"
#include "engine/match/matcher.h"

#if defined(FP_EXTRACT_AVX2_KERNELS)
#include <immintrin.h>
#endif

namespace engine {
namespace {

inline constexpr long kEdgeProductLimit = 250000;
inline constexpr int kShortestTrimmedLength = 100;

void BuildSpreadWeights(MatchWorkspace& ws, int span) {
  span = std::clamp(span, 1, 256);
  for (int i = 0; i < 256; ++i) ws.spreadWeight[i] = static_cast<std::uint16_t>(i < span ? 100 - (100 * i) / span : 0);
}

// Keeps the two edge lists small enough that voting stays bounded: drops the longest edges
// of both lists together, a length at a time, until the product of their last indices is
// within the limit or no edge longer than kShortestTrimmedLength is left. Every step keeps
// the edges shorter than some cut, and whether the product is within the limit only changes
// once as the cut falls (it is at most 1 once a list is empty), so the cut is found by
// halving instead of a length at a time: the largest cut whose product is within the limit,
// else the edges no longer than kShortestTrimmedLength.
void LimitEdges(const MatchSet& probe, const MatchSet& gallery, int& probeEdges, int& galleryEdges) {
  auto shorter = [](const MatchSet& side, int cut) {
    return static_cast<int>(std::partition_point(side.edges, side.edges + side.edgeCount,
                                                 [cut](const MatchEdge& e) { return e.length < cut; }) -
                            side.edges);
  };
  auto within = [&](int cut) {
    return static_cast<long>(shorter(probe, cut) - 1) * static_cast<long>(shorter(gallery, cut) - 1) <=
           kEdgeProductLimit;
  };
  int cut = kEdgeLengthLimit;  // every edge is shorter than this
  if (!within(cut)) {
    int low = kShortestTrimmedLength + 1, high = kEdgeLengthLimit;  // within(high) is false
    if (within(low)) {
      while (high - low > 1) {
        const int middle = low + (high - low) / 2;
        (within(middle) ? low : high) = middle;
      }
    }
    cut = low;
  }
  probeEdges = shorter(probe, cut);
  galleryEdges = shorter(gallery, cut);
}

// An edge angle's share of its group number, as alpha (first) and as beta (second), by table.
struct GroupParts {
  std::array<std::uint16_t, 360> alpha{}, beta{};
  constexpr GroupParts() {
    for (int angle = 0; angle < 360; ++angle) {
      alpha[static_cast<std::size_t>(angle)] = static_cast<std::uint16_t>(angle / kEdgeBucketWidth * kEdgeBuckets);
      beta[static_cast<std::size_t>(angle)] = static_cast<std::uint16_t>(angle / kEdgeBucketWidth);
    }
  }
};
inline constexpr GroupParts kGroupParts{};

// The group of edge angles alpha and beta, each 0..359.
int EdgeGroup(int alpha, int beta) {
  return kGroupParts.alpha[static_cast<std::size_t>(alpha)] + kGroupParts.beta[static_cast<std::size_t>(beta)];
}

// An edge with its angles: alpha and beta are the directions of minutiae i and k measured
// from the edge direction, (angle - dir) mod 360. They do not change when the whole set
// turns, so two edges can only vote for each other when these agree.
VoteEdge EdgeWithAngles(const MatchSet& side, int i, int k) {
  const int direction = side.dir[i][k];
  return VoteEdge{static_cast<std::int16_t>(WrapSigned360(side.angle[i] - direction)),
                  static_cast<std::int16_t>(WrapSigned360(side.angle[k] - direction)),
                  side.rel[i][k],
                  static_cast<std::int16_t>(direction),
                  static_cast<std::uint16_t>(i * kMatchStride),
                  static_cast<std::uint16_t>(k * kMatchStride)};
}

// Every group and its eight neighbours in both angles (the angles wrap around).
struct GroupNeighbours {
  std::uint16_t of[kEdgeGroups][kEdgeGroupCopies];
  GroupNeighbours() {
    for (int alpha = 0; alpha < kEdgeBuckets; ++alpha)
      for (int beta = 0; beta < kEdgeBuckets; ++beta) {
        int j = 0;
        for (int da = kEdgeBuckets - 1; da <= kEdgeBuckets + 1; ++da)
          for (int db = kEdgeBuckets - 1; db <= kEdgeBuckets + 1; ++db)
            of[alpha * kEdgeBuckets + beta][j++] =
                static_cast<std::uint16_t>((alpha + da) % kEdgeBuckets * kEdgeBuckets + (beta + db) % kEdgeBuckets);
      }
  }
};

// Files the side's edges in the index, each group in length order (the edges come sorted
// by length) and closed by a sentinel.
void BuildEdgeIndex(MatchSet& side, EdgeIndex& index, bool wide) {
  static const GroupNeighbours neighbours;
  const int edges = side.edgeCount;
  int next[kEdgeGroups] = {};
  if (wide) {
    next[0] = edges;
  } else {
    // Each group holds its own edges and those of its neighbours.
    int own[kEdgeGroups] = {};
    for (int e = 0; e < edges; ++e) {
      const VoteEdge edge = EdgeWithAngles(side, side.edges[e].i, side.edges[e].k);
      const int group = EdgeGroup(edge.alpha, edge.beta);
      index.groupOf[e] = static_cast<std::uint16_t>(group);
      ++own[group];
    }
    for (int g = 0; g < kEdgeGroups; ++g)
      for (const std::uint16_t n : neighbours.of[g]) next[g] += own[n];
  }
  int offset = 0;
  for (int g = 0; g < kEdgeGroups; ++g) {
    const int count = next[g];
    index.begin[g] = next[g] = offset;
    offset += count;
    index.length[offset] = static_cast<std::int16_t>(kEdgeSentinel);
    index.edges[offset++] = VoteEdge{};
  }
  // The lengths past the last sentinel are read, never used.
  std::fill(index.length + offset, index.length + offset + 16, static_cast<std::int16_t>(kEdgeSentinel));
  for (int e = 0; e < edges; ++e) {
    const VoteEdge edge = EdgeWithAngles(side, side.edges[e].i, side.edges[e].k);
    const std::int16_t length = side.edges[e].length;
    auto file = [&](int g) {
      index.length[next[g]] = length;
      index.edges[next[g]++] = edge;
    };
    if (wide) {
      file(0);
      continue;
    }
    for (const std::uint16_t g : neighbours.of[index.groupOf[e]]) file(g);
  }
  index.wide = wide;
  side.indexed = true;
}

// diffs[k] = (angles[k] - angle) mod 360 and turns[k] = -1 where that difference is at most
// lowCut or at least highCut, else 0; eight at a time where the processor has 128-bit
// integer vectors.
void TurnRow(const std::int16_t* angles, int n, int angle, int lowCut, int highCut, std::int16_t* diffs,
             std::int16_t* turns) {
  AngleDifferenceRow(angles, n, angle, diffs);
  int k = 0;
#if defined(__SSE2__)
  const __m128i low = _mm_set1_epi16(static_cast<std::int16_t>(lowCut));
  const __m128i high = _mm_set1_epi16(static_cast<std::int16_t>(highCut));
  for (; k + 8 <= n; k += 8) {
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(diffs + k));
    const __m128i between = _mm_and_si128(_mm_cmpgt_epi16(d, low), _mm_cmplt_epi16(d, high));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(turns + k), _mm_cmpeq_epi16(between, _mm_setzero_si128()));
  }
#endif
  for (; k < n; ++k)
    turns[k] = static_cast<std::int16_t>(-static_cast<int>((diffs[k] <= lowCut) | (diffs[k] >= highCut)));
}

// The largest count of a vote row (0 for an empty row) and in `best` where it first occurs (0
// when it is 0). Four counts at a time where the processor has 128-bit integer vectors, each
// lane keeping its largest count and where that first came (counts are never negative); the
// first place of the largest is then the least place among the lanes that hold it.
int MostVotesWide(const std::int32_t* row, int n, int& best) {
  int most = 0, k = 0;
  best = 0;
#if defined(__SSE2__)
  __m128i top = _mm_setzero_si128(), at = _mm_setzero_si128();
  __m128i place = _mm_setr_epi32(0, 1, 2, 3);
  const __m128i four = _mm_set1_epi32(4);
  for (; k + 4 <= n; k += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k));
    const __m128i greater = _mm_cmpgt_epi32(v, top);
    top = _mm_or_si128(_mm_and_si128(greater, v), _mm_andnot_si128(greater, top));
    at = _mm_or_si128(_mm_and_si128(greater, place), _mm_andnot_si128(greater, at));
    place = _mm_add_epi32(place, four);
  }
  alignas(16) std::int32_t tops[4], ats[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(tops), top);
  _mm_store_si128(reinterpret_cast<__m128i*>(ats), at);
  most = std::max(std::max(tops[0], tops[1]), std::max(tops[2], tops[3]));
  best = k;  // beyond every lane's place
  for (int lane = 0; lane < 4; ++lane) best = tops[lane] == most ? std::min(best, ats[lane]) : best;
  if (most == 0) best = 0;
#endif
  for (; k < n; ++k) {
    // Later places only take over with a larger count.
    best = row[k] > most ? k : best;
    most = std::max(most, row[k]);
  }
  return most;
}

// MostVotes. Where the processor has 128-bit integer vectors and the row's counts are below
// 32767, they keep their order packed to 16 bits, eight at a time: the largest of the whole
// groups of eight first, then the first place that holds it, then the rest one by one. A
// largest count packed to 32767 may have been cut, so such rows are read at full width.
int MostVotes(const std::int32_t* row, int n, int& best) {
#if defined(__SSE2__)
  const int whole = n / 8 * 8;
  auto packed = [row](int k) {
    return _mm_packs_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k)),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k + 4)));
  };
  __m128i top = _mm_setzero_si128();
  for (int k = 0; k < whole; k += 8) top = _mm_max_epi16(top, packed(k));
  top = _mm_max_epi16(top, _mm_srli_si128(top, 8));
  top = _mm_max_epi16(top, _mm_srli_si128(top, 4));
  top = _mm_max_epi16(top, _mm_srli_si128(top, 2));
  int most = static_cast<std::int16_t>(_mm_cvtsi128_si32(top));
  if (most == 32767) return MostVotesWide(row, n, best);
  best = 0;
  if (most > 0) {
    const __m128i wanted = _mm_set1_epi16(static_cast<std::int16_t>(most));
    for (int k = 0;; k += 8) {
      const unsigned at = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(packed(k), wanted)));
      if (at != 0) {
        best = k + std::countr_zero(at) / 2;
        break;
      }
    }
  }
  for (int k = whole; k < n; ++k) {
    // Later places only take over with a larger count.
    best = row[k] > most ? k : best;
    most = std::max(most, row[k]);
  }
  return most;
#else
  return MostVotesWide(row, n, best);
#endif
}

#if defined(FP_EXTRACT_AVX2_KERNELS)
// One probe minutia's compatibility row, eight gallery minutiae at a time with 256-bit
// vectors: diffs[k] = (angles[k] - angle) mod 360, and sims[k] the similarity of the pair,
// read from `other` (the probe minutia's place in the other-kind table; the equal-kind one
// follows 512 entries on) by the gallery minutia's spread, or 0 where the pair cannot turn (a
// difference above lowCut and below highCut). The last group may reach past n while it stays
// inside the tables (what lands there is never read). Returns how far it got and adds the
// nonzero similarities to count.
FP_EXTRACT_AVX2 int CompatibleEightsWide(const MatchSet& g, int angle, int kind, const std::int16_t* other, int lowCut,
                                         int highCut, std::int16_t* diffs, std::int16_t* sims, int& count) {
  const int end = std::min((g.n + 7) / 8 * 8, kMatchMaxMinutiae / 8 * 8);
  const __m128i from = _mm_set1_epi16(static_cast<std::int16_t>(angle)), full = _mm_set1_epi16(360);
  const __m128i low = _mm_set1_epi16(static_cast<std::int16_t>(lowCut));
  const __m128i high = _mm_set1_epi16(static_cast<std::int16_t>(highCut));
  const __m128i ownKind = _mm_set1_epi16(static_cast<std::int16_t>(kind));
  const int* table = reinterpret_cast<const int*>(other);
  for (int k = 0; k < end; k += 8) {
    __m128i d = _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g.angle + k)), from);
    d = _mm_add_epi16(d, _mm_and_si128(_mm_srai_epi16(d, 15), full));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(diffs + k), d);
    const __m128i between = _mm_and_si128(_mm_cmpgt_epi16(d, low), _mm_cmplt_epi16(d, high));
    const __m128i kinds = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(g.kind + k)));
    const __m256i same = _mm256_cvtepi16_epi32(_mm_cmpeq_epi16(kinds, ownKind));
    const __m256i spread = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(g.spread + k)));
    static_assert(sizeof(MatchWorkspace::simByKind[0]) == 512 * sizeof(std::int16_t), "table rows of 512");
    const __m256i at = _mm256_add_epi32(spread, _mm256_and_si256(same, _mm256_set1_epi32(512)));
    // Each entry is the low half of the 32 bits fetched: sign-extend it, then narrow.
    const __m256i fetched = _mm256_srai_epi32(_mm256_slli_epi32(_mm256_i32gather_epi32(table, at, 2), 16), 16);
    const __m128i sim = _mm_andnot_si128(
        between, _mm_packs_epi32(_mm256_castsi256_si128(fetched), _mm256_extracti128_si256(fetched, 1)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sims + k), sim);
    unsigned nonzero = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(sim, _mm_setzero_si128()))) & 0xFFFFu;
    if (g.n - k < 8) nonzero &= (1u << (2 * (g.n - k))) - 1u;
    count += std::popcount(nonzero) / 2;
  }
  return std::min(end, g.n);
}
#endif

// The edge angles of every gallery pair i < k (as EdgeWithAngles gives them) and their group,
// into the workspace's vote tables. Eight pairs at a time where the processor has 128-bit
// integer vectors: the rows have room for whole groups past n (what lands there is never
// read), and the gallery's angles are copied where they do too. A group's parts are the
// angles over kEdgeBucketWidth, by a multiply-high that is exact below 360; with oneGroup
// (an index of one group) every group is 0.
void FillVoteAngles(MatchWorkspace& ws, bool oneGroup) {
  const MatchSet& g = ws.gallery;
  const int n = g.n;
#if defined(__SSE2__)
  static_assert(kEdgeBucketWidth == 20, "the multiplier below divides by 20");
  alignas(16) std::int16_t angles[kMatchStride];
  std::memcpy(angles, g.angle, sizeof(std::int16_t) * static_cast<std::size_t>(n));
  const __m128i full = _mm_set1_epi16(360), twentieth = _mm_set1_epi16(3277);
  const __m128i buckets = _mm_set1_epi16(kEdgeBuckets);
  const __m128i allZero = oneGroup ? _mm_set1_epi16(-1) : _mm_setzero_si128();
  auto wrap = [&](__m128i d) { return _mm_add_epi16(d, _mm_and_si128(_mm_srai_epi16(d, 15), full)); };
  for (int i = 0; i + 1 < n; ++i) {
    const __m128i own = _mm_set1_epi16(g.angle[i]);
    for (int k = (i + 1) / 8 * 8; k < n; k += 8) {
      const __m128i dir = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&g.dir[i][k]));
      const __m128i rel = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&g.rel[i][k]));
      const __m128i alpha = wrap(_mm_sub_epi16(own, dir));
      const __m128i beta = wrap(_mm_sub_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(angles + k)), dir));
      const __m128i group = _mm_andnot_si128(
          allZero,
          _mm_add_epi16(_mm_mullo_epi16(_mm_mulhi_epu16(alpha, twentieth), buckets), _mm_mulhi_epu16(beta, twentieth)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(&ws.voteGroup[i][k]), group);
      const __m128i ab0 = _mm_unpacklo_epi16(alpha, beta), ab1 = _mm_unpackhi_epi16(alpha, beta);
      const __m128i rd0 = _mm_unpacklo_epi16(rel, dir), rd1 = _mm_unpackhi_epi16(rel, dir);
      __m128i* out = reinterpret_cast<__m128i*>(ws.voteAngles[i][k]);
      _mm_storeu_si128(out, _mm_unpacklo_epi32(ab0, rd0));
      _mm_storeu_si128(out + 1, _mm_unpackhi_epi32(ab0, rd0));
      _mm_storeu_si128(out + 2, _mm_unpacklo_epi32(ab1, rd1));
      _mm_storeu_si128(out + 3, _mm_unpackhi_epi32(ab1, rd1));
    }
  }
#else
  for (int i = 0; i < n; ++i)
    for (int k = i + 1; k < n; ++k) {
      const VoteEdge edge = EdgeWithAngles(g, i, k);
      std::int16_t* lanes = ws.voteAngles[i][k];
      lanes[0] = edge.alpha;
      lanes[1] = edge.beta;
      lanes[2] = edge.rel;
      lanes[3] = edge.dir;
      ws.voteGroup[i][k] = static_cast<std::uint16_t>(oneGroup ? 0 : EdgeGroup(edge.alpha, edge.beta));
    }
#endif
}

}  // namespace

void BuildCompatibility(MatchWorkspace& ws, const MatchParameters& parameters) {
  // The weight tables depend on two parameters only: made again when those change.
  if (ws.weightsSpan != parameters.SpreadSpan || ws.weightsMismatch != parameters.KindMismatchWeight) {
    BuildSpreadWeights(ws, parameters.SpreadSpan);
    for (int d = -255; d <= 255; ++d) {
      const int w = ws.spreadWeight[std::abs(d)];
      ws.simByKind[0][d + 255] = static_cast<std::int16_t>(parameters.KindMismatchWeight * w);
      ws.simByKind[1][d + 255] = static_cast<std::int16_t>(10 * w);
    }
    ws.weightsSpan = parameters.SpreadSpan;
    ws.weightsMismatch = parameters.KindMismatchWeight;
  }
  const MatchSet& p = ws.probe;
  const MatchSet& g = ws.gallery;
  // Differences are 0..359: cuts outside that range act alike and fit 16 bits.
  const int lowCut = std::clamp(parameters.MaxRotation + parameters.AngleTolerance, -1, 360);
  const int highCut = std::clamp(360 - parameters.MaxRotation - parameters.AngleTolerance, 0, 361);
#if defined(FP_EXTRACT_AVX2_KERNELS)
  const bool wide = WideVectorsAvailable();
#endif
  for (int i = 0; i < p.n; ++i) {
    const int angle = p.angle[i], kind = p.kind[i];
    const std::int16_t* same = ws.simByKind[1] + 255 - p.spread[i];
    const std::int16_t* other = ws.simByKind[0] + 255 - p.spread[i];
    std::int16_t* diffRow = ws.diff[i];
    std::int16_t* simRow = ws.sim[i];
    int count = 0, done = 0;
#if defined(FP_EXTRACT_AVX2_KERNELS)
    if (wide) done = CompatibleEightsWide(g, angle, kind, other, lowCut, highCut, diffRow, simRow, count);
#endif
    // First the differences and, in simRow, whether the pair can turn (all bits or none).
    TurnRow(g.angle + done, g.n - done, angle, lowCut, highCut, diffRow + done, simRow + done);
    for (int k = done; k < g.n; ++k) {
      // Selections, not branches: whether a pair is compatible is as good as random.
      const int spread = g.spread[k];
      const int sim = simRow[k] & (g.kind[k] == kind ? same[spread] : other[spread]);
      simRow[k] = static_cast<std::int16_t>(sim);
      count += static_cast<int>(sim != 0);
    }
    ws.compatibleCount[i] = static_cast<std::uint8_t>(count);
  }
}

void PrepareAngleTables(MatchWorkspace& ws, const MatchParameters& parameters) {
  const int angleTolerance = parameters.AngleTolerance, maxRotation = parameters.MaxRotation;
  if (ws.agreeTolerance == angleTolerance && ws.agreeRotation == maxRotation) return;
  for (int d = -360; d < 360; ++d) {
    const int a = std::abs(d);
    ws.angleAgree[d + 360] = (a <= angleTolerance || a >= 360 - angleTolerance) ? 1 : 0;
    const int r = d < 0 ? d + 360 : d;
    ws.turnAllowed[d + 360] = (r <= maxRotation || r >= 360 - maxRotation) ? 1 : 0;
  }
  ws.agreeTolerance = angleTolerance;
  ws.agreeRotation = maxRotation;
}

void VotePairs(MatchWorkspace& ws, const MatchParameters& parameters) {
  const MatchSet& p = ws.probe;
  const MatchSet& g = ws.gallery;
  for (int i = 0; i < p.n; ++i) std::memset(ws.votes[i], 0, sizeof(std::int32_t) * static_cast<std::size_t>(g.n));

  int probeEdges = 0, galleryEdges = 0;
  LimitEdges(p, g, probeEdges, galleryEdges);

  const int tolerance = parameters.DistanceTolerance;
  // Edge lengths are 0..kEdgeLengthLimit - 1 and the index's stop is kEdgeSentinel, so the
  // window of a tolerance past these bounds starts where that of the bound does, and the
  // window's lowest length then fits 16 bits.
  static_assert(kEdgeSentinel + kEdgeLengthLimit <= 32767, "window starts fit 16 bits");
  const int searchTolerance = std::clamp(tolerance, kEdgeLengthLimit - kEdgeSentinel, kEdgeSentinel);
  const int angleTolerance = parameters.AngleTolerance;
  // Edges kept after the limit are exactly those shorter than the first dropped one.
  const int probeCut = probeEdges < p.edgeCount ? p.edges[probeEdges].length : kEdgeLengthLimit;

  PrepareAngleTables(ws, parameters);
#if defined(__SSE2__)
  // The four angle tests of an edge pair at once, on the 16-bit lanes alpha, beta, rel and
  // dir of the probe edge's record subtracted from the gallery edge's: each difference d
  // agrees when |d| <= t or |d| >= 360 - t, t the angle tolerance or, for dir, the largest
  // rotation (the same rule as the tables, for differences of angles in 0..359). The upper
  // four lanes hold 0 and never agree.
  static_assert(offsetof(VoteEdge, alpha) == 0 && offsetof(VoteEdge, beta) == 2 && offsetof(VoteEdge, rel) == 4 &&
                    offsetof(VoteEdge, dir) == 6,
                "the angle lanes of a vote edge record");
  constexpr int kAngleLaneBits = 0xFF;  // the mask bytes of lanes 0..3
  const auto limit = [](int t) { return static_cast<std::int16_t>(std::clamp(t, -1, 360)); };
  const std::int16_t t = limit(angleTolerance), m = limit(parameters.MaxRotation);
  const __m128i within = _mm_setr_epi16(static_cast<std::int16_t>(t + 1), static_cast<std::int16_t>(t + 1),
                                        static_cast<std::int16_t>(t + 1), static_cast<std::int16_t>(m + 1), 0, 0, 0, 0);
  const __m128i beyond =
      _mm_setr_epi16(static_cast<std::int16_t>(359 - t), static_cast<std::int16_t>(359 - t),
                     static_cast<std::int16_t>(359 - t), static_cast<std::int16_t>(359 - m), 0, 0, 0, 0);
#else
  const std::uint8_t* angleAgree = ws.angleAgree;
  const std::uint8_t* turnAllowed = ws.turnAllowed;
#endif

  // Every kept gallery edge meets every kept probe edge within the length tolerance. The test
  // that the first minutiae turn like the edge, |diff[a][a'] - r| within the tolerance, is the
  // same as alpha' and alpha agreeing, and the second minutiae give beta' and beta agreeing
  // likewise; so each gallery edge only looks at the probe edges whose alpha and beta groups
  // are its own or a neighbour: its own group of the probe's edge index (made once per
  // probe), which holds the neighbours' edges too. Gallery edges come in ascending length,
  // so each group's window start only moves forward. Votes are counts: the order of meeting
  // does not matter.
  const bool wide = angleTolerance > kEdgeBucketWidth;
  EdgeIndex& index = ws.probeIndex;
  if (!p.indexed || index.wide != wide) BuildEdgeIndex(ws.probe, index, wide);
  int cursor[kEdgeGroups];
  std::memcpy(cursor, index.begin, sizeof(cursor));
  const std::int16_t* lengths = index.length;
  const VoteEdge* records = index.edges;
  const std::int16_t* simBase = &ws.sim[0][0];
  std::int32_t* votesBase = &ws.votes[0][0];
  FillVoteAngles(ws, wide);
  for (int ge = 0; ge < galleryEdges; ++ge) {
    // A gallery edge brings its pair and length; its angles and group come from the vote
    // tables.
    const int i = g.edges[ge].i, k = g.edges[ge].k, length = g.edges[ge].length;
    const std::int16_t* angles = ws.voteAngles[i][k];
    const auto lowest = static_cast<std::int16_t>(length - searchTolerance);
    const int highest = std::min(length + tolerance, probeCut - 1);
#if defined(__SSE2__)
    const __m128i gallery = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(angles));
    auto anglesAgree = [&](const VoteEdge& e) {
      const __m128i ok = AgreeLanes(gallery, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&e)), within, beyond);
      return static_cast<int>(_mm_movemask_epi8(ok) == kAngleLaneBits);
    };
#else
    const std::uint8_t* alphaOk = angleAgree + 360 + angles[0];
    const std::uint8_t* betaOk = angleAgree + 360 + angles[1];
    const std::uint8_t* relOk = angleAgree + 360 + angles[2];
    const std::uint8_t* turnOk = turnAllowed + 360 + angles[3];
    auto anglesAgree = [&](const VoteEdge& e) {
      return alphaOk[-e.alpha] & betaOk[-e.beta] & relOk[-e.rel] & turnOk[-e.dir];
    };
#endif
    const std::int16_t* simA = simBase + i;
    const std::int16_t* simB = simBase + k;
    std::int32_t* votesA = votesBase + i;
    std::int32_t* votesB = votesBase + k;
    int& window = cursor[ws.voteGroup[i][k]];
    int e = FirstNotBelowShort(lengths, window, lowest);
    window = e;
    for (; lengths[e] <= highest; ++e) {
      const VoteEdge& edge = records[e];
      const int a = edge.rowI, b = edge.rowK;
      const int vote = anglesAgree(edge) & static_cast<int>(simA[a] != 0) & static_cast<int>(simB[b] != 0);
      votesA[a] += vote;
      votesB[b] += vote;
    }
  }

  RankCandidates(ws);
}

void RankCandidates(MatchWorkspace& ws) {
  const MatchSet& p = ws.probe;
  const MatchSet& g = ws.gallery;
  MatchCandidate best[kMatchMaxMinutiae];
  int most = 0;
  for (int i = 0; i < p.n; ++i) {
    int place = 0;
    const int votes = MostVotes(ws.votes[i], g.n, place);
    best[i] = MatchCandidate{i, place, votes};
    most = std::max(most, votes);
  }
  ws.candidateCount = p.n;
  // Descending votes, equal counts by lower probe index: counted out by votes where the
  // counts are small (the candidates come in probe order, and counting keeps that order
  // among equal counts), else sorted.
  constexpr int kCountedVotes = 1024;
  if (most >= kCountedVotes) {
    std::copy(best, best + p.n, ws.candidates);
    std::sort(ws.candidates, ws.candidates + p.n, [](const MatchCandidate& l, const MatchCandidate& r) {
      return l.votes != r.votes ? l.votes > r.votes : l.probe < r.probe;
    });
    return;
  }
  int place[kCountedVotes];
  std::fill(place, place + most + 1, 0);
  for (int i = 0; i < p.n; ++i) ++place[best[i].votes];
  for (int v = most, before = 0; v >= 0; --v) {
    const int count = place[v];
    place[v] = before;
    before += count;
  }
  for (int i = 0; i < p.n; ++i) ws.candidates[place[best[i].votes]++] = best[i];
}

}  // namespace engine

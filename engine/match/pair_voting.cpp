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

// How many of the edges (in length order) are shorter than cut, given that those before from
// are and those from to on are not: halving by selections, not branches (whether an edge is
// shorter is as good as random).
int CountShorter(const MatchEdge* edges, int from, int to, int cut) {
  if (to == from) return from;
  const MatchEdge* base = edges + from;
  for (int n = to - from; n > 1;) {
    const int half = n / 2;
    base = base[half - 1].length < cut ? base + half : base;
    n -= half;
  }
  return static_cast<int>(base - edges) + static_cast<int>(base->length < cut);
}

// Keeps the two edge lists small enough that voting stays bounded: drops the longest edges
// of both lists together, a length at a time, until the product of their last indices is
// within the limit or no edge longer than kShortestTrimmedLength is left. Every step keeps
// the edges shorter than some cut, and whether the product is within the limit only changes
// once as the cut falls (it is at most 1 once a list is empty), so the cut is found by
// halving instead of a length at a time: the largest cut whose product is within the limit,
// else the edges no longer than kShortestTrimmedLength. The gallery edges shorter than a cut
// between two others are counted between theirs.
// The probe's counts come from its edge index.
void LimitEdges(const EdgeIndex& probe, const MatchSet& gallery, int& probeEdges, int& galleryEdges) {
  auto within = [&probe](int cut, int kept) {
    return static_cast<long>(probe.shorter[cut] - 1) * static_cast<long>(kept - 1) <= kEdgeProductLimit;
  };
  int cut = kEdgeLengthLimit, kept = gallery.edgeCount;  // every edge is shorter than this
  if (!within(cut, kept)) {
    int low = kShortestTrimmedLength + 1, high = kEdgeLengthLimit;  // within(high) is false
    int keptLow = CountShorter(gallery.edges, 0, kept, low), keptHigh = kept;
    if (within(low, keptLow)) {
      while (high - low > 1) {
        const int middle = low + (high - low) / 2;
        const int keptMiddle = CountShorter(gallery.edges, keptLow, keptHigh, middle);
        if (within(middle, keptMiddle)) {
          low = middle;
          keptLow = keptMiddle;
        } else {
          high = middle;
          keptHigh = keptMiddle;
        }
      }
    }
    cut = low;
    kept = keptLow;
  }
  probeEdges = probe.shorter[cut];
  galleryEdges = kept;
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

// The angles of an edge as voting compares them.
struct EdgeAngles {
  std::int16_t alpha, beta, rel, dir;
};

// The angles of edge i, k: alpha and beta are the directions of minutiae i and k measured
// from the edge direction, (angle - dir) mod 360. They do not change when the whole set
// turns, so two edges can only vote for each other when these agree.
EdgeAngles AnglesOfEdge(const MatchSet& side, int i, int k) {
  const int direction = side.dir[i][k];
  return EdgeAngles{static_cast<std::int16_t>(WrapSigned360(side.angle[i] - direction)),
                    static_cast<std::int16_t>(WrapSigned360(side.angle[k] - direction)), side.rel[i][k],
                    static_cast<std::int16_t>(direction)};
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
// MostVotes of every probe row into best (probe, place, votes), eight counts at a time with
// 256-bit vectors: the largest count of whole groups and of the last one (its lanes past n
// loaded as 0), then the first group holding it, where lanes past n cannot come first. Returns
// the largest count of all.
FP_EXTRACT_AVX2 int MostVotesOfRowsWide(const MatchWorkspace& ws, MatchCandidate* best) {
  const int n = ws.gallery.n, whole = n / 8 * 8;
  const __m256i tailLanes = _mm256_cmpgt_epi32(_mm256_set1_epi32(n - whole), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  auto at = [](const std::int32_t* p) { return reinterpret_cast<const __m256i*>(p); };
  int most = 0;
  for (int i = 0; i < ws.probe.n; ++i) {
    const std::int32_t* row = ws.votes[i];
    __m256i top = _mm256_maskload_epi32(reinterpret_cast<const int*>(row + whole), tailLanes);
#pragma GCC unroll 2
    for (int k = 0; k < whole; k += 8) top = _mm256_max_epi32(_mm256_loadu_si256(at(row + k)), top);
    top = _mm256_max_epi32(top, _mm256_permute2x128_si256(top, top, 1));
    top = _mm256_max_epi32(top, _mm256_shuffle_epi32(top, 0x4E));
    top = _mm256_max_epi32(top, _mm256_shuffle_epi32(top, 0xB1));
    const int votes = _mm256_cvtsi256_si32(top);
    int place = 0;
    for (int k = 0; votes > 0; k += 8) {
      const auto found = static_cast<unsigned>(
          _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_loadu_si256(at(row + k)), top))));
      if (found != 0) {
        place = k + std::countr_zero(found);
        break;
      }
    }
    best[i] = MatchCandidate{i, place, votes};
    most = std::max(most, votes);
  }
  return most;
}

// Every probe minutia's compatibility row, sixteen gallery minutiae at a time with 256-bit
// vectors: diff[i][k] = (gallery angle k - probe angle i) mod 360, and sim[i][k] the
// similarity of the pair, or 0 where the pair cannot turn (a difference above lowCut and
// below highCut); with the nonzero similarities counted. The similarity is worked out as
// the tables hold it, not fetched (fetches by lane are slow): for a spread difference d below
// the span, 100 - (100 d) / span, then times 10 for equal kinds or the mismatch weight, in 16
// bits. The quotient of n = 100 d (below 2^15) is a multiply-high, (2 n * m) / 2^(16 + l)
// with l = ceil(log2 span) and m = ceil(2^(15 + l) / span) below 2^16, exact since m * span
// exceeds 2^(15 + l) by less than 2^l. The last group may reach past n while it stays inside
// the tables (what lands there is never read). Returns how far the rows got.
FP_EXTRACT_AVX2 int CompatibleRowsWide(MatchWorkspace& ws, int lowCut, int highCut) {
  const MatchSet& p = ws.probe;
  const MatchSet& g = ws.gallery;
  const int end = std::min((g.n + 15) / 16 * 16, kMatchMaxMinutiae / 16 * 16);
  const __m256i full = _mm256_set1_epi16(360);
  const __m256i low = _mm256_set1_epi16(static_cast<std::int16_t>(lowCut));
  const __m256i high = _mm256_set1_epi16(static_cast<std::int16_t>(highCut));
  const int span = std::clamp(ws.weightsSpan, 1, 256);  // as the tables were made
  const __m256i spanLanes = _mm256_set1_epi16(static_cast<std::int16_t>(span));
  const int l = std::bit_width(static_cast<unsigned>(span - 1));
  const __m256i reciprocal = _mm256_set1_epi16(static_cast<std::int16_t>(((1 << (15 + l)) + span - 1) / span));
  const __m128i shift = _mm_cvtsi32_si128(l);
  const __m256i hundred = _mm256_set1_epi16(100);
  const __m256i mismatch = _mm256_set1_epi16(static_cast<std::int16_t>(ws.weightsMismatch));
  const __m256i toEqual = _mm256_sub_epi16(_mm256_set1_epi16(10), mismatch);
  for (int i = 0; i < p.n; ++i) {
    const __m256i from = _mm256_set1_epi16(p.angle[i]);
    const __m256i ownKind = _mm256_set1_epi16(p.kind[i]), ownSpread = _mm256_set1_epi16(p.spread[i]);
    int count = 0;
    for (int k = 0; k < end; k += 16) {
      __m256i d = _mm256_sub_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(g.angle + k)), from);
      d = _mm256_add_epi16(d, _mm256_and_si256(_mm256_srai_epi16(d, 15), full));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(ws.diff[i] + k), d);
      const __m256i between = _mm256_and_si256(_mm256_cmpgt_epi16(d, low), _mm256_cmpgt_epi16(high, d));
      const __m256i kinds = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g.kind + k)));
      const __m256i spread = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g.spread + k)));
      const __m256i apart = _mm256_abs_epi16(_mm256_sub_epi16(spread, ownSpread));
      const __m256i twice = _mm256_mullo_epi16(apart, _mm256_set1_epi16(200));  // 2 n
      const __m256i share = _mm256_srl_epi16(_mm256_mulhi_epu16(twice, reciprocal), shift);
      const __m256i weight = _mm256_and_si256(_mm256_cmpgt_epi16(spanLanes, apart), _mm256_sub_epi16(hundred, share));
      const __m256i factor = _mm256_add_epi16(mismatch, _mm256_and_si256(_mm256_cmpeq_epi16(kinds, ownKind), toEqual));
      const __m256i sim = _mm256_andnot_si256(between, _mm256_mullo_epi16(weight, factor));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(ws.sim[i] + k), sim);
      auto nonzero = ~static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(sim, _mm256_setzero_si256())));
      if (g.n - k < 16) nonzero &= (1u << (2 * (g.n - k))) - 1u;
      count += std::popcount(nonzero) / 2;
    }
    ws.compatibleCount[i] = static_cast<std::uint8_t>(count);
  }
  return std::min(end, g.n);
}
#endif

// The bounds of the gallery edges' windows: each kept gallery edge (the first galleryEdges)
// meets the probe edges from its length less tolerance to its length plus tolerance that are
// shorter than probeCut.
struct VoteBounds {
  int tolerance, probeCut, galleryEdges;
};

// What voting compares of a side's edges from..galleryEdges - 1 (see VoteEdges), one at a
// time: with oneGroup (an index of one group) every group is 0.
void FillVoteEdges(const MatchSet& g, const VoteBounds& bounds, bool oneGroup, int from, VoteEdges& out) {
  for (int ge = from; ge < bounds.galleryEdges; ++ge) {
    const MatchEdge edge = g.edges[ge];
    const EdgeAngles angles = AnglesOfEdge(g, edge.i, edge.k);
    out.alpha[ge] = angles.alpha;
    out.beta[ge] = angles.beta;
    out.rel[ge] = angles.rel;
    out.dir[ge] = angles.dir;
    out.columns[ge] = static_cast<std::uint32_t>(edge.i) | static_cast<std::uint32_t>(edge.k) << 16;
    out.group[ge] = static_cast<std::uint16_t>(oneGroup ? 0 : EdgeGroup(angles.alpha, angles.beta));
    out.lowest[ge] = static_cast<std::int16_t>(edge.length - bounds.tolerance);
    out.highest[ge] = static_cast<std::int16_t>(std::min(edge.length + bounds.tolerance, bounds.probeCut - 1));
  }
}

#if defined(FP_EXTRACT_AVX2_KERNELS)
// The 16-bit entries of a table at the 32-bit lanes' places (each the low half of the 32 bits
// fetched; a table's last entry brings the first 16 bits past it, inside the same set).
FP_EXTRACT_AVX2 inline __m256i FetchEntries(const std::int16_t* table, __m256i at) {
  return _mm256_and_si256(_mm256_i32gather_epi32(reinterpret_cast<const int*>(table), at, 2),
                          _mm256_set1_epi32(0xFFFF));
}

// Eight 32-bit lanes narrowed to 16 bits (each fits).
FP_EXTRACT_AVX2 inline void StoreEight(std::int16_t* to, __m256i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to),
                   _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
}

// FillVoteEdges from the first edge, eight edges at a time with 256-bit vectors, their angles
// fetched by gathering; the last few edges one at a time. A group's parts are the angles
// over kEdgeBucketWidth, by a multiply-high that is exact below 360.
FP_EXTRACT_AVX2 void FillVoteEdgesWide(const MatchSet& g, const VoteBounds& bounds, bool oneGroup, VoteEdges& out) {
  static_assert(sizeof(MatchEdge) == 4 && offsetof(MatchEdge, i) == 2 && offsetof(MatchEdge, k) == 3,
                "an edge's length, i and k in 32 bits");
  static_assert(kEdgeBucketWidth == 20 && kMatchStride == 256, "the multiplier and shift below");
  const __m256i full = _mm256_set1_epi32(360), twentieth = _mm256_set1_epi32(3277);
  const __m256i buckets = _mm256_set1_epi32(kEdgeBuckets), byte = _mm256_set1_epi32(0xFF);
  const __m256i allZero = oneGroup ? _mm256_set1_epi32(-1) : _mm256_setzero_si256();
  const __m256i tolerance = _mm256_set1_epi32(bounds.tolerance), cut = _mm256_set1_epi32(bounds.probeCut - 1);
  int ge = 0;
  for (; ge + 8 <= bounds.galleryEdges; ge += 8) {
    const __m256i edge = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g.edges + ge));
    const __m256i length = _mm256_srai_epi32(_mm256_slli_epi32(edge, 16), 16);
    const __m256i i = _mm256_and_si256(_mm256_srli_epi32(edge, 16), byte), k = _mm256_srli_epi32(edge, 24);
    const __m256i at = _mm256_or_si256(_mm256_slli_epi32(i, 8), k);  // i * kMatchStride + k
    const __m256i dir = FetchEntries(&g.dir[0][0], at);
    __m256i alpha = _mm256_sub_epi32(FetchEntries(g.angle, i), dir);
    __m256i beta = _mm256_sub_epi32(FetchEntries(g.angle, k), dir);
    alpha = _mm256_add_epi32(alpha, _mm256_and_si256(_mm256_srai_epi32(alpha, 31), full));
    beta = _mm256_add_epi32(beta, _mm256_and_si256(_mm256_srai_epi32(beta, 31), full));
    // The upper 16 bits of every lane are 0, so 16-bit multiplies act on whole lanes.
    const __m256i group =
        _mm256_andnot_si256(allZero, _mm256_add_epi32(_mm256_mullo_epi16(_mm256_mulhi_epu16(alpha, twentieth), buckets),
                                                      _mm256_mulhi_epu16(beta, twentieth)));
    StoreEight(out.alpha + ge, alpha);
    StoreEight(out.beta + ge, beta);
    StoreEight(out.rel + ge, FetchEntries(&g.rel[0][0], at));
    StoreEight(out.dir + ge, dir);
    StoreEight(reinterpret_cast<std::int16_t*>(out.group + ge), group);
    StoreEight(out.lowest + ge, _mm256_sub_epi32(length, tolerance));
    StoreEight(out.highest + ge, _mm256_min_epi32(_mm256_add_epi32(length, tolerance), cut));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.columns + ge), _mm256_or_si256(i, _mm256_slli_epi32(k, 16)));
  }
  FillVoteEdges(g, bounds, oneGroup, ge, out);
}
#endif

// FillVoteEdges of every edge, on the widest vectors the processor has.
void FillAllVoteEdges(const MatchSet& side, const VoteBounds& bounds, bool oneGroup, VoteEdges& out) {
#if defined(FP_EXTRACT_AVX2_KERNELS)
  if (WideVectorsAvailable()) return FillVoteEdgesWide(side, bounds, oneGroup, out);
#endif
  FillVoteEdges(side, bounds, oneGroup, 0, out);
}

// Files the side's edges in the index, each group in length order (the edges come sorted
// by length) and closed by its stops. Their angles and groups are made once, in scratch.
void BuildEdgeIndex(MatchSet& side, EdgeIndex& index, bool wide, VoteEdges& scratch) {
  static const GroupNeighbours neighbours;
  const int edges = side.edgeCount;
  FillAllVoteEdges(side, VoteBounds{0, kEdgeLengthLimit, edges}, wide, scratch);
  int next[kEdgeGroups] = {};
  if (wide) {
    next[0] = edges;
  } else {
    // Each group holds its own edges and those of its neighbours.
    int own[kEdgeGroups] = {};
    for (int e = 0; e < edges; ++e) ++own[scratch.group[e]];
    for (int g = 0; g < kEdgeGroups; ++g)
      for (const std::uint16_t n : neighbours.of[g]) next[g] += own[n];
  }
  int offset = 0;
  for (int g = 0; g < kEdgeGroups; ++g) {
    const int count = next[g];
    index.begin[g] = next[g] = offset;
    offset += count;
    for (int stop = 0; stop < kEdgeGroupStops; ++stop, ++offset) {
      index.length[offset] = kEdgeSentinel;
      index.alpha[offset] = index.beta[offset] = index.rel[offset] = index.dir[offset] = 0;
      index.rows[offset] = 0;
    }
  }
  for (int e = 0; e < edges; ++e) {
    const std::int16_t length = side.edges[e].length;
    const std::int16_t alpha = scratch.alpha[e], beta = scratch.beta[e], rel = scratch.rel[e], dir = scratch.dir[e];
    const std::uint32_t rows = scratch.columns[e] * kMatchStride;  // the minutiae's rows
    auto file = [&](int g) {
      const int at = next[g]++;
      index.length[at] = length;
      index.alpha[at] = alpha;
      index.beta[at] = beta;
      index.rel[at] = rel;
      index.dir[at] = dir;
      index.rows[at] = rows;
    };
    if (wide) {
      file(0);
      continue;
    }
    for (const std::uint16_t g : neighbours.of[scratch.group[e]]) file(g);
  }
  for (int cut = 0, e = 0; cut <= kEdgeLengthLimit; ++cut) {
    while (e < edges && side.edges[e].length < cut) ++e;
    index.shorter[cut] = static_cast<std::uint16_t>(e);
  }
  index.wide = wide;
  side.indexed = true;
}

// The similarity and vote tables as voting reads them: flat, a pair's place being its probe
// minutia's row plus its gallery minutia.
struct VoteTables {
  const std::int16_t* sim;
  std::int32_t* votes;

  explicit VoteTables(MatchWorkspace& ws) : sim(&ws.sim[0][0]), votes(&ws.votes[0][0]) {}

  // The vote of two edges whose angles agree, given as the places of its two pairs (the low
  // and the high 16 bits): when both pairs are compatible, each gains a vote.
  void Count(std::uint32_t places) const {
    const std::uint32_t a = places & 0xFFFFu, b = places >> 16;
    const int vote = static_cast<int>(sim[a] != 0) & static_cast<int>(sim[b] != 0);
    votes[a] += vote;
    votes[b] += vote;
  }

  // The votes of the probe edges from e whose lanes are set in hits, two bits a lane (a byte
  // mask of 16-bit lanes; the lower bit of each lane is looked at), with gallery edge ge.
  void CountLanes(const EdgeIndex& index, const VoteEdges& edges, int ge, int e, unsigned hits) const {
    for (hits &= 0x55555555u; hits != 0; hits &= hits - 1)
      Count(index.rows[e + static_cast<int>(static_cast<unsigned>(std::countr_zero(hits)) / 2)] + edges.columns[ge]);
  }
};

// The first probe edge of gallery edge ge's window; moves its group's window start (in
// cursor) there.
inline int WindowStart(const MatchWorkspace& ws, int* cursor, int ge) {
  int& window = cursor[ws.galleryVotes.group[ge]];
  window = FirstNotBelowShort(ws.probeIndex.length, window, ws.galleryVotes.lowest[ge]);
  return window;
}

// The lanes before the first one whose bits are set in past (every lane when none is).
inline unsigned LanesBefore(unsigned past) {
  return past != 0 ? (past & (0u - past)) - 1u : ~0u;
}

// A tolerance t of the angle tests as the vectors compare it: a difference d agrees when
// |d| < t + 1 or |d| > 359 - t. For differences of angles in 0..359, clamping t to -1..360
// keeps every outcome and keeps both bounds within 16 bits. The sizes that disagree, t + 1
// to 359 - t, are also one unsigned range of 16-bit differences: those whose |d| - from,
// wrapped, is at most span (with t of 180 or more the range is empty: from 360, span 0).
struct AngleLimits {
  std::int16_t within, beyond;
  std::uint16_t from, span;
  explicit AngleLimits(int t) {
    t = std::clamp(t, -1, 360);
    within = static_cast<std::int16_t>(t + 1);
    beyond = static_cast<std::int16_t>(359 - t);
    from = static_cast<std::uint16_t>(t < 180 ? t + 1 : 360);
    span = static_cast<std::uint16_t>(t < 180 ? 358 - 2 * t : 0);
  }
};

#if defined(FP_EXTRACT_AVX2_KERNELS)
// Kernels on 256-bit vectors of 16-bit lanes that test into mask registers and pack lanes by
// mask, where the processor has 512-bit vectors.
#define FP_MATCH_MASKED __attribute__((target("avx512f,avx512bw,avx512vl,popcnt")))
inline bool MaskedLanesAvailable() {
  static const bool available = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("popcnt");
  return available;
}

FP_EXTRACT_AVX2 inline __m256i LoadSixteen(const std::int16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Per 16-bit lane, nonzero where gallery angle g and probe angle p agree: |g - p| - from,
// saturated down by span.
FP_EXTRACT_AVX2 inline __m256i AgreeSixteen(__m256i g, const std::int16_t* p, __m256i from, __m256i span) {
  const __m256i size = _mm256_abs_epi16(_mm256_sub_epi16(g, LoadSixteen(p)));
  return _mm256_subs_epu16(_mm256_sub_epi16(size, from), span);
}

// What the tests of sixteen read: the probe's edge index, the gallery's edges and the angle
// limits in every lane (tolerance for alpha, beta and rel, rotation for dir).
struct SixteenTests {
  const EdgeIndex& index;
  const VoteEdges& edges;
  __m256i fromT, spanT, fromM, spanM;
  FP_EXTRACT_AVX2 SixteenTests(const MatchWorkspace& ws, AngleLimits tolerance, AngleLimits rotation)
      : index(ws.probeIndex),
        edges(ws.galleryVotes),
        fromT(_mm256_set1_epi16(static_cast<std::int16_t>(tolerance.from))),
        spanT(_mm256_set1_epi16(static_cast<std::int16_t>(tolerance.span))),
        fromM(_mm256_set1_epi16(static_cast<std::int16_t>(rotation.from))),
        spanM(_mm256_set1_epi16(static_cast<std::int16_t>(rotation.span))) {}
};

// What they compare of a gallery edge, each in every lane: its four angles and its window's
// longest probe edge (16-bit lanes), and its columns (32-bit lanes).
struct SixteenEdge {
  __m256i alpha, beta, rel, dir, highest, columns;
  FP_EXTRACT_AVX2 SixteenEdge(const VoteEdges& edges, int ge)
      : alpha(_mm256_set1_epi16(edges.alpha[ge])),
        beta(_mm256_set1_epi16(edges.beta[ge])),
        rel(_mm256_set1_epi16(edges.rel[ge])),
        dir(_mm256_set1_epi16(edges.dir[ge])),
        highest(_mm256_set1_epi16(edges.highest[ge])),
        columns(_mm256_set1_epi32(static_cast<int>(edges.columns[ge]))) {}

  // Per lane of the probe edges from e, nonzero where all four angles agree (alpha, beta and
  // rel within the tolerance, dir within the rotation).
  FP_EXTRACT_AVX2 __m256i Agree(const SixteenTests& t, int e) const {
    return _mm256_min_epu16(_mm256_min_epu16(AgreeSixteen(alpha, t.index.alpha + e, t.fromT, t.spanT),
                                             AgreeSixteen(beta, t.index.beta + e, t.fromT, t.spanT)),
                            _mm256_min_epu16(AgreeSixteen(rel, t.index.rel + e, t.fromT, t.spanT),
                                             AgreeSixteen(dir, t.index.dir + e, t.fromM, t.spanM)));
  }
};

// For every mask of eight lanes, the places of its set lanes first (what follows them does
// not matter) and how many they are: moves the chosen lanes of a vector to its front.
struct LanePacking {
  alignas(32) std::uint32_t places[256][8];
  std::uint8_t count[256];
  constexpr LanePacking() : places{}, count{} {
    for (unsigned mask = 0; mask < 256; ++mask) {
      std::uint8_t n = 0;
      for (std::uint32_t lane = 0; lane < 8; ++lane)
        if ((mask >> lane & 1u) != 0) places[mask][n++] = lane;
      count[mask] = n;
    }
  }
};
inline constexpr LanePacking kLanePacking{};

// Stores the lanes of places chosen by mask (eight bits) at to, first to last; returns how
// many they are. Eight lanes are written.
FP_EXTRACT_AVX2 inline int PackEight(std::uint32_t* to, __m256i places, unsigned mask) {
  const __m256i order = _mm256_load_si256(reinterpret_cast<const __m256i*>(kLanePacking.places[mask]));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), _mm256_permutevar8x32_epi32(places, order));
  return kLanePacking.count[mask];
}

// What the tests of sixteen keep as they walk the gallery edges' windows: each group's
// window start, and the places of the meetings found (see VoteTables::Count). The vector
// loops store the places in a row, counted in a loop of their own when the row is full and
// at the end, so that they have no branch that depends on how many lanes met. (The loops
// keep where the next places go themselves: the walk's memory is written by vector stores.)
class SixteensWalk {
 public:
  explicit SixteensWalk(MatchWorkspace& ws) : tables_(ws) {
    std::memcpy(cursor_, ws.probeIndex.begin, sizeof(cursor_));
  }

  // The start of gallery edge ge's window, the first probe edge of its group not shorter
  // than its lowest, sixteen lengths at a time; its group's window start moves there.
  FP_EXTRACT_AVX2 int WindowStart(const SixteenTests& t, int ge) {
    const __m256i lowest = _mm256_set1_epi16(t.edges.lowest[ge]);
    int& window = cursor_[t.edges.group[ge]];
    int e = window;
    unsigned keep;
    while ((keep = ~static_cast<unsigned>(
                _mm256_movemask_epi8(_mm256_cmpgt_epi16(lowest, LoadSixteen(t.index.length + e))))) == 0)
      e += 16;
    window = e + std::countr_zero(keep) / 2;
    return window;
  }

  // Gallery edge ge's group's window start: no later than the first probe edge of the group
  // that any later gallery edge of the group meets.
  int& Cursor(const SixteenTests& t, int ge) { return cursor_[t.edges.group[ge]]; }

  // Where the first places go; sixteen may be written at any place before the row is full.
  std::uint32_t* Begin() { return met_; }
  // The places before next are stored: counts them when the row is full. Returns where the
  // next places go.
  std::uint32_t* Stored(std::uint32_t* next) { return next >= met_ + kRow ? CountAll(next) : next; }
  // Out of line: the vector loops keep their registers.
  [[gnu::noinline]] std::uint32_t* CountAll(const std::uint32_t* next) {
#pragma GCC unroll 4
    for (const std::uint32_t* place = met_; place < next; ++place) tables_.Count(*place);
    return met_;
  }

 private:
  static constexpr int kRow = 512;
  VoteTables tables_;
  int cursor_[kEdgeGroups];
  std::uint32_t met_[kRow + 16];  // room for a test of sixteen past a full row
};

// Each gallery edge's window, sixteen probe edges at a time with 256-bit vectors. From the
// window's start the lanes that meet are those whose four angles agree and that are not
// longer than the gallery edge's highest (a group's stops are longer than any, so a test of
// sixteen never reaches the next group). Their places in the tables are moved to the front
// of each half by table and stored in the walk's row.
FP_EXTRACT_AVX2 void MeetSixteens(MatchWorkspace& ws, const VoteBounds& bounds, AngleLimits tolerance,
                                  AngleLimits rotation) {
  const SixteenTests t(ws, tolerance, rotation);
  SixteensWalk walk(ws);
  std::uint32_t* next = walk.Begin();
  for (int ge = 0; ge < bounds.galleryEdges; ++ge) {
    const SixteenEdge edge(t.edges, ge);
    for (int e = walk.WindowStart(t, ge);; e += 16) {
      const __m256i past = _mm256_cmpgt_epi16(LoadSixteen(t.index.length + e), edge.highest);
      const __m256i miss = _mm256_or_si256(_mm256_cmpeq_epi16(edge.Agree(t, e), _mm256_setzero_si256()), past);
      // Bits 0..7 and 16..23 the lanes that do not meet, 8..15 and 24..31 the lanes past the window.
      const auto lanes = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_packs_epi16(miss, past)));
      const auto* rows = reinterpret_cast<const __m256i*>(t.index.rows + e);
      next += PackEight(next, _mm256_add_epi32(_mm256_loadu_si256(rows), edge.columns), ~lanes & 0xFFu);
      next += PackEight(next, _mm256_add_epi32(_mm256_loadu_si256(rows + 1), edge.columns), ~lanes >> 16 & 0xFFu);
      next = walk.Stored(next);
      if ((lanes & 0xFF00FF00u) != 0) break;
    }
  }
  walk.CountAll(next);
}

// MeetSixteens with the lanes tested into mask registers and the meetings' places packed by
// mask, sixteen at once in a 512-bit vector. The tests start at the group's window start
// rather than at the window's own start, with the lanes shorter than the window kept out by
// mask: the tests then need not wait for the start to be found, which only moves the window
// start on (to the first lane not shorter, or past the sixteen when none is).
FP_MATCH_MASKED void MeetSixteensMasked(MatchWorkspace& ws, const VoteBounds& bounds, AngleLimits tolerance,
                                        AngleLimits rotation) {
  const SixteenTests t(ws, tolerance, rotation);
  SixteensWalk walk(ws);
  std::uint32_t* next = walk.Begin();
  for (int ge = 0; ge < bounds.galleryEdges; ++ge) {
    const SixteenEdge edge(t.edges, ge);
    const __m512i columns = _mm512_set1_epi32(static_cast<int>(t.edges.columns[ge]));
    const __m256i lowest = _mm256_set1_epi16(t.edges.lowest[ge]);
    int& window = walk.Cursor(t, ge);
    int e = window, start = e;
    for (;; e += 16) {
      const __m256i length = LoadSixteen(t.index.length + e);
      const __mmask16 above = _mm256_cmpge_epi16_mask(length, lowest);
      const __mmask16 inside = _mm256_mask_cmple_epi16_mask(above, length, edge.highest);
      const __m256i agree = edge.Agree(t, e);
      const __mmask16 meet = _mm256_mask_test_epi16_mask(inside, agree, agree);
      const __m512i places = _mm512_add_epi32(_mm512_loadu_si512(t.index.rows + e), columns);
      _mm512_storeu_si512(next, _mm512_maskz_compress_epi32(meet, places));
      next = walk.Stored(next + _mm_popcnt_u32(meet));
      if (start == e) start = e + std::countr_zero(above | 0x10000u);
      if (_mm256_cmpgt_epi16_mask(length, edge.highest) != 0) break;
    }
    window = start;
  }
  walk.CountAll(next);
}
#endif

#if defined(__SSE2__)
// As MeetSixteens, eight probe edges at a time with 128-bit vectors, each meeting counted as
// it is found.
void MeetEights(MatchWorkspace& ws, const VoteBounds& bounds, AngleLimits tolerance, AngleLimits rotation) {
  const EdgeIndex& index = ws.probeIndex;
  const VoteEdges& edges = ws.galleryVotes;
  const VoteTables tables(ws);
  int cursor[kEdgeGroups];
  std::memcpy(cursor, index.begin, sizeof(cursor));
  const __m128i withinT = _mm_set1_epi16(tolerance.within), beyondT = _mm_set1_epi16(tolerance.beyond);
  const __m128i withinM = _mm_set1_epi16(rotation.within), beyondM = _mm_set1_epi16(rotation.beyond);
  auto load = [](const std::int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  for (int ge = 0; ge < bounds.galleryEdges; ++ge) {
    const __m128i alpha = _mm_set1_epi16(edges.alpha[ge]), beta = _mm_set1_epi16(edges.beta[ge]);
    const __m128i rel = _mm_set1_epi16(edges.rel[ge]), dir = _mm_set1_epi16(edges.dir[ge]);
    const __m128i highest = _mm_set1_epi16(edges.highest[ge]);
    for (int e = WindowStart(ws, cursor, ge);; e += 8) {
      const __m128i all = _mm_and_si128(_mm_and_si128(AgreeLanes(alpha, load(index.alpha + e), withinT, beyondT),
                                                      AgreeLanes(beta, load(index.beta + e), withinT, beyondT)),
                                        _mm_and_si128(AgreeLanes(rel, load(index.rel + e), withinT, beyondT),
                                                      AgreeLanes(dir, load(index.dir + e), withinM, beyondM)));
      const auto past = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi16(load(index.length + e), highest)));
      tables.CountLanes(index, edges, ge, e, static_cast<unsigned>(_mm_movemask_epi8(all)) & LanesBefore(past));
      if (past != 0) break;
    }
  }
}
#else
// Each gallery edge's window one probe edge at a time, the angle tests by table.
void MeetOneByOne(MatchWorkspace& ws, const VoteBounds& bounds) {
  const EdgeIndex& index = ws.probeIndex;
  const VoteEdges& edges = ws.galleryVotes;
  const VoteTables tables(ws);
  int cursor[kEdgeGroups];
  std::memcpy(cursor, index.begin, sizeof(cursor));
  const std::uint8_t* agree = ws.angleAgree + 360;
  const std::uint8_t* turn = ws.turnAllowed + 360;
  for (int ge = 0; ge < bounds.galleryEdges; ++ge) {
    const std::uint8_t* alphaOk = agree + edges.alpha[ge];
    const std::uint8_t* betaOk = agree + edges.beta[ge];
    const std::uint8_t* relOk = agree + edges.rel[ge];
    const std::uint8_t* turnOk = turn + edges.dir[ge];
    for (int e = WindowStart(ws, cursor, ge); index.length[e] <= edges.highest[ge]; ++e)
      if (alphaOk[-index.alpha[e]] & betaOk[-index.beta[e]] & relOk[-index.rel[e]] & turnOk[-index.dir[e]])
        tables.Count(index.rows[e] + edges.columns[ge]);
  }
}
#endif

// Every kept gallery edge's window, on the widest vectors the processor has; oneGroup for an
// index of one group.
void MeetWindows(MatchWorkspace& ws, const VoteBounds& bounds, bool oneGroup, const MatchParameters& parameters) {
  FillAllVoteEdges(ws.gallery, bounds, oneGroup, ws.galleryVotes);
#if defined(FP_EXTRACT_AVX2_KERNELS)
  if (WideVectorsAvailable()) {
    const AngleLimits tolerance(parameters.AngleTolerance), rotation(parameters.MaxRotation);
    if (MaskedLanesAvailable())
      MeetSixteensMasked(ws, bounds, tolerance, rotation);
    else
      MeetSixteens(ws, bounds, tolerance, rotation);
    return;
  }
#endif
#if defined(__SSE2__)
  MeetEights(ws, bounds, AngleLimits(parameters.AngleTolerance), AngleLimits(parameters.MaxRotation));
#else
  MeetOneByOne(ws, bounds);
#endif
}

// MostVotes of every probe row into best (probe, place, votes); returns the largest count of
// all.
int MostVotesOfRows(const MatchWorkspace& ws, MatchCandidate* best) {
#if defined(FP_EXTRACT_AVX2_KERNELS)
  if (WideVectorsAvailable()) return MostVotesOfRowsWide(ws, best);
#endif
  int most = 0;
  for (int i = 0; i < ws.probe.n; ++i) {
    int place = 0;
    const int votes = MostVotes(ws.votes[i], ws.gallery.n, place);
    best[i] = MatchCandidate{i, place, votes};
    most = std::max(most, votes);
  }
  return most;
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
  int done = 0;
#if defined(FP_EXTRACT_AVX2_KERNELS)
  if (WideVectorsAvailable()) done = CompatibleRowsWide(ws, lowCut, highCut);
#endif
  if (done > 0 && done == g.n) return;  // the wide rows are whole (and counted)
  for (int i = 0; i < p.n; ++i) {
    const int angle = p.angle[i], kind = p.kind[i];
    const std::int16_t* same = ws.simByKind[1] + 255 - p.spread[i];
    const std::int16_t* other = ws.simByKind[0] + 255 - p.spread[i];
    std::int16_t* diffRow = ws.diff[i];
    std::int16_t* simRow = ws.sim[i];
    int count = done > 0 ? ws.compatibleCount[i] : 0;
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

  // The probe's edge index is made once per probe (and again for the other kind of index).
  const int angleTolerance = parameters.AngleTolerance;
  const bool wide = angleTolerance > kEdgeBucketWidth;
  if (!p.indexed || ws.probeIndex.wide != wide) BuildEdgeIndex(ws.probe, ws.probeIndex, wide, ws.galleryVotes);

  int probeEdges = 0, galleryEdges = 0;
  LimitEdges(ws.probeIndex, g, probeEdges, galleryEdges);

  // Edge lengths are 0..kEdgeLengthLimit - 1, so a tolerance past +-kEdgeLengthLimit meets
  // what the bound does (every edge or none), and with the bound a window's lengths fit 16
  // bits below the index's stop.
  static_assert(kEdgeSentinel >= 2 * kEdgeLengthLimit, "window bounds stay below the stop");
  const int tolerance = std::clamp(parameters.DistanceTolerance, -kEdgeLengthLimit, kEdgeLengthLimit);
  // Edges kept after the limit are exactly those shorter than the first dropped one.
  const int probeCut = probeEdges < p.edgeCount ? p.edges[probeEdges].length : kEdgeLengthLimit;

  PrepareAngleTables(ws, parameters);
  // Every kept gallery edge meets every kept probe edge within the length tolerance. The test
  // that the first minutiae turn like the edge, |diff[a][a'] - r| within the tolerance, is the
  // same as alpha' and alpha agreeing, and the second minutiae give beta' and beta agreeing
  // likewise; so each gallery edge only looks at the probe edges whose alpha and beta groups
  // are its own or a neighbour: its own group of the probe's edge index (made once per
  // probe), which holds the neighbours' edges too. Gallery edges come in ascending length,
  // so each group's window start only moves forward. Votes are counts: the order of meeting
  // does not matter.
  MeetWindows(ws, VoteBounds{tolerance, probeCut, galleryEdges}, wide, parameters);
  RankCandidates(ws);
}

void RankCandidates(MatchWorkspace& ws) {
  const MatchSet& p = ws.probe;
  MatchCandidate best[kMatchMaxMinutiae];
  const int most = MostVotesOfRows(ws, best);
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

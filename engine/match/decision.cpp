// Threshold decisions: after voting, whether any trial of the alignment search can lead to a
// score at or above a threshold. Identification and verification only ask that; most of
// their comparisons are with other fingers, and a bound per trial, from the forward map and
// a few gallery minutiae near each mapped probe minutia, rules them out without the
// consistent pairs, the pairing, the block check or the second pass.
//
// Why the bound holds. The score comes from the trial the search keeps: its c pairs (anchors
// left out) with similarity sum s, its overlap h and anchor kind factors f1, f2, and the
// normaliser D.
// - First pass: each pair adds (sim support + 512) >> 10 with support <= 1200, at most
//   (75 sim + 32) / 64, so the weighted sum m <= (75 s + 32 c) / 64. The score is
//   SquareOver(m f1 f2 / 100, h) / D / 100, and SquareOver(n, h) <= n^2 / h: so
//   s1 <= M1^2 / h / D / 100 with M1 = (75 s + 32 c) f1 f2 / 6400.
// - The block check multiplies by (agree / overlap)^2 <= 1 and a share <= 100 %: it never
//   raises a score.
// - The second pass runs only when s1 is 1..999. It keeps some of the trial's pairs and its
//   two anchors, less two new anchors, with support <= 1024 (each pair adds at most its sim),
//   the same h and D, and anchor factors whose product is at most F2 (the largest product of
//   two kind factors): s2 <= M2^2 / h / D / 100 with M2 = (s + sim(p1, g1) + sim(p2, g2)) F2
//   / 100, and the score (s1 + s2) / 2 <= (min(s1 bound, 999) + s2 bound) / 2.
// Which pairs the trial can have: probe minutia k lands on a present gallery block and is
// not an anchor; gallery minutia L is free (lands on a present probe block, not an anchor),
// consistent with the first anchor, within the pairing radius of k's mapped position and
// turned like the trial; each k and L pairs once at most. So s <= the sum over such k of the
// best sim among their L, and c <= the number of k with any L (leaving conditions out of
// "such L" only raises the bound, as both bounds grow with s and c: the first, cheap stages
// do, and the cheapest takes each such k's best sim over its whole row). The overlap o
// (probe minutiae landing, anchors left out) counts every paired k and j (the same
// backwards) every paired L, so h = max(o, j) >= o when c >= 10, and h = o + j - c >=
// max(o, j) when c < 10.
// The decision visits every trial the search can (it does not stop at a good one), so a
// comparison none of whose trials reaches the threshold scores below it.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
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

using match_detail::ReachLists;
using match_detail::Trial;

inline constexpr int kBlockShift = 4;                        // blocks are 16 pixels square
inline constexpr int kPresenceStride = ReachLists::kStride;  // a presence row: the grid's 64 blocks and one past
inline constexpr int kLargestReach = ReachLists::kLargestReach;
#if defined(FP_EXTRACT_AVX2_KERNELS)
inline constexpr bool kWideKernels = true;
#else
inline constexpr bool kWideKernels = false;
#endif

// The gallery's reach lists (ReachLists) over its present blocks, with one word per block
// that tells a landing point all the landing pass needs in one read: whether the block is
// present (kLanded), lists gallery minutiae (kNear), and where the first two it lists lie
// (one twice when alone) or that it lists more (kMore). A listed minutia is within 16 pixels
// of its block, so its place on the block plus 16, 0..47 a coordinate, takes the low six
// bits of a byte: x and y of the first in bytes 0 and 1, of the second in 2 and 3. The lists'
// heads are the workspace's nearFirst.
class GalleryBlocks {
 public:
  static constexpr std::uint32_t kLanded = 1u << 6, kNear = 1u << 7, kMore = 1u << 14, kPlaces = 0x3F3F3F3Fu;

  GalleryBlocks(std::uint16_t* first, const MatchSet& g, int reach)
      : lists_(first), nowhere_(std::clamp(g.rows, 0, kMatchGrid) * kPresenceStride) {
    const int columns = std::clamp(g.columns, 0, kMatchGrid), rows = std::clamp(g.rows, 0, kMatchGrid);
    std::fill(last_, last_ + 4, static_cast<std::int16_t>(std::max(16 * g.columns - 1, 0)));
    std::fill(last_ + 4, last_ + 8, static_cast<std::int16_t>(std::max(16 * g.rows - 1, 0)));
    // The presence map with the row and the column past the grid (they are empty), where a
    // point off the grid lands; marks added below.
    for (int row = 0; row <= rows; ++row) WordsOfRow(g.presence[row], columns + 1, word_ + row * kPresenceStride);
    lists_.Build(g, reach, [this](int block, int row, int column, int x, int y) {
      std::uint32_t& word = word_[block];
      if (word == 0) return ReachLists::kRefuses;  // no probe minutia lands there
      const bool first = (word & kNear) == 0;
      const auto place =
          static_cast<std::uint32_t>(x + 16 - 16 * column) | static_cast<std::uint32_t>(y + 16 - 16 * row) << 8;
      word = Listing(word, first, place);
      return first ? ReachLists::kFirst : ReachLists::kMore;
    });
  }
  GalleryBlocks(const GalleryBlocks&) = delete;
  GalleryBlocks& operator=(const GalleryBlocks&) = delete;

  // Where a point lands by its presence-map offset: bit 0, on a present block; bit 1, one
  // listing gallery minutiae.
  int State(int block) const { return static_cast<int>(word_[block] >> 6 & 3u); }
  // The blocks' words by offset.
  const std::uint32_t* Words() const { return word_; }
  // An offset where nothing lands: the first block of the row past the grid.
  int Nowhere() const { return nowhere_; }
  // The gallery's last pixel column four times, then its last pixel row four times.
  const std::int16_t* Last() const { return last_; }
  // The lists of the blocks that list gallery minutiae.
  const ReachLists& Lists() const { return lists_; }

 private:
  // The first `count` words of a row of blocks, kLanded where the block is present. With
  // 128-bit vectors sixteen at a time, the last group running past `count` within the row.
  static void WordsOfRow(const std::uint8_t* presence, int count, std::uint32_t* word) {
    int column = 0;
#if defined(__SSE2__)
    static_assert(kLanded == 1u << 6);
    const __m128i zero = _mm_setzero_si128();
    for (; column < count && column + 16 <= kPresenceStride; column += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(presence + column));
      const __m128i low = _mm_slli_epi16(_mm_unpacklo_epi8(bytes, zero), 6);
      const __m128i high = _mm_slli_epi16(_mm_unpackhi_epi8(bytes, zero), 6);
      __m128i* to = reinterpret_cast<__m128i*>(word + column);
      _mm_storeu_si128(to, _mm_unpacklo_epi16(low, zero));
      _mm_storeu_si128(to + 1, _mm_unpackhi_epi16(low, zero));
      _mm_storeu_si128(to + 2, _mm_unpacklo_epi16(high, zero));
      _mm_storeu_si128(to + 3, _mm_unpackhi_epi16(high, zero));
    }
#endif
    for (; column < count; ++column) word[column] = presence[column] * kLanded;
  }

  // A block's word once a minutia is listed there, at `place` (x, y from its corner, plus
  // 16, in bytes 0 and 1).
  static std::uint32_t Listing(std::uint32_t word, bool first, std::uint32_t place) {
    if (first) return kLanded | kNear | place | place << 16;
    const bool alone = (word & kMore) == 0 && (word & 0x3F3Fu) == (word >> 16);
    return alone ? (word & 0xFFFFu) | place << 16 : word | kMore;
  }

  ReachLists lists_;
  int nowhere_;
  std::int16_t last_[8];
  std::uint32_t word_[(kMatchGrid + 1) * kPresenceStride];
};

// What the wide landing pass reads of the probe, made once a comparison: each minutia's
// position as x, y in 16-bit halves, and per group of eight the lanes that hold minutiae.
struct ProbeLanes {
  explicit ProbeLanes(const MatchSet& p) {
    const int n = std::clamp(p.n, 0, kMatchMaxMinutiae);
    for (int k = 0; k < n; ++k)
      position[k] = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint16_t>(p.y[k])) << 16 |
                                              static_cast<std::uint16_t>(p.x[k]));
    std::fill(position + n, position + ((n + 7) & ~7), 0);  // the lanes past n read a point, masked out
    std::fill(std::begin(live), std::end(live), std::uint8_t{0xFF});
    if (n % 8 != 0) live[n >> 3] = static_cast<std::uint8_t>((1u << (n % 8)) - 1);
  }
  alignas(32) std::int32_t position[kMatchStride];  // read in whole groups of eight
  alignas(32) std::uint8_t live[kMatchStride / 8];
};

// What a comparison's trials share in the bound.
struct Ceiling {
  int normaliser;      // D
  int largestFactors;  // the largest product of two anchor kind factors (F2)
  int radius;          // pairing: dx^2 + dy^2 <= radius
  int minimumOverlap;
  const std::int16_t* rowBest;  // per probe minutia, its largest similarity with any gallery minutia

  // Whether a trial with these figures can lead to a score of threshold or more: whether the
  // largest such score, max(first, (min(first, 999) + second) / 2) with first = M1^2 / K and
  // second = M2^2 / K rounded down (K = overlap D 100), reaches it. Most trials are far below:
  // M1^2 < threshold K and M1^2 + M2^2 < 2 threshold K rule them out without dividing.
  bool Reaches(std::int64_t sum, int count, std::int64_t anchorSims, int anchorFactors, int overlap,
               int threshold) const {
    constexpr std::int64_t kSafe = std::int64_t{1} << 30;  // squares stay within 62 bits
    const std::int64_t m1 = (75 * sum + 32 * count) * anchorFactors / 6400;
    const std::int64_t m2 = (sum + anchorSims) * largestFactors / 100;
    if (m1 >= kSafe || m2 >= kSafe) return true;
    const std::int64_t k = std::int64_t{overlap} * normaliser * 100, least = std::int64_t{threshold} * k;
    if (m1 * m1 < least && m1 * m1 + m2 * m2 < 2 * least) return false;
    const std::int64_t first = m1 * m1 / overlap / normaliser / 100;
    const std::int64_t second = m2 * m2 / overlap / normaliser / 100;
    return std::max(first, (std::min<std::int64_t>(first, 999) + second) / 2) >= threshold;
  }
};

struct PairBound {
  std::int64_t sum = 0;
  int count = 0;
};

// The best similarity each of the probe minutiae `near` (landed on present gallery blocks
// that list gallery minutiae, at where[k]; anchors left out) could pair with under the
// trial, summed. strict also asks the gallery minutia to be free (ws.assignment as
// GalleryOverlap left it) and consistent with the first anchor; without, the bound is looser
// and cheaper. The trial's figures are copied to locals so that the walk over the near lists
// keeps them in registers.
template <bool strict>
PairBound BoundPairs(const MatchWorkspace& ws, const MatchParameters& params, const Trial& t, const std::uint8_t* near,
                     int nearCount, const std::int16_t* where, const GalleryBlocks& blocks, const Ceiling& ceiling) {
  const std::int64_t radius = ceiling.radius;
  const int p1 = t.p1, g1 = t.g1, g2 = t.g2, theta = t.theta, tolerance = params.AngleTolerance;
  int sum = 0, count = 0;  // at most 250 similarities of 16 bits
  for (int at = 0; at < nearCount; ++at) {
    const int k = near[at];
    const std::int64_t mx = ws.mappedX[k], my = ws.mappedY[k];
    const std::int16_t* sim = ws.sim[k];
    int best = 0;
    const ReachLists& lists = blocks.Lists();
    int entry = lists.First(where[k]);  // a near minutia's block lists one at least
    do {
      const std::int64_t dx = lists.X(entry) - mx, dy = lists.Y(entry) - my;
      if (dx * dx + dy * dy > radius) continue;
      const int L = lists.Minutia(entry);
      if (sim[L] <= best || L == g1 || L == g2) continue;
      if (!match_detail::Agree(ws.diff[k][L] - theta, tolerance)) continue;
      if constexpr (strict) {
        if (ws.assignment[L] != kFree || !match_detail::PairConsistentWithAnchor(ws, params, p1, g1, k, L)) continue;
      }
      best = sim[L];
    } while ((entry = lists.Next(entry)) != 0);
    if (best > 0) {  // seldom: most near minutiae pair with none
      sum += best;
      ++count;
    }
  }
  return PairBound{sum, count};
}

// Where the probe minutiae land under the trial: where[k] for each, the near ones (landed on
// blocks that list gallery minutiae, anchors left out) in increasing k, and o, those landed
// but the anchors. Returns how many are near.
int Land(MatchWorkspace& ws, const Trial& t, const GalleryBlocks& blocks, std::int16_t* where, std::uint8_t* near,
         int& o) {
  match_detail::MapProbeIntoGallery(ws, t, where);
  // A state is landed + 2 near (3 lists, 1 only lands), so o is what the states sum to less
  // twice the kept. The anchors are taken out by landing them nowhere, so that the walk is
  // one loop (unrolled: a third of its eight instructions a minutia were the loop's own).
  where[t.p1] = where[t.p2] = static_cast<std::int16_t>(blocks.Nowhere());
  std::uint8_t* kept = near;
  unsigned states = 0;
#pragma GCC unroll 4
  for (int k = 0; k < ws.probe.n; ++k) {
    const unsigned state = static_cast<unsigned>(blocks.State(where[k]));
    states += state;
    *kept = static_cast<std::uint8_t>(k);
    kept += state >> 1;
  }
  const int nearCount = static_cast<int>(kept - near);
  o = static_cast<int>(states) - 2 * nearCount;
  return nearCount;
}

#if defined(FP_EXTRACT_AVX2_KERNELS)
// For each mask of eight lanes, the set lanes' numbers in increasing order, one a byte from
// the lowest: the near minutiae of a group are kept with one store whatever their number.
inline constexpr auto kLanesOf = [] {
  std::array<std::uint64_t, 256> lanes{};
  for (unsigned bits = 0; bits < 256; ++bits) {
    int at = 0;
    for (unsigned lane = 0; lane < 8; ++lane)
      if (bits >> lane & 1u) lanes[bits] |= std::uint64_t{lane} << (8 * at++);
  }
  return lanes;
}();

// Of eight points landed on blocks whose words these are, those marked in near (sign bits)
// whose block lists one or two gallery minutiae, all beyond the pairing radius of the point:
// they cannot pair. place holds each point's place on its block plus 16 (x, y, x, y in bytes).
// That and a listed minutia's differ by at most 31 a coordinate, so byte differences and
// their squares' sums in 16 bits are exact. Only the sign bits of the answer count.
FP_EXTRACT_AVX2 __m256i FewOutOfReach(__m256i word, __m256i near, __m256i place, int radius) {
  const __m256i d =
      _mm256_sub_epi8(_mm256_and_si256(word, _mm256_set1_epi32(static_cast<int>(GalleryBlocks::kPlaces))), place);
  const __m256i span = _mm256_abs_epi8(d);
  const __m256i beyond =
      _mm256_cmpgt_epi16(_mm256_maddubs_epi16(span, span), _mm256_set1_epi16(static_cast<std::int16_t>(radius)));
  const __m256i bothBeyond = _mm256_and_si256(beyond, _mm256_slli_epi32(beyond, 16));
  const __m256i more = _mm256_slli_epi32(word, 17);
  return _mm256_andnot_si256(more, _mm256_and_si256(bothBeyond, near));
}

// Land with the map, the block offsets and the blocks' words in one pass, eight minutiae at
// a time: the lanes give the positions and offsets MapProbeIntoGallery does, and one gather
// reads the words. The anchors and the lanes past n are masked out of the landing bits.
// Near minutiae that FewOutOfReach finds cannot pair are left out of the near list: the
// pair bound skips them anyway, and most near minutiae are such.
FP_EXTRACT_AVX2 int LandWide(MatchWorkspace& ws, const Trial& t, const GalleryBlocks& blocks, const ProbeLanes& lanes,
                             int radius, std::int16_t* where, std::uint8_t* near, int& o) {
  const int n = ws.probe.n;
  alignas(32) std::uint8_t keep[kMatchStride / 8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(keep), _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes.live)));
  keep[t.p1 >> 3] &= static_cast<std::uint8_t>(~(1u << (t.p1 & 7)));
  keep[t.p2 >> 3] &= static_cast<std::uint8_t>(~(1u << (t.p2 & 7)));
  const match_detail::WideMap map(t.c, t.s, 512 + 1024 * t.tx, 512 + 1024 * t.ty);
  // The blocks as PresenceOffsets finds them, columns and rows side by side in 16-bit lanes,
  // then column + 65 row by a multiply-add of each column and row brought together.
  const __m256i one = _mm256_set1_epi16(1);
  const __m256i last = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks.Last())));
  const __m256i columnBesideRow =
      _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15));
  const __m256i rowWeight = _mm256_set1_epi32(kPresenceStride << 16 | 1);
  // A point's place on its block plus 16 from the low bytes of its column and row.
  const __m256i fifteen = _mm256_set1_epi16(15), sixteen = _mm256_set1_epi16(16);
  const __m256i placeTwice =
      _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 8, 0, 8, 2, 10, 2, 10, 4, 12, 4, 12, 6, 14, 6, 14));
  const int* words = reinterpret_cast<const int*>(blocks.Words());
  std::uint8_t* kept = near;
  std::uint64_t lanesBase = 0;  // k in each byte
  int landed = 0;
  const std::uint8_t* keptLanes = keep;
  for (int k = 0; k < n; k += 8) {
    const __m256i xy = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes.position + k));
    const __m256i mx = map.X(xy), my = map.Y(xy);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(ws.mappedX + k), mx);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(ws.mappedY + k), my);
    // Four columns then four rows a half; saturating to 16 bits keeps a point inside or
    // outside as PresenceOffsets's vectors show, and (min(v - 1, last) + 1) >> 4 with v - 1
    // unsigned is its block or the one past the grid.
    const __m256i xThenY = _mm256_packs_epi32(mx, my);
    const __m256i u = _mm256_sub_epi16(xThenY, one);
    const __m256i place = _mm256_srli_epi16(_mm256_add_epi16(_mm256_sub_epi16(u, _mm256_subs_epu16(u, last)), one), 4);
    const __m256i offset = _mm256_madd_epi16(_mm256_shuffle_epi8(place, columnBesideRow), rowWeight);
    const __m256i narrow = _mm256_permute4x64_epi64(_mm256_packs_epi32(offset, offset), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(where + k), _mm256_castsi256_si128(narrow));
    const __m256i word = _mm256_i32gather_epi32(words, offset, 4);
    const unsigned live = *keptLanes++;
    landed += std::popcount(
        live & static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_slli_epi32(word, 25)))));
    const __m256i nearLanes = _mm256_slli_epi32(word, 24);
    const __m256i corner = _mm256_add_epi16(_mm256_and_si256(xThenY, fifteen), sixteen);
    const __m256i idle = FewOutOfReach(word, nearLanes, _mm256_shuffle_epi8(corner, placeTwice), radius);
    const unsigned nearBits =
        live & static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_andnot_si256(idle, nearLanes))));
    const std::uint64_t indices = kLanesOf[nearBits] + lanesBase;
    std::memcpy(kept, &indices, sizeof indices);
    kept += std::popcount(nearBits);
    lanesBase += 0x0808080808080808u;
  }
  o = landed;
  return static_cast<int>(kept - near);
}
#endif

// Land, by LandWide where `wide` is asked and the processor has 256-bit vectors.
inline int LandOnWidest(MatchWorkspace& ws, const Trial& t, const GalleryBlocks& blocks, const ProbeLanes& lanes,
                        int radius, bool wide, std::int16_t* where, std::uint8_t* near, int& o) {
#if defined(FP_EXTRACT_AVX2_KERNELS)
  if (wide && WideVectorsAvailable()) return LandWide(ws, t, blocks, lanes, radius, where, near, o);
#else
  (void)lanes;
  (void)radius;
  (void)wide;
#endif
  return Land(ws, t, blocks, where, near, o);
}

// Per probe minutia, its largest similarity with any gallery minutia (0 for none; none is
// negative). With 128-bit vectors eight at a time, the last group masked to the side's
// minutiae (a row has room for it, its masked lanes 0), so that no row ends in a loop of
// single reads.
void BestOfRows(const MatchWorkspace& ws, std::int16_t* best) {
  const int n = ws.gallery.n;
#if defined(__SSE2__)
  const int whole = n & ~7;
  const __m128i tail =
      _mm_cmpgt_epi16(_mm_set1_epi16(static_cast<std::int16_t>(n - whole)), _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7));
  for (int k = 0; k < ws.probe.n; ++k) {
    const std::int16_t* sim = ws.sim[k];
    __m128i most = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sim + whole)), tail);
    for (int L = 0; L < whole; L += 8)
      most = _mm_max_epi16(most, _mm_loadu_si128(reinterpret_cast<const __m128i*>(sim + L)));
    most = _mm_max_epi16(most, _mm_shuffle_epi32(most, 0x4E));
    most = _mm_max_epi16(most, _mm_shuffle_epi32(most, 0xB1));
    most = _mm_max_epi16(most, _mm_shufflelo_epi16(most, 0xB1));
    best[k] = static_cast<std::int16_t>(_mm_cvtsi128_si32(most));
  }
#else
  for (int k = 0; k < ws.probe.n; ++k) {
    std::int16_t top = 0;
    for (int L = 0; L < n; ++L) top = std::max(top, ws.sim[k][L]);
    best[k] = top;
  }
#endif
}

// Whether the trial can lead to a score of threshold or more: first with the forward map
// alone (h >= o, any near gallery minutia turned like the trial), which rules out most
// trials; then with the backward map and the first anchor's consistency too.
bool TrialCanReach(MatchWorkspace& ws, const MatchParameters& params, const Trial& t, const GalleryBlocks& blocks,
                   const ProbeLanes& lanes, const Ceiling& ceiling, int threshold) {
  const MatchSet& p = ws.probe;
  const MatchSet& g = ws.gallery;
  std::int16_t where[kMatchStride];          // written in whole groups of eight
  std::uint8_t near[kMatchMaxMinutiae + 8];  // a group of eight is stored whole
  int o = 0;
  const int nearCount = LandOnWidest(ws, t, blocks, lanes, ceiling.radius, true, where, near, o);
  if (o < ceiling.minimumOverlap) return false;

  const std::int64_t anchorSims = ws.sim[t.p1][t.g1] + ws.sim[t.p2][t.g2];
  const int anchorFactors = match_detail::KindFactor(g.kind[t.g1], p.kind[t.p1], params.AnchorKindMismatchWeight) *
                            match_detail::KindFactor(g.kind[t.g2], p.kind[t.p2], params.AnchorKindMismatchWeight);
  // First with each near minutia's best similarity in its row: most trials stop there,
  // without the walk over the block lists.
  if (nearCount == 0) return false;
  int rough = 0;  // at most 250 similarities of 16 bits
  for (int at = 0; at < nearCount; ++at) rough += ceiling.rowBest[near[at]];
  if (!ceiling.Reaches(rough, nearCount, anchorSims, anchorFactors, o, threshold)) return false;
  PairBound bound = BoundPairs<false>(ws, params, t, near, nearCount, where, blocks, ceiling);
  if (bound.count == 0 || !ceiling.Reaches(bound.sum, bound.count, anchorSims, anchorFactors, o, threshold))
    return false;

  const int j = match_detail::GalleryOverlap(ws, t);
  if (j < ceiling.minimumOverlap) return false;
  bound = BoundPairs<true>(ws, params, t, near, nearCount, where, blocks, ceiling);
  if (bound.count == 0) return false;
  int h = std::max(o, j);
  if (bound.count < 10) h = std::max(h, o + j - bound.count);
  return ceiling.Reaches(bound.sum, bound.count, anchorSims, anchorFactors, h, threshold);
}

// The consistency test's length window, which most anchor pairs fail, taken first: the
// second anchor far enough from the first in the probe whose gallery distance is within the
// tolerance of the probe one. Eight second anchors at a time where the processor has 128-bit
// integer vectors, in 16-bit lanes: a saturated difference of lengths is within the tolerance
// (at most kLargestReach) exactly when the difference is.
class AnchorWindow {
 public:
  AnchorWindow(const MatchWorkspace& ws, const MatchParameters& params, int secondAnchors)
      : minimumDistance_(params.MinAnchorDistance), tolerance_(params.DistanceTolerance) {
    // No length reaches a distance past 16 bits: no anchor pair is in the window.
    groups_ = minimumDistance_ > 32767 ? 0 : (secondAnchors + 7) / 8;
    last_ = secondAnchors % 8 == 0 ? 0xFFu : (1u << secondAnchors % 8) - 1;
    for (int sa = 0; sa < 8 * groups_; ++sa) {
      const bool listed = sa < secondAnchors;
      probeOf_[sa] = static_cast<std::uint8_t>(listed ? ws.candidates[sa].probe : 0);
      galleryOf_[sa] = static_cast<std::uint8_t>(listed ? ws.candidates[sa].gallery : 0);
      probeAt_[sa] = probeOf_[sa];
      galleryAt_[sa] = galleryOf_[sa];
    }
  }

  // Group(probeRow, galleryRow, group) for every group, into bits.
  void AllGroups(const std::int16_t* probeRow, const std::int16_t* galleryRow, std::uint8_t* bits) const {
    if (wide_) return AllGroupsWide(probeRow, galleryRow, bits);
    for (int group = 0; group < groups_; ++group)
      bits[group] = static_cast<std::uint8_t>(Group(probeRow, galleryRow, group));
  }

  int Groups() const { return groups_; }

  // Bit i: second anchor 8 group + i is in the window of the first anchor whose probe and
  // gallery distance rows these are.
  unsigned Group(const std::int16_t* probeRow, const std::int16_t* galleryRow, int group) const {
    const std::uint8_t* probeOf = probeOf_ + 8 * group;
    const std::uint8_t* galleryOf = galleryOf_ + 8 * group;
    unsigned bits = 0;
#if defined(__SSE2__)
    const __m128i d =
        _mm_setr_epi16(probeRow[probeOf[0]], probeRow[probeOf[1]], probeRow[probeOf[2]], probeRow[probeOf[3]],
                       probeRow[probeOf[4]], probeRow[probeOf[5]], probeRow[probeOf[6]], probeRow[probeOf[7]]);
    const __m128i length = _mm_setr_epi16(galleryRow[galleryOf[0]], galleryRow[galleryOf[1]], galleryRow[galleryOf[2]],
                                          galleryRow[galleryOf[3]], galleryRow[galleryOf[4]], galleryRow[galleryOf[5]],
                                          galleryRow[galleryOf[6]], galleryRow[galleryOf[7]]);
    const __m128i difference = _mm_subs_epi16(length, d);
    const __m128i tooNear =
        _mm_cmplt_epi16(d, _mm_set1_epi16(static_cast<std::int16_t>(std::max(minimumDistance_, -32768))));
    const __m128i outside =
        _mm_or_si128(_mm_cmplt_epi16(difference, _mm_set1_epi16(static_cast<std::int16_t>(-tolerance_))),
                     _mm_cmpgt_epi16(difference, _mm_set1_epi16(static_cast<std::int16_t>(tolerance_))));
    const __m128i fails = _mm_or_si128(tooNear, outside);
    bits = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(fails, fails))) & 0xFFu;
#else
    for (int i = 0; i < 8; ++i) {
      const int d = probeRow[probeOf[i]], length = galleryRow[galleryOf[i]];
      if (d >= minimumDistance_ && length >= d - tolerance_ && length <= d + tolerance_) bits |= 1u << i;
    }
#endif
    return group == groups_ - 1 ? bits & last_ : bits;
  }

 private:
#if defined(FP_EXTRACT_AVX2_KERNELS)
  // AllGroups with 256-bit vectors: the lengths are gathered eight at a time and compared in
  // 32-bit lanes, exactly as the scalar test. The rows are 16-bit: each read takes the next
  // entry too (a row has room past its last minutia), which the shifts drop.
  FP_EXTRACT_AVX2 void AllGroupsWide(const std::int16_t* probeRow, const std::int16_t* galleryRow,
                                     std::uint8_t* bits) const {
    const int* probeWords = reinterpret_cast<const int*>(probeRow);
    const int* galleryWords = reinterpret_cast<const int*>(galleryRow);
    const __m256i least = _mm256_set1_epi32(minimumDistance_);
    const __m256i below = _mm256_set1_epi32(-tolerance_), above = _mm256_set1_epi32(tolerance_);
    for (int group = 0; group < groups_; ++group) {
      const __m256i d = Lengths(probeWords, probeAt_ + 8 * group);
      const __m256i difference = _mm256_sub_epi32(Lengths(galleryWords, galleryAt_ + 8 * group), d);
      const __m256i fails = _mm256_or_si256(
          _mm256_cmpgt_epi32(least, d),
          _mm256_or_si256(_mm256_cmpgt_epi32(below, difference), _mm256_cmpgt_epi32(difference, above)));
      bits[group] = static_cast<std::uint8_t>(~_mm256_movemask_ps(_mm256_castsi256_ps(fails)));
    }
    if (groups_ > 0) bits[groups_ - 1] &= static_cast<std::uint8_t>(last_);
  }

  FP_EXTRACT_AVX2 static __m256i Lengths(const int* words, const std::int32_t* at) {
    const __m256i read = _mm256_i32gather_epi32(words, _mm256_load_si256(reinterpret_cast<const __m256i*>(at)), 2);
    return _mm256_srai_epi32(_mm256_slli_epi32(read, 16), 16);
  }
#else
  void AllGroupsWide(const std::int16_t*, const std::int16_t*, std::uint8_t*) const {}  // never: wide_ is false
#endif

  int minimumDistance_, tolerance_, groups_;
  unsigned last_;
  bool wide_ = WideVectorsAvailable();
  std::uint8_t probeOf_[kMatchStride], galleryOf_[kMatchStride];
  alignas(32) std::int32_t probeAt_[kMatchStride], galleryAt_[kMatchStride];  // the same, for gathers
};

}  // namespace

namespace match_detail {

void RowBests(const MatchWorkspace& ws, std::int16_t* best) {
  BestOfRows(ws, best);
}

int LandForDecision(MatchWorkspace& ws, const MatchParameters& params, const Trial& t, bool wide, std::int16_t* where,
                    std::uint8_t* near, int& o) {
  const int reach = std::min(std::abs(params.DistanceTolerance + 1), kLargestReach);
  const GalleryBlocks blocks(ws.nearFirst, ws.gallery, reach);
  const ProbeLanes lanes(ws.probe);
  return LandOnWidest(ws, t, blocks, lanes, reach * reach, wide, where, near, o);
}

}  // namespace match_detail

bool AnyTrialCanReach(MatchWorkspace& ws, const MatchParameters& params, int threshold) {
  const MatchSet& p = ws.probe;
  const MatchSet& g = ws.gallery;
  if (threshold <= 0) return true;
  if (ws.candidateCount == 0 || p.n == 0 || g.n == 0) return false;
  // The bound reads similarities and factors as non-negative.
  if (params.KindMismatchWeight < 0 || params.AnchorKindMismatchWeight < 0) return true;
  const int factor = std::max(10, params.AnchorKindMismatchWeight);
  const int reach = std::abs(params.DistanceTolerance + 1);
  if (reach > kLargestReach) return true;
  const auto range = match_detail::AnchorRangeOf(ws, params);
  std::int16_t rowBest[kMatchMaxMinutiae];
  BestOfRows(ws, rowBest);
  const Ceiling ceiling{ScoreNormaliser(p.n, g.n), factor * factor, reach * reach, range.minimumOverlap, rowBest};
  const GalleryBlocks blocks(ws.nearFirst, g, reach);
  const ProbeLanes lanes(p);
  const AnchorWindow window(ws, params, range.secondAnchors);
  std::uint8_t groupBits[kMatchStride / 8];
  for (int fa = 0; fa < range.firstAnchors; ++fa) {
    const int p1 = ws.candidates[fa].probe, g1 = ws.candidates[fa].gallery;
    window.AllGroups(p.dist[p1], g.dist[g1], groupBits);
    for (int group = 0; group < window.Groups(); ++group) {
      for (unsigned bits = groupBits[group]; bits != 0; bits &= bits - 1) {
        const int sa = 8 * group + std::countr_zero(bits);
        const int p2 = ws.candidates[sa].probe, g2 = ws.candidates[sa].gallery;
        if (!match_detail::PairConsistentWithAnchor(ws, params, p1, g1, p2, g2)) continue;
        match_detail::Trial t{};
        if (!match_detail::SetUpTrial(ws, p1, g1, p2, g2, t)) continue;
        if (TrialCanReach(ws, params, t, blocks, lanes, ceiling, threshold)) return true;
      }
    }
  }
  return false;
}

}  // namespace engine

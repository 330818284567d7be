// Scales a score by how well the two block orientation maps agree under an alignment.
#include <algorithm>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/match/alignment_common.h"
#include "engine/match/matcher.h"

namespace engine {
namespace {

// Present probe blocks, those landing on a present gallery block, and those whose
// orientations agree there.
struct BlockTally {
  int visited = 0, overlap = 0, agree = 0;
};

// Tallies the probe blocks q of row r from `from` on, one at a time.
void TallyRowFrom(const MatchSet& probe, const MatchSet& gallery, const MatchAlignment& alignment, int c, int s, int r,
                  int from, BlockTally& tally) {
  const int phi = alignment.theta % 180;
  for (int q = from; q < probe.columns; ++q) {
    const int v = probe.blockOrientation[r][q];
    if (v == kNoBlock) continue;
    ++tally.visited;
    int mx, my;
    match_detail::MapForward(c, s, alignment.tx, alignment.ty, 16 * q + 8, 16 * r + 8, mx, my);
    if (mx <= 15 || my <= 15 || mx / 16 >= gallery.columns || my / 16 >= gallery.rows) continue;
    const int u = gallery.blockOrientation[my / 16][mx / 16];
    if (u == kNoBlock) continue;
    ++tally.overlap;
    int turned = phi + v;
    if (turned >= 180) turned -= 180;
    const int w = std::abs(turned - u);
    if (std::min(w, 180 - w) <= 30) ++tally.agree;
  }
}

#if defined(__SSE2__)
// x * m in each 32-bit lane, for x and m that fit 16 bits signed.
__m128i TimesSmall(__m128i x, int m) {
  return _mm_madd_epi16(x, _mm_set1_epi32(static_cast<std::uint16_t>(m)));
}

// The sum of the 16-bit lanes.
int LaneSum(__m128i v) {
  v = _mm_madd_epi16(v, _mm_set1_epi16(1));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(v);
}

// Tallies every probe block eight at a time with 16-bit lanes (the same tests, as masks; a
// row's last group masked past its end) and returns in `done` where each row's remainder
// starts. The mapped centres are worked out in 32 bits, stepping by 16 (c, s) from block to
// block, and narrowed with saturation, which leaves every test's outcome as it was (a
// centre beyond 16 bits is off the gallery grid either way). Only the gallery orientations
// are fetched one at a time.
void TallyEights(const MatchSet& probe, const MatchSet& gallery, const MatchAlignment& alignment, int c, int s,
                 BlockTally& tally, int& done) {
  static_assert(kMatchGrid % 8 == 0, "a grid row holds whole groups of eight");
  done = probe.columns;
  const __m128i stepX = _mm_set1_epi32(128 * c), stepY = _mm_set1_epi32(128 * s);
  const __m128i moveX = _mm_set1_epi32(alignment.tx), moveY = _mm_set1_epi32(alignment.ty);
  const __m128i lanes = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
  const __m128i low = _mm_set1_epi16(15), none = _mm_set1_epi16(kNoBlock);
  const __m128i columns = _mm_set1_epi16(static_cast<std::int16_t>(gallery.columns));
  const __m128i rows = _mm_set1_epi16(static_cast<std::int16_t>(gallery.rows));
  const __m128i half = _mm_set1_epi16(180), top = _mm_set1_epi16(179), limit = _mm_set1_epi16(31);
  const __m128i phi = _mm_set1_epi16(static_cast<std::int16_t>(alignment.theta % 180));
  // Block centres x = 8, 24, ... of the first four and of the next four.
  const __m128i firstX = _mm_setr_epi32(8, 24, 40, 56), nextX = _mm_setr_epi32(72, 88, 104, 120);
  const std::int16_t* galleryMap = &gallery.blockOrientation[0][0];
  __m128i visited = _mm_setzero_si128(), overlap = _mm_setzero_si128(), agree = _mm_setzero_si128();
  for (int r = 0; r < probe.rows; ++r) {
    const int y = 16 * r + 8;
    // c x - s y + 512 and c y + s x + 512 for the row's first eight centres.
    const __m128i rowX = _mm_set1_epi32(512 - s * y), rowY = _mm_set1_epi32(512 + c * y);
    __m128i numX0 = _mm_add_epi32(TimesSmall(firstX, c), rowX), numX1 = _mm_add_epi32(TimesSmall(nextX, c), rowX);
    __m128i numY0 = _mm_add_epi32(TimesSmall(firstX, s), rowY), numY1 = _mm_add_epi32(TimesSmall(nextX, s), rowY);
    for (int q = 0; q < probe.columns; q += 8) {
      const __m128i mx = _mm_packs_epi32(_mm_add_epi32(moveX, _mm_srai_epi32(numX0, 10)),
                                         _mm_add_epi32(moveX, _mm_srai_epi32(numX1, 10)));
      const __m128i my = _mm_packs_epi32(_mm_add_epi32(moveY, _mm_srai_epi32(numY0, 10)),
                                         _mm_add_epi32(moveY, _mm_srai_epi32(numY1, 10)));
      numX0 = _mm_add_epi32(numX0, stepX);
      numX1 = _mm_add_epi32(numX1, stepX);
      numY0 = _mm_add_epi32(numY0, stepY);
      numY1 = _mm_add_epi32(numY1, stepY);
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&probe.blockOrientation[r][q]));
      const __m128i inRow = _mm_cmpgt_epi16(_mm_set1_epi16(static_cast<std::int16_t>(probe.columns - q)), lanes);
      const __m128i present = _mm_andnot_si128(_mm_cmpeq_epi16(v, none), inRow);
      visited = _mm_sub_epi16(visited, present);
      // Past 15 both ways, so the block is the coordinate over 16, and inside the gallery grid.
      const __m128i column = _mm_srai_epi16(mx, 4), row = _mm_srai_epi16(my, 4);
      const __m128i inside = _mm_and_si128(_mm_and_si128(_mm_cmpgt_epi16(mx, low), _mm_cmpgt_epi16(my, low)),
                                           _mm_and_si128(_mm_cmpgt_epi16(columns, column), _mm_cmpgt_epi16(rows, row)));
      const __m128i landed = _mm_and_si128(present, inside);
      // Most groups of a comparison with little overlap land nowhere: nothing to look up.
      if (_mm_movemask_epi8(landed) == 0) continue;
      alignas(16) std::uint16_t at[8];
      _mm_store_si128(reinterpret_cast<__m128i*>(at),
                      _mm_and_si128(landed, _mm_add_epi16(_mm_slli_epi16(row, 6), column)));
      __m128i u = _mm_cvtsi32_si128(static_cast<std::uint16_t>(galleryMap[at[0]]));
      u = _mm_insert_epi16(u, galleryMap[at[1]], 1);
      u = _mm_insert_epi16(u, galleryMap[at[2]], 2);
      u = _mm_insert_epi16(u, galleryMap[at[3]], 3);
      u = _mm_insert_epi16(u, galleryMap[at[4]], 4);
      u = _mm_insert_epi16(u, galleryMap[at[5]], 5);
      u = _mm_insert_epi16(u, galleryMap[at[6]], 6);
      u = _mm_insert_epi16(u, galleryMap[at[7]], 7);
      const __m128i both = _mm_andnot_si128(_mm_cmpeq_epi16(u, none), landed);
      overlap = _mm_sub_epi16(overlap, both);
      __m128i turned = _mm_add_epi16(phi, v);
      turned = _mm_sub_epi16(turned, _mm_and_si128(_mm_cmpgt_epi16(turned, top), half));
      const __m128i d = _mm_sub_epi16(turned, u);
      const __m128i w = _mm_max_epi16(d, _mm_sub_epi16(_mm_setzero_si128(), d));
      const __m128i nearest = _mm_min_epi16(w, _mm_sub_epi16(half, w));
      agree = _mm_sub_epi16(agree, _mm_and_si128(both, _mm_cmpgt_epi16(limit, nearest)));
    }
  }
  tally.visited += LaneSum(visited);
  tally.overlap += LaneSum(overlap);
  tally.agree += LaneSum(agree);
}
#endif

}  // namespace

int CheckBlockConsistency(const MatchSet& probe, const MatchSet& gallery, const MatchAlignment& alignment, int score) {
  const int c = CosTable[alignment.theta], s = SinTable[alignment.theta];
  BlockTally tally;
  int done = 0;  // blocks of each row already tallied
#if defined(__SSE2__)
  TallyEights(probe, gallery, alignment, c, s, tally, done);
#endif
  for (int r = 0; r < probe.rows; ++r) TallyRowFrom(probe, gallery, alignment, c, s, r, done, tally);
  const int visited = tally.visited, overlap = tally.overlap, agree = tally.agree;
  if (overlap == 0) return 0;
  std::int64_t scaled =
      static_cast<std::int64_t>(agree) * (static_cast<std::int64_t>(agree) * score / overlap) / overlap;
  const int share = overlap * 100 / std::max(gallery.presentBlocks, visited);
  scaled = (scaled * (share >= 50 ? 100 : 2 * share) + 50) / 100;
  return static_cast<int>(scaled);
}

}  // namespace engine

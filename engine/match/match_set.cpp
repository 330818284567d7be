// Per-side preparation: pair tables, block orientations, neighbour lists and the edge list.
#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "engine/extract/vector_dispatch.h"
#include "engine/match/match_tables.h"
#include "engine/match/matcher.h"
#include "engine/match/prepared_side.h"

#if defined(FP_EXTRACT_AVX2_KERNELS)
#include <immintrin.h>
#endif

namespace engine {
namespace {

// Squared distances beyond int16 range saturate; such minutiae are never near anything.
int PairDistance(int dx, int dy) {
  const std::int64_t squared = static_cast<std::int64_t>(dx) * dx + static_cast<std::int64_t>(dy) * dy;
  if (squared > 0xFFFFFFFFll) return 32767;
  return std::min(IntegerSqrt(static_cast<std::uint32_t>(squared)), 32767);
}

// The presence map's empty column and row past the grid.
void ClosePresence(MatchSet& side) {
  for (int r = 0; r < side.rows; ++r) side.presence[r][side.columns] = 0;
  std::memset(side.presence[side.rows], 0, static_cast<std::size_t>(side.columns) + 1);
}

// Block orientations in degrees (v * 3 / 2) or kNoBlock where the map says missing (v & 0x7F
// is 0x7F), the count of blocks not missing, and the presence map: 1 where the orientation is
// not kNoBlock (a value of 170 converts to it too). Sixteen at a time where the processor has
// 128-bit integer vectors (map and grid rows have room for them; the presence map gets 0 past
// the columns).
void ConvertBlockMap(const FeatureSet& source, MatchSet& side) {
  static_assert(kMapSize % 16 == 0 && kMatchGrid % 16 == 0, "whole groups of sixteen blocks");
  side.presentBlocks = 0;
  for (int r = 0; r < side.rows; ++r) {
    int c = 0;
#if defined(__SSE2__)
    const __m128i low = _mm_set1_epi16(0x7F), none = _mm_set1_epi16(kNoBlock);
    auto convert = [&](__m128i v, __m128i missing) {
      const __m128i degrees = _mm_srli_epi16(_mm_add_epi16(v, _mm_add_epi16(v, v)), 1);
      return _mm_or_si128(_mm_and_si128(missing, none), _mm_andnot_si128(missing, degrees));
    };
    for (; c < side.columns; c += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&source.map[r][c]));
      const __m128i low8 = _mm_unpacklo_epi8(bytes, _mm_setzero_si128());
      const __m128i high8 = _mm_unpackhi_epi8(bytes, _mm_setzero_si128());
      const __m128i missingLow = _mm_cmpeq_epi16(_mm_and_si128(low8, low), low);
      const __m128i missingHigh = _mm_cmpeq_epi16(_mm_and_si128(high8, low), low);
      const __m128i lowDegrees = convert(low8, missingLow), highDegrees = convert(high8, missingHigh);
      __m128i* out = reinterpret_cast<__m128i*>(&side.blockOrientation[r][c]);
      _mm_storeu_si128(out, lowDegrees);
      _mm_storeu_si128(out + 1, highDegrees);
      const __m128i inside = BytesBefore(side.columns, c), one = _mm_set1_epi8(1);
      const __m128i kept = _mm_andnot_si128(_mm_packs_epi16(missingLow, missingHigh), one);
      side.presentBlocks += ByteSum(_mm_and_si128(kept, inside));
      const __m128i absent = _mm_packs_epi16(_mm_cmpeq_epi16(lowDegrees, none), _mm_cmpeq_epi16(highDegrees, none));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(&side.presence[r][c]),
                       _mm_and_si128(_mm_andnot_si128(absent, one), inside));
    }
#endif
    for (; c < side.columns; ++c) {
      const std::uint8_t v = source.map[r][c];
      const bool missing = (v & 0x7F) == 0x7F;
      side.blockOrientation[r][c] = missing ? kNoBlock : static_cast<std::int16_t>(v * 3 / 2);
      side.presence[r][c] = static_cast<std::uint8_t>(side.blockOrientation[r][c] != kNoBlock);
      side.presentBlocks += static_cast<int>(!missing);
    }
  }
  ClosePresence(side);
}

// A minutia outside its own grid sees no block (negative coordinates turn into large
// unsigned ones, past any grid).
std::int16_t OrientationAt(const MatchSet& side, int x, int y) {
  const unsigned r = static_cast<unsigned>(y) / 16, c = static_cast<unsigned>(x) / 16;
  if (r >= static_cast<unsigned>(side.rows) || c >= static_cast<unsigned>(side.columns)) return kNoBlock;
  return side.blockOrientation[r][c];
}

#if defined(FP_EXTRACT_AVX2_KERNELS)
// MinutiaOrientations eight at a time with 256-bit vectors, while a group fits the table
// (positions have room for a group past n); returns where it stopped. A block's orientation is
// gathered as the low half of 32 bits (what follows the last block is still in the set).
FP_EXTRACT_AVX2 int MinutiaOrientationsWide(MatchSet& side) {
  static_assert(kMatchGrid == 64, "a grid row is 64 blocks");
  const __m256i rows = _mm256_set1_epi32(side.rows), columns = _mm256_set1_epi32(side.columns);
  const __m256i none = _mm256_set1_epi32(kNoBlock);
  int i = 0;
  for (; i < side.n && i + 8 <= kMatchMaxMinutiae; i += 8) {
    const __m256i r =
        _mm256_srli_epi32(_mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(side.y + i))), 4);
    const __m256i c =
        _mm256_srli_epi32(_mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(side.x + i))), 4);
    const __m256i inside = _mm256_and_si256(_mm256_cmpgt_epi32(rows, r), _mm256_cmpgt_epi32(columns, c));
    const __m256i at = _mm256_and_si256(inside, _mm256_add_epi32(_mm256_slli_epi32(r, 6), c));
    const __m256i block = _mm256_srai_epi32(
        _mm256_slli_epi32(_mm256_i32gather_epi32(reinterpret_cast<const int*>(&side.blockOrientation[0][0]), at, 2),
                          16),
        16);
    const __m256i orientation = _mm256_blendv_epi8(none, block, inside);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(side.minutiaOrientation + i),
                     _mm_packs_epi32(_mm256_castsi256_si128(orientation), _mm256_extracti128_si256(orientation, 1)));
  }
  return std::min(i, side.n);
}
#endif

// The block orientation under each minutia, from the side's block orientations.
void MinutiaOrientations(MatchSet& side) {
  int i = 0;
#if defined(FP_EXTRACT_AVX2_KERNELS)
  if (WideVectorsAvailable()) i = MinutiaOrientationsWide(side);
#endif
  for (; i < side.n; ++i) side.minutiaOrientation[i] = OrientationAt(side, side.x[i], side.y[i]);
}

#if defined(FP_EXTRACT_AVX2_KERNELS)
// The direction table at full width, for gathering.
struct WideAtan {
  alignas(32) std::int32_t of[1025];
  constexpr WideAtan() : of{} {
    for (int i = 0; i <= 1024; ++i) of[i] = AtanTable[static_cast<std::size_t>(i)];
  }
};
inline constexpr WideAtan kWideAtan{};

// The low and high four lanes as doubles, and two halves joined.
FP_EXTRACT_AVX2 inline __m256d LowDoubles(__m256i v) {
  return _mm256_cvtepi32_pd(_mm256_castsi256_si128(v));
}
FP_EXTRACT_AVX2 inline __m256d HighDoubles(__m256i v) {
  return _mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1));
}
FP_EXTRACT_AVX2 inline __m256i Join(__m128i low, __m128i high) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
}
// floor(sqrt(a^2 + b^2)) and floor(1024 s / l).
FP_EXTRACT_AVX2 inline __m128i RootOfSquares(__m256d a, __m256d b) {
  return _mm256_cvttpd_epi32(_mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(a, a), _mm256_mul_pd(b, b))));
}
FP_EXTRACT_AVX2 inline __m128i ScaledRatio(__m256d s, __m256d l) {
  return _mm256_cvttpd_epi32(_mm256_div_pd(_mm256_mul_pd(s, _mm256_set1_pd(1024.0)), l));
}
FP_EXTRACT_AVX2 inline __m128i Narrow(__m256i v) {
  return _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

// PairDistance and AngleOf of the pairs (i, k) for k from `from` on, eight at a time with
// 256-bit vectors while a group stays inside the rows (the last group may reach past n: what
// lands there is never read); returns where it stopped. Both are exact in doubles: a squared
// distance is an integer below 2^34, and the square root of one that is not a square is at
// least 2^-18 below the next integer, far more than a double's rounding there; 1024 small /
// large is a quotient of integers below 2^27, at least 2^-16 below the next integer when it
// is not one. A group whose offsets are all below 1024 (as between the minutiae of one
// image) goes in floats, eight lanes at once, and is exact there too: its squared distances
// are integers below 2^21, whose roots are at least 2^-12 below the next integer when not
// whole, where a float's rounding is at most 2^-14; its quotients have numerators below 2^20
// and are at least 2^-10 below the next integer when not whole, where a float rounds by at
// most 2^-15.
FP_EXTRACT_AVX2 int PairRowWide(const MatchSet& side, int i, int from, std::int16_t* distRow, std::int16_t* dirRow) {
  const int n = side.n;
  const __m256i xi = _mm256_set1_epi32(side.x[i]), yi = _mm256_set1_epi32(side.y[i]);
  const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi32(1);
  const __m256i longest = _mm256_set1_epi32(32767), ninety = _mm256_set1_epi32(90);
  const __m256i half = _mm256_set1_epi32(180), full = _mm256_set1_epi32(360);
  const __m256i nearby = _mm256_set1_epi32(1024);
  int k = from;
  for (; k < n && k + 8 <= kMatchStride; k += 8) {
    const __m256i dx =
        _mm256_sub_epi32(_mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(side.x + k))), xi);
    const __m256i dy =
        _mm256_sub_epi32(_mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(side.y + k))), yi);
    const __m256i ax = _mm256_abs_epi32(dx), ay = _mm256_abs_epi32(dy);
    const __m256i steep = _mm256_cmpgt_epi32(ay, ax);
    const __m256i small = _mm256_min_epi32(ax, ay);
    const __m256i large = _mm256_max_epi32(_mm256_max_epi32(ax, ay), one);  // (0, 0) gives ratio 0
    __m256i d, at;
    if (_mm256_movemask_epi8(_mm256_cmpgt_epi32(nearby, large)) == -1) {
      const __m256 fx = _mm256_cvtepi32_ps(dx), fy = _mm256_cvtepi32_ps(dy);
      d = _mm256_cvttps_epi32(_mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(fx, fx), _mm256_mul_ps(fy, fy))));
      at = _mm256_cvttps_epi32(
          _mm256_div_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(small), _mm256_set1_ps(1024.0f)), _mm256_cvtepi32_ps(large)));
    } else {
      d = _mm256_min_epi32(
          Join(RootOfSquares(LowDoubles(dx), LowDoubles(dy)), RootOfSquares(HighDoubles(dx), HighDoubles(dy))),
          longest);
      at = Join(ScaledRatio(LowDoubles(small), LowDoubles(large)), ScaledRatio(HighDoubles(small), HighDoubles(large)));
    }
    const __m256i t = _mm256_i32gather_epi32(kWideAtan.of, at, 4);
    const __m256i c = _mm256_blendv_epi8(t, _mm256_sub_epi32(ninety, t), steep);
    // Quadrants as AngleOf counts them: c, 360 - c, 180 - c, 180 + c.
    const __m256i left = _mm256_cmpgt_epi32(zero, dx), up = _mm256_cmpgt_epi32(zero, dy);
    const __m256i mirrored = _mm256_xor_si256(left, up);
    const __m256i base = _mm256_add_epi32(_mm256_and_si256(_mm256_or_si256(left, up), half),
                                          _mm256_and_si256(_mm256_andnot_si256(left, up), half));
    const __m256i turned = _mm256_sub_epi32(_mm256_xor_si256(c, mirrored), mirrored);  // -c where mirrored
    __m256i angle = _mm256_add_epi32(base, turned);
    angle = _mm256_andnot_si256(_mm256_cmpeq_epi32(angle, full), angle);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(distRow + k), Narrow(d));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dirRow + k), Narrow(angle));
  }
  return std::min(k, n);
}
#endif

// Distances and directions of every pair i < k, row by row. The rest of the pair tables
// comes from these rows (CompletePairTables), and the edges too (SortEdges).
void BuildPairTables(MatchSet& side) {
  const int n = side.n;
#if defined(FP_EXTRACT_AVX2_KERNELS)
  const bool wide = WideVectorsAvailable();
#endif
  for (int i = 0; i < n; ++i) {
    side.dist[i][i] = 0;
    side.dir[i][i] = 0;
    const int xi = side.x[i], yi = side.y[i];
    std::int16_t* distRow = side.dist[i];
    std::int16_t* dirRow = side.dir[i];
    int done = i + 1;
#if defined(FP_EXTRACT_AVX2_KERNELS)
    if (wide) done = PairRowWide(side, i, done, distRow, dirRow);
#endif
    for (int k = done; k < n; ++k) {
      const int dx = side.x[k] - xi, dy = side.y[k] - yi;
      distRow[k] = static_cast<std::int16_t>(PairDistance(dx, dy));
      dirRow[k] = static_cast<std::int16_t>(AngleOf(dx, dy));
    }
  }
}

// Edges are the pairs i < k whose distance d is an edge length: first <= d <
// kEdgeLengthLimit, first at least 0. The counting sort reads the pairs of each row eight at
// a time where the processor has 128-bit integer vectors, while a group stays inside the
// row: a group's lengths, with kEdgeLengthLimit for the pairs that are no edge (those read
// past n too), and its edges as the sorted list holds them.
#if defined(__SSE2__)
struct EdgeGroup {
  __m128i above, limit, lanes, columns;

  explicit EdgeGroup(int first)
      : above(_mm_set1_epi16(static_cast<std::int16_t>(first - 1))),
        limit(_mm_set1_epi16(static_cast<std::int16_t>(kEdgeLengthLimit))),
        lanes(_mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7)),
        columns(_mm_slli_epi16(lanes, 8)) {}

  // The lengths of the pairs (i, k + lane) into slot; returns the distances read.
  __m128i Lengths(const std::int16_t* row, int n, int k, std::int16_t* slot) const {
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k));
    const __m128i inside = _mm_cmpgt_epi16(_mm_set1_epi16(static_cast<std::int16_t>(n - k)), lanes);
    const __m128i edge = _mm_and_si128(_mm_and_si128(_mm_cmpgt_epi16(d, above), _mm_cmpgt_epi16(limit, d)), inside);
    const __m128i length = _mm_and_si128(edge, d);
    _mm_store_si128(reinterpret_cast<__m128i*>(slot), _mm_or_si128(length, _mm_andnot_si128(edge, limit)));
    return length;
  }

  // The edge records (length, i, k in memory order) of the pairs (i, k + lane) with
  // distances d, as 32-bit words into word.
  void Records(__m128i d, int i, int k, std::uint32_t* word) const {
    static_assert(sizeof(MatchEdge) == 4 && std::endian::native == std::endian::little, "a record is one word");
    const __m128i pair = _mm_add_epi16(_mm_set1_epi16(static_cast<std::int16_t>(i | k << 8)), columns);
    _mm_store_si128(reinterpret_cast<__m128i*>(word), _mm_unpacklo_epi16(d, pair));
    _mm_store_si128(reinterpret_cast<__m128i*>(word + 4), _mm_unpackhi_epi16(d, pair));
  }
};
#endif

// Walks the pairs i < k row by row: group(row, i, k) for the groups of eight pairs from k on
// (where the processor has 128-bit integer vectors, while a group stays inside the row),
// then edge(i, k, d) for each edge left.
template <class Group, class Edge>
void WalkPairs(const MatchSet& side, int first, Group group, Edge edge) {
  const int n = side.n;
  for (int i = 0; i < n; ++i) {
    const std::int16_t* row = side.dist[i];
    int k = i + 1;
#if defined(__SSE2__)
    for (; k < n && k + 8 <= kMatchStride; k += 8) group(row, i, k);
#endif
    for (; k < n; ++k)
      if (row[k] >= first && row[k] < kEdgeLengthLimit) edge(i, k, static_cast<int>(row[k]));
  }
  (void)group;
}

// The histogram of the edge lengths into count (zeroed; its slot kEdgeLengthLimit gathers the
// pairs that are no edge); returns the longest edge length, or less than first when there is
// none.
int CountEdgeLengths(const MatchSet& side, int first, int* count) {
  int longest = first - 1;
  auto single = [&](int, int, int d) {
    ++count[d];
    longest = std::max(longest, d);
  };
#if defined(__SSE2__)
  const EdgeGroup group(first);
  __m128i most = group.above;  // lanes of no edge bring 0: at most a run of empty lengths more
  alignas(16) std::int16_t slot[8];
  WalkPairs(
      side, first,
      [&](const std::int16_t* row, int, int k) {
        most = _mm_max_epi16(most, group.Lengths(row, side.n, k, slot));
        for (const std::int16_t length : slot) ++count[length];
      },
      single);
  most = _mm_max_epi16(most, _mm_srli_si128(most, 8));
  most = _mm_max_epi16(most, _mm_srli_si128(most, 4));
  most = _mm_max_epi16(most, _mm_srli_si128(most, 2));
  return std::max(longest, static_cast<int>(static_cast<std::int16_t>(_mm_cvtsi128_si32(most))));
#else
  WalkPairs(side, first, nullptr, single);
  return longest;
#endif
}

// Each edge, in (i, k) order, into the place its length's run has reached (start, advanced).
void PlaceEdges(MatchSet& side, int first, int* start) {
  auto single = [&](int i, int k, int d) {
    side.edges[start[d]++] =
        MatchEdge{static_cast<std::int16_t>(d), static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(k)};
  };
#if defined(__SSE2__)
  const EdgeGroup group(first);
  alignas(16) std::int16_t slot[8];
  alignas(16) std::uint32_t word[8];
  WalkPairs(
      side, first,
      [&](const std::int16_t* row, int i, int k) {
        group.Records(group.Lengths(row, side.n, k, slot), i, k, word);
        for (int lane = 0; lane < 8; ++lane)
          if (slot[lane] != kEdgeLengthLimit)
            std::memcpy(&side.edges[start[slot[lane]]++], &word[lane], sizeof(MatchEdge));
      },
      single);
#else
  WalkPairs(side, first, nullptr, single);
#endif
}

// Turns the counts from `from` to `to` into where each one's run starts (the sum of the
// counts before it); returns the sum of them all. Four at a time where the processor has
// 128-bit integer vectors: sums within the group by two shifted adds, then the total before.
int RunStarts(int* count, int from, int to) {
  int length = from;
  int total = 0;
#if defined(__SSE2__)
  __m128i before = _mm_setzero_si128();
  for (; length + 4 <= to + 1; length += 4) {
    __m128i* at = reinterpret_cast<__m128i*>(count + length);
    const __m128i here = _mm_loadu_si128(at);
    __m128i sum = _mm_add_epi32(here, _mm_slli_si128(here, 4));
    sum = _mm_add_epi32(_mm_add_epi32(sum, _mm_slli_si128(sum, 8)), before);
    _mm_storeu_si128(at, _mm_sub_epi32(sum, here));
    before = _mm_shuffle_epi32(sum, 0xFF);
  }
  total = _mm_cvtsi128_si32(before);
#endif
  for (; length <= to; ++length) {
    const int here = count[length];
    count[length] = total;
    total += here;
  }
  return total;
}

// The edge list sorted by length, equal lengths in generation order ((i, k) order), by
// counting: the length histogram, where each length's run starts (for the lengths edges
// have), then each edge into its place. A sentinel length follows the last edge.
void SortEdges(MatchSet& side, int minLength) {
  const int first = std::max(minLength, -1) + 1;
  int total = 0;
  if (first < kEdgeLengthLimit) {
    int* count = side.lengthHistogram;
    std::memset(count, 0, sizeof(side.lengthHistogram));
    total = RunStarts(count, first, CountEdgeLengths(side, first, count));
    PlaceEdges(side, first, count);
  }
  side.edgeCount = total;
  side.edges[total] = MatchEdge{static_cast<std::int16_t>(kEdgeSentinel), 0, 0};
}

void CompletePairTables(MatchSet& set);
void FindNeighbours(MatchSet& side, int radius);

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
  side.indexed = false;
  side.distanceOrder = nullptr;
  std::memset(side.byDistanceReady, 0, sizeof(side.byDistanceReady));
  ConvertBlockMap(source, side);
  MinutiaOrientations(side);
  BuildPairTables(side);
  CompletePairTables(side);
  FindNeighbours(side, parameters.NeighbourRadius);
  SortEdges(side, parameters.MinEdgeLength);
}

void PreparedSide::Clear() {
  if (!kept.empty()) std::memset(kept.data(), 0, kept.size());
  kept.clear();
  kept.shrink_to_fit();
  std::fill(std::begin(at), std::end(at), 0u);
  sourceCount = n = columns = rows = presentBlocks = edgeCount = 0;
}

namespace {

// Copies count values into a kept table.
template <typename T>
void Keep(PreparedSide& side, PreparedSide::Table table, const T* from, std::size_t count) {
  if (count > 0) std::memcpy(side.kept.data() + side.at[table], from, count * sizeof(T));
}

// The sides whose pairs fit twice in byDistance (a byte for each of the pair's minutiae).
constexpr int kCountedOrders = 176;
static_assert(2 * kCountedOrders * kCountedOrders <= sizeof(MatchSet::byDistance), "pairs fit in byDistance");

// Every row's distance order at once, by counting: the histogram of the distances of all the
// pairs, where each distance's run starts, the pairs into their runs row after row (so each
// row's pairs of one distance stay in index order), then each row's pairs out of the runs in
// turn. The pairs wait in byDistance, which is not made for a freshly prepared side, and the
// histogram in lengthHistogram. False, with nothing kept, when a distance reaches
// kEdgeLengthLimit (only in extreme sets).
bool CountedDistanceOrders(MatchSet& set, std::uint8_t* order) {
  const int n = set.n;
  int* count = set.lengthHistogram;
  std::memset(count, 0, sizeof(set.lengthHistogram));
  // Each pair i < k twice (as (i, k) and (k, i)), the diagonal once at distance 0.
  count[0] = n;
  for (int i = 0; i < n; ++i) {
    const std::int16_t* row = set.dist[i];
    for (int k = i + 1; k < n; ++k) count[std::min<int>(row[k], kEdgeLengthLimit)] += 2;
  }
  if (count[kEdgeLengthLimit] != 0) return false;
  RunStarts(count, 0, kEdgeLengthLimit - 1);
  // Row r's pairs (r, c) with c < r are placed while row c is, before row r's own: each run
  // gets a row's pairs in index order.
  std::uint8_t* rowOf = &set.byDistance[0][0];
  std::uint8_t* columnOf = rowOf + n * n;
  for (int i = 0; i < n; ++i) {
    const std::int16_t* row = set.dist[i];
    int at = count[0]++;
    rowOf[at] = columnOf[at] = static_cast<std::uint8_t>(i);
    for (int k = i + 1; k < n; ++k) {
      int& start = count[row[k]];
      at = start;
      start += 2;
      rowOf[at] = static_cast<std::uint8_t>(i);
      columnOf[at] = static_cast<std::uint8_t>(k);
      rowOf[at + 1] = static_cast<std::uint8_t>(k);
      columnOf[at + 1] = static_cast<std::uint8_t>(i);
    }
  }
  int next[kCountedOrders];
  for (int i = 0; i < n; ++i) next[i] = i * n;
  for (int at = 0; at < n * n; ++at) order[next[rowOf[at]]++] = columnOf[at];
  return true;
}

// Per minutia every minutia by distance from it (equal distances by index), n per row.
void KeepDistanceOrders(MatchSet& set, std::uint8_t* order) {
  const int n = set.n;
  if (n <= kCountedOrders && CountedDistanceOrders(set, order)) return;
  std::uint32_t sorted[kMatchMaxMinutiae];
  for (int i = 0; i < n; ++i, order += n) {
    SortByDistance(set.dist[i], n, sorted);
    for (int L = 0; L < n; ++L) order[L] = static_cast<std::uint8_t>(sorted[L] & 0xFF);
  }
}

}  // namespace

void PrepareSide(const FeatureSet& source, MatchSet& scratch, PreparedSide& side, const MatchParameters& parameters) {
  using Table = PreparedSide::Table;
  PrepareMatchSet(source, scratch, parameters);
  side.Clear();
  side.sourceCount = scratch.sourceCount;
  side.n = scratch.n;
  side.columns = scratch.columns;
  side.rows = scratch.rows;
  side.presentBlocks = scratch.presentBlocks;
  side.edgeCount = scratch.edgeCount;
  side.neighbourRadius = parameters.NeighbourRadius;
  side.minEdgeLength = parameters.MinEdgeLength;
  const std::size_t n = static_cast<std::size_t>(scratch.n);
  const std::size_t pairs = n * (n > 0 ? n - 1 : 0) / 2;
  std::size_t listed = 0;
  for (std::size_t i = 0; i < n; ++i) listed += 1u + scratch.neighbourCount[i];
  const std::size_t bytes[PreparedSide::kEnd] = {2 * n,
                                                 2 * n,
                                                 2 * n,
                                                 2 * static_cast<std::size_t>(scratch.rows * scratch.columns),
                                                 2 * pairs,
                                                 2 * pairs,
                                                 sizeof(MatchEdge) * static_cast<std::size_t>(scratch.edgeCount),
                                                 n,
                                                 n,
                                                 listed,
                                                 n * n};
  side.at[0] = 0;
  for (int t = 0; t < PreparedSide::kEnd; ++t) side.at[t + 1] = static_cast<std::uint32_t>(side.at[t] + bytes[t]);
  const std::size_t room = n * n < PreparedSide::kReadPast ? PreparedSide::kReadPast - n * n : 0;
  side.kept.resize(side.at[PreparedSide::kEnd] + room);  // every table is written below
  std::memset(side.kept.data() + side.at[PreparedSide::kEnd], 0, room);

  Keep(side, Table::kX, scratch.x, n);
  Keep(side, Table::kY, scratch.y, n);
  Keep(side, Table::kAngle, scratch.angle, n);
  Keep(side, Table::kKind, scratch.kind, n);
  Keep(side, Table::kSpread, scratch.spread, n);
  const std::size_t columns = static_cast<std::size_t>(scratch.columns);
  for (int r = 0; r < scratch.rows; ++r) {
    std::memcpy(side.kept.data() + side.at[Table::kBlocks] + 2 * columns * static_cast<std::size_t>(r),
                scratch.blockOrientation[r], 2 * columns);
  }
  std::size_t pair = 0;
  for (std::size_t i = 0; i + 1 < n; pair += n - i - 1, ++i) {
    std::memcpy(side.kept.data() + side.at[Table::kDist] + 2 * pair, &scratch.dist[i][i + 1], 2 * (n - i - 1));
    std::memcpy(side.kept.data() + side.at[Table::kDir] + 2 * pair, &scratch.dir[i][i + 1], 2 * (n - i - 1));
  }
  Keep(side, Table::kEdges, scratch.edges, static_cast<std::size_t>(scratch.edgeCount));
  std::uint8_t* list = side.kept.data() + side.at[Table::kNeighbours];
  for (std::size_t i = 0; i < n; ++i) {
    *list++ = scratch.neighbourCount[i];
    list = std::copy(scratch.neighbours[i], scratch.neighbours[i] + scratch.neighbourCount[i], list);
  }
  KeepDistanceOrders(scratch, side.kept.data() + side.at[Table::kOrder]);
}

namespace {

// Copies count kept values to `to`, sixteen bytes at a time while a whole group fits in the
// room values there (a group may read up to sixteen bytes past the kept table), then one at
// a time.
template <typename T>
void CopyKept(const T* from, int count, T* to, int room) {
  int k = 0;
#if defined(__SSE2__)
  constexpr int kGroup = 16 / sizeof(T);
  for (const int whole = std::min(count, room - kGroup + 1); k < whole; k += kGroup)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + k), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + k)));
#endif
  for (; k < count; ++k) to[k] = from[k];
}

// The kept block orientations (rows x columns) into the set's rows, with the presence map
// made from them in the same pass, sixteen blocks at a time where the processor has 128-bit
// integer vectors (a grid row has room for them: what lands past the columns is 0 in the
// presence map and never read in the orientations); then the presence map's empty column
// and row past the grid.
void LoadBlocks(const std::int16_t* blocks, MatchSet& set) {
  const int columns = set.columns;
  for (int r = 0; r < set.rows; ++r, blocks += columns) {
    int c = 0;
#if defined(__SSE2__)
    const __m128i missing = _mm_set1_epi16(kNoBlock);
    for (; c < columns; c += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + c));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + c + 8));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(&set.blockOrientation[r][c]), a);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(&set.blockOrientation[r][c + 8]), b);
      const __m128i absent = _mm_packs_epi16(_mm_cmpeq_epi16(a, missing), _mm_cmpeq_epi16(b, missing));
      const __m128i present = _mm_andnot_si128(absent, _mm_set1_epi8(1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(&set.presence[r][c]),
                       _mm_and_si128(present, BytesBefore(columns, c)));
    }
#endif
    for (; c < columns; ++c) {
      set.blockOrientation[r][c] = blocks[c];
      set.presence[r][c] = static_cast<std::uint8_t>(blocks[c] != kNoBlock);
    }
  }
  ClosePresence(set);
}

#if defined(__SSE2__)
// The eight rows of 16-bit values at from (rows kMatchStride apart), each value turned by
// half a turn first when opposite is set, transposed.
void TransposeRows(const std::int16_t* from, bool opposite, __m128i (&out)[8]) {
  __m128i a[8];
  for (int r = 0; r < 8; ++r) {
    a[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + r * kMatchStride));
    if (opposite) {
      const __m128i wrap = _mm_and_si128(_mm_cmpgt_epi16(a[r], _mm_set1_epi16(179)), _mm_set1_epi16(360));
      a[r] = _mm_sub_epi16(_mm_add_epi16(a[r], _mm_set1_epi16(180)), wrap);
    }
  }
  __m128i t[8], u[8];
  for (int r = 0; r < 4; ++r) {
    t[2 * r] = _mm_unpacklo_epi16(a[2 * r], a[2 * r + 1]);
    t[2 * r + 1] = _mm_unpackhi_epi16(a[2 * r], a[2 * r + 1]);
  }
  for (int h = 0; h < 2; ++h)  // rows 0-3, then 4-7
    for (int c = 0; c < 2; ++c) {
      u[4 * h + 2 * c] = _mm_unpacklo_epi32(t[4 * h + c], t[4 * h + c + 2]);
      u[4 * h + 2 * c + 1] = _mm_unpackhi_epi32(t[4 * h + c], t[4 * h + c + 2]);
    }
  for (int c = 0; c < 4; ++c) {
    out[2 * c] = _mm_unpacklo_epi64(u[c], u[c + 4]);
    out[2 * c + 1] = _mm_unpackhi_epi64(u[c], u[c + 4]);
  }
}

// Writes the transpose of the 8 x 8 block at from into to (both rows of kMatchStride), each
// value turned by half a turn first when opposite is set.
void TransposeBlock(const std::int16_t* from, std::int16_t* to, bool opposite) {
  __m128i t[8];
  TransposeRows(from, opposite, t);
  for (int r = 0; r < 8; ++r) _mm_storeu_si128(reinterpret_cast<__m128i*>(to + r * kMatchStride), t[r]);
}

// The same for a block on the diagonal, in place: only the part below it is written.
void TransposeDiagonalBlock(std::int16_t* block, bool opposite) {
  __m128i t[8];
  TransposeRows(block, opposite, t);
  for (int r = 1; r < 8; ++r) {
    __m128i* row = reinterpret_cast<__m128i*>(block + r * kMatchStride);
    // Lanes 0..r-1 from the transpose, the rest kept.
    const __m128i below =
        _mm_cmpgt_epi16(_mm_set1_epi16(static_cast<std::int16_t>(r)), _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7));
    _mm_storeu_si128(row, _mm_or_si128(_mm_and_si128(below, t[r]), _mm_andnot_si128(below, _mm_loadu_si128(row))));
  }
}
#endif

#if defined(FP_EXTRACT_AVX2_KERNELS)
// TransposeRows for sixteen rows of sixteen with 256-bit vectors: each half of the rows goes
// through the eight-row steps lane by lane (the low lanes then hold the transpose of the left
// eight columns, the high lanes that of the right eight), and the halves' lanes are joined.
FP_EXTRACT_AVX2 inline void TransposeRowsWide(const std::int16_t* from, bool opposite, __m256i (&out)[16]) {
  __m256i a[16];
  const __m256i half = _mm256_set1_epi16(180);
  for (int r = 0; r < 16; ++r) {
    a[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + r * kMatchStride));
    // Half a turn on from a direction d of 0..359 is d + 180 below 180 and d - 180 from
    // there, the smaller of the two as unsigned 16 bits (d - 180 wraps past 65000 below 180).
    if (opposite) a[r] = _mm256_min_epu16(_mm256_add_epi16(a[r], half), _mm256_sub_epi16(a[r], half));
  }
  __m256i columns[2][8];
  for (int h = 0; h < 2; ++h) {
    const __m256i* rows = a + 8 * h;
    __m256i t[8], u[8];
    for (int r = 0; r < 4; ++r) {
      t[2 * r] = _mm256_unpacklo_epi16(rows[2 * r], rows[2 * r + 1]);
      t[2 * r + 1] = _mm256_unpackhi_epi16(rows[2 * r], rows[2 * r + 1]);
    }
    for (int q = 0; q < 2; ++q)
      for (int c = 0; c < 2; ++c) {
        u[4 * q + 2 * c] = _mm256_unpacklo_epi32(t[4 * q + c], t[4 * q + c + 2]);
        u[4 * q + 2 * c + 1] = _mm256_unpackhi_epi32(t[4 * q + c], t[4 * q + c + 2]);
      }
    for (int c = 0; c < 4; ++c) {
      columns[h][2 * c] = _mm256_unpacklo_epi64(u[c], u[c + 4]);
      columns[h][2 * c + 1] = _mm256_unpackhi_epi64(u[c], u[c + 4]);
    }
  }
  for (int c = 0; c < 8; ++c) {
    out[c] = _mm256_permute2x128_si256(columns[0][c], columns[1][c], 0x20);
    out[c + 8] = _mm256_permute2x128_si256(columns[0][c], columns[1][c], 0x31);
  }
}

// MirrorPairTables's blocks sixteen square; returns the rows it did.
FP_EXTRACT_AVX2 int MirrorPairTablesWide(MatchSet& set) {
  const int padded = (set.n + 15) / 16 * 16;
  const int whole = padded <= kMatchMaxMinutiae ? padded : set.n / 16 * 16;
  const __m256i lanes = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  __m256i t[16];
  for (int bi = 0; bi < whole; bi += 16) {
    for (const bool opposite : {false, true}) {
      std::int16_t(&table)[kMatchMaxMinutiae][kMatchStride] = opposite ? set.dir : set.dist;
      TransposeRowsWide(&table[bi][bi], opposite, t);
      for (int r = 1; r < 16; ++r) {
        // Lanes 0..r-1 from the transpose, the rest kept.
        __m256i* row = reinterpret_cast<__m256i*>(&table[bi + r][bi]);
        const __m256i below = _mm256_cmpgt_epi16(_mm256_set1_epi16(static_cast<std::int16_t>(r)), lanes);
        _mm256_storeu_si256(row, _mm256_blendv_epi8(_mm256_loadu_si256(row), t[r], below));
      }
      for (int bk = bi + 16; bk < whole; bk += 16) {
        TransposeRowsWide(&table[bi][bk], opposite, t);
        for (int r = 0; r < 16; ++r) _mm256_storeu_si256(reinterpret_cast<__m256i*>(&table[bk + r][bi]), t[r]);
      }
    }
  }
  return whole;
}
#endif

#if defined(FP_EXTRACT_AVX2_KERNELS)
// RelativeAngles's rows in whole groups of sixteen, from angles with room for them.
FP_EXTRACT_AVX2 void RelativeAnglesWide(const std::int16_t* angles, MatchSet& set) {
  const int n = set.n;
  const __m256i full = _mm256_set1_epi16(360);
  for (int i = 0; i < n; ++i) {
    const __m256i from = _mm256_set1_epi16(set.angle[i]);
    for (int k = 0; k < n; k += 16) {
      const __m256i d = _mm256_sub_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(angles + k)), from);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(set.rel[i] + k),
                          _mm256_add_epi16(d, _mm256_and_si256(_mm256_srai_epi16(d, 15), full)));
    }
  }
}

// CopyKept's pair rows thirty-two bytes at a time.
FP_EXTRACT_AVX2 void CopyPairRowsWide(const std::int16_t* dist, const std::int16_t* dir, MatchSet& set) {
  const int n = set.n;
  for (int i = 0; i < n; ++i) {
    const int count = n - i - 1;
    std::int16_t* distRow = set.dist[i] + i + 1;
    std::int16_t* dirRow = set.dir[i] + i + 1;
    set.dist[i][i] = set.dir[i][i] = 0;
    int k = 0;
    for (const int whole = std::min(count, kMatchStride - i - 16); k < whole; k += 16) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(distRow + k),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dist + k)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dirRow + k),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dir + k)));
    }
    for (; k < count; ++k) {
      distRow[k] = dist[k];
      dirRow[k] = dir[k];
    }
    dist += count;
    dir += count;
  }
}
#endif

// The kept pair rows (distances, then directions, of every pair i < k, row by row) into the
// tables right of the diagonal, and 0 on it.
void CopyPairRows(const std::int16_t* dist, const std::int16_t* dir, MatchSet& set) {
#if defined(FP_EXTRACT_AVX2_KERNELS)
  if (WideVectorsAvailable()) {
    CopyPairRowsWide(dist, dir, set);
    return;
  }
#endif
  const int n = set.n;
  for (int i = 0; i < n; ++i) {
    const int count = n - i - 1;
    set.dist[i][i] = set.dir[i][i] = 0;
    CopyKept(dist, count, set.dist[i] + i + 1, kMatchStride - i - 1);
    CopyKept(dir, count, set.dir[i] + i + 1, kMatchStride - i - 1);
    dist += count;
    dir += count;
  }
}

// Fills dist and dir left of the diagonal from their parts right of it: dist[k][i] =
// dist[i][k], dir[k][i] the opposite of dir[i][k]. Where the processor has 128-bit integer
// vectors, 8 x 8 blocks are transposed (16 x 16 with 256-bit ones), those on the diagonal only
// below it; blocks may reach past n while they stay inside the tables (what lands past n is
// never read). The rest goes one pair at a time.
void MirrorPairTables(MatchSet& set) {
  const int n = set.n;
  int whole = 0;  // rows below this are done by blocks
#if defined(FP_EXTRACT_AVX2_KERNELS)
  if (WideVectorsAvailable()) whole = MirrorPairTablesWide(set);
#endif
#if defined(__SSE2__)
  if (whole == 0) {
    const int padded = (n + 7) / 8 * 8;
    whole = padded <= kMatchMaxMinutiae ? padded : n / 8 * 8;
    for (int bi = 0; bi < whole; bi += 8) {
      TransposeDiagonalBlock(&set.dist[bi][bi], false);
      TransposeDiagonalBlock(&set.dir[bi][bi], true);
      for (int bk = bi + 8; bk < whole; bk += 8) {
        TransposeBlock(&set.dist[bi][bk], &set.dist[bk][bi], false);
        TransposeBlock(&set.dir[bi][bk], &set.dir[bk][bi], true);
      }
    }
  }
#endif
  for (int k = whole; k < n; ++k)
    for (int i = 0; i < k; ++i) {
      set.dist[k][i] = set.dist[i][k];
      const int direction = set.dir[i][k];
      set.dir[k][i] = static_cast<std::int16_t>(direction + 180 - (((179 - direction) >> 31) & 360));
    }
}

// Writes to list, in increasing k, every k != self of the first n whose distance is at most
// radius; returns how many. Sixteen distances at a time where the processor has 128-bit
// integer vectors (the row has room for them past n).
int NeighboursInRow(const std::int16_t* dist, int n, int self, int radius, std::uint8_t* list) {
  static_assert(kMatchStride % 16 == 0 && kMatchStride >= kMatchMaxMinutiae, "whole blocks of a row");
  int count = 0, k = 0;
#if defined(__SSE2__)
  if (radius < 32767) {
    const __m128i above = _mm_set1_epi16(static_cast<std::int16_t>(std::max(radius, -32768)));
    for (; k < n; k += 16) {
      const __m128i a = _mm_cmpgt_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(dist + k)), above);
      const __m128i b = _mm_cmpgt_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(dist + k + 8)), above);
      unsigned within = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(a, b))) & 0xFFFFu;
      if (n - k < 16) within &= (1u << (n - k)) - 1u;
      if (self >= k && self < k + 16) within &= ~(1u << (self - k));
      for (; within != 0; within &= within - 1) list[count++] = static_cast<std::uint8_t>(k + std::countr_zero(within));
    }
    return count;
  }
#endif
  for (; k < n; ++k)
    if (k != self && dist[k] <= radius) list[count++] = static_cast<std::uint8_t>(k);
  return count;
}

#if defined(FP_EXTRACT_AVX2_KERNELS)
// 1 bits for the 32 distances from `from` on above `above`, in column order.
FP_EXTRACT_AVX2 inline std::uint32_t Beyond(const std::int16_t* from, __m256i above) {
  const __m256i a = _mm256_cmpgt_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from)), above);
  const __m256i b = _mm256_cmpgt_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 16)), above);
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_permute4x64_epi64(_mm256_packs_epi16(a, b), 0xD8)));
}

// NeighboursInRow for every row, sixty-four distances at a time with 256-bit vectors (the rows
// have room for them past n), for a radius below 32767.
FP_EXTRACT_AVX2 void FindNeighboursWide(MatchSet& side, int radius) {
  const int n = side.n;
  const __m256i above = _mm256_set1_epi16(static_cast<std::int16_t>(std::max(radius, -32768)));
  for (int i = 0; i < n; ++i) {
    const std::int16_t* row = side.dist[i];
    std::uint8_t* list = side.neighbours[i];
    int count = 0;
    for (int k = 0; k < n; k += 64) {
      std::uint64_t within = ~(Beyond(row + k, above) | static_cast<std::uint64_t>(Beyond(row + k + 32, above)) << 32);
      if (n - k < 64) within &= (std::uint64_t{1} << (n - k)) - 1;
      if (static_cast<unsigned>(i - k) < 64) within &= ~(std::uint64_t{1} << (i - k));
      for (; within != 0; within &= within - 1) list[count++] = static_cast<std::uint8_t>(k + std::countr_zero(within));
    }
    side.neighbourCount[i] = static_cast<std::uint8_t>(count);
  }
}
#endif

// The neighbour lists of every minutia (NeighboursInRow of its row).
void FindNeighbours(MatchSet& side, int radius) {
#if defined(FP_EXTRACT_AVX2_KERNELS)
  if (radius < 32767 && WideVectorsAvailable()) {
    FindNeighboursWide(side, radius);
    return;
  }
#endif
  for (int i = 0; i < side.n; ++i)
    side.neighbourCount[i] =
        static_cast<std::uint8_t>(NeighboursInRow(side.dist[i], side.n, i, radius, side.neighbours[i]));
}

// Copies kept neighbour lists (per minutia its count, then the list; room for sixteen bytes
// after the last) into the set, sixteen bytes at a time where the processor has 128-bit
// integer vectors and the row has room for them.
void CopyNeighbours(MatchSet& set, const std::uint8_t* from) {
  for (int i = 0; i < set.n; ++i) {
    const int count = *from++;
    set.neighbourCount[i] = static_cast<std::uint8_t>(count);
#if defined(__SSE2__)
    if (count <= kMatchMaxMinutiae - 16) {
      for (int c = 0; c < count; c += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(set.neighbours[i] + c),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + c)));
      from += count;
      continue;
    }
#endif
    std::memcpy(set.neighbours[i], from, static_cast<std::size_t>(count));
    from += count;
  }
}

// The relative angles: rel[i][k] is angle[k] - angle[i] mod 360 (0 on the diagonal), whole
// groups of eight per row (sixteen with 256-bit vectors; the rows have room past n), from the
// angles copied where there is room after them too.
void RelativeAngles(MatchSet& set) {
  const int n = set.n;
  alignas(32) std::int16_t angles[kMatchStride];
  std::copy(set.angle, set.angle + n, angles);
#if defined(FP_EXTRACT_AVX2_KERNELS)
  if (WideVectorsAvailable()) {
    std::fill(angles + n, angles + (n + 15) / 16 * 16, std::int16_t{0});
    RelativeAnglesWide(angles, set);
    return;
  }
#endif
  const int whole = (n + 7) / 8 * 8;
  std::fill(angles + n, angles + whole, std::int16_t{0});
  for (int i = 0; i < n; ++i) AngleDifferenceRow(angles, whole, set.angle[i], set.rel[i]);
}

// Given distances and directions right of the diagonal (and 0 on it): the tables left of it
// mirrored, and the relative angles.
void CompletePairTables(MatchSet& set) {
  MirrorPairTables(set);
  RelativeAngles(set);
}

}  // namespace

bool LoadPreparedSide(const PreparedSide& side, MatchSet& set, const MatchParameters& parameters) {
  using Table = PreparedSide::Table;
  if (side.neighbourRadius != parameters.NeighbourRadius || side.minEdgeLength != parameters.MinEdgeLength) {
    return false;
  }
  const int n = side.n;
  set.indexed = false;
  set.distanceOrder = n > 0 ? side.From<std::uint8_t>(Table::kOrder) : nullptr;
  std::memset(set.byDistanceReady, 0, sizeof(set.byDistanceReady));
  set.sourceCount = side.sourceCount;
  set.n = n;
  set.columns = side.columns;
  set.rows = side.rows;
  set.presentBlocks = side.presentBlocks;
  CopyKept(side.From<std::int16_t>(Table::kX), n, set.x, kMatchStride);
  CopyKept(side.From<std::int16_t>(Table::kY), n, set.y, kMatchStride);
  CopyKept(side.From<std::int16_t>(Table::kAngle), n, set.angle, kMatchMaxMinutiae);
  CopyKept(side.From<std::uint8_t>(Table::kKind), n, set.kind, kMatchMaxMinutiae);
  CopyKept(side.From<std::uint8_t>(Table::kSpread), n, set.spread, kMatchMaxMinutiae);
  LoadBlocks(side.From<std::int16_t>(Table::kBlocks), set);
  MinutiaOrientations(set);
  // The pair tables: right of the diagonal from the kept rows, then the rest.
  CopyPairRows(side.From<std::int16_t>(Table::kDist), side.From<std::int16_t>(Table::kDir), set);
  CompletePairTables(set);
  CopyNeighbours(set, side.From<std::uint8_t>(Table::kNeighbours));
  // The sorted edge list as it was made.
  const int edges = side.edgeCount;
  if (edges > 0)
    std::memcpy(set.edges, side.From<MatchEdge>(Table::kEdges), static_cast<std::size_t>(edges) * sizeof(MatchEdge));
  set.edgeCount = edges;
  set.edges[edges] = MatchEdge{static_cast<std::int16_t>(kEdgeSentinel), 0, 0};
  return true;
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

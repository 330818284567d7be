#include "engine/extract/window_sums.h"

#include "engine/extract/vector_dispatch.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(FP_EXTRACT_AVX2_KERNELS)
#include <immintrin.h>
#endif

namespace engine {
namespace {

// The window sum of x is that of x - 1 plus row[x + r] less row[x - r - 1]: a running sum of
// those differences. The kernels write the first windows of a row (`running` the sum of the
// window before them) and return how many they wrote (`running` then the sum of the last one).
#if defined(FP_EXTRACT_AVX2_KERNELS)
// The running sums of entering[i] - leaving[i] over the lanes i (lanes off `lanes` read as
// zero), in four shifted additions: each shift moves the lanes up by 1, 2, 4 or 8 and brings
// in zeros. The zero-masking forms only because the plain ones start from an undefined
// register, which the compiler warns about.
FP_EXTRACT_AVX512 inline __m512i RunningDifferences(__mmask16 lanes, const std::int32_t* entering,
                                                    const std::int32_t* leaving) {
  constexpr __mmask16 kAll = 0xFFFF;
  const __m512i zero = _mm512_setzero_si512();
  __m512i v = _mm512_sub_epi32(_mm512_maskz_loadu_epi32(lanes, entering), _mm512_maskz_loadu_epi32(lanes, leaving));
  v = _mm512_add_epi32(v, _mm512_maskz_alignr_epi32(kAll, v, zero, 15));
  v = _mm512_add_epi32(v, _mm512_maskz_alignr_epi32(kAll, v, zero, 14));
  v = _mm512_add_epi32(v, _mm512_maskz_alignr_epi32(kAll, v, zero, 12));
  return _mm512_add_epi32(v, _mm512_maskz_alignr_epi32(kAll, v, zero, 8));
}

// Sixteen at a time: the running sum inside the register, then the carry of the windows
// before. The carry grows by the sixteen differences' total, taken from the local sums, so
// that one addition per sixteen windows is all that waits on the previous ones. The last few
// windows of the row go through masked loads and stores (lanes past the row read as zero), so
// this kernel writes the whole row and leaves no running sum to hand on: reading one back
// from a masked store would wait for the store to complete.
FP_EXTRACT_AVX512 void WidestWindowSums(const std::int32_t* row, int width, int radius, std::int32_t running,
                                        std::int32_t* out) {
  constexpr __mmask16 kAll = 0xFFFF;
  const __m512i last = _mm512_set1_epi32(15);
  __m512i carry = _mm512_set1_epi32(running);
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m512i v = RunningDifferences(kAll, row + x + radius, row + x - radius - 1);
    _mm512_storeu_si512(out + x, _mm512_add_epi32(v, carry));
    carry = _mm512_add_epi32(carry, _mm512_maskz_permutexvar_epi32(kAll, last, v));
  }
  if (x < width) {
    const auto lanes = static_cast<__mmask16>((1u << (width - x)) - 1);
    _mm512_mask_storeu_epi32(
        out + x, lanes, _mm512_add_epi32(RunningDifferences(lanes, row + x + radius, row + x - radius - 1), carry));
  }
}

// Eight at a time, as above: the running sum inside each 128-bit half in two shifted
// additions, the lower half's total carried into the upper half, then the carry.
FP_EXTRACT_AVX2 int WideWindowSums(const std::int32_t* row, int width, int radius, std::int32_t& running,
                                   std::int32_t* out) {
  const __m256i last = _mm256_set1_epi32(7);
  __m256i carry = _mm256_set1_epi32(running);
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    __m256i v = _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x + radius)),
                                 _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x - radius - 1)));
    v = _mm256_add_epi32(v, _mm256_slli_si256(v, 4));
    v = _mm256_add_epi32(v, _mm256_slli_si256(v, 8));
    const __m256i halves = _mm256_shuffle_epi32(v, 0xFF);
    v = _mm256_add_epi32(v, _mm256_permute2x128_si256(halves, halves, 0x08));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_add_epi32(v, carry));
    carry = _mm256_add_epi32(carry, _mm256_permutevar8x32_epi32(v, last));
  }
  if (x > 0) running = out[x - 1];
  return x;
}
#endif

}  // namespace

bool PaddedRow::Allocate(int width, int radius) {
  if (radius < 0 || width < 0) return false;
  try {
    storage_.assign(static_cast<std::size_t>(width) + 2 * static_cast<std::size_t>(radius) + 1, 0);
  } catch (...) {
    return false;
  }
  width_ = width;
  radius_ = radius;
  return true;
}

void PaddedRow::WindowSums(std::int32_t* out) const {
  const std::int32_t* row = data();
  const int r = radius_;
  // The window before pixel 0: entries -r-1 .. r-1, of which only 0 .. r-1 can be non-zero
  // (the right padding holds r zeros, so these stay inside the row).
  std::int32_t running = 0;
  for (int i = 0; i < r; ++i) running += row[i];
  int x = 0;
#if defined(FP_EXTRACT_AVX2_KERNELS)
  if (WidestVectorsAvailable()) {
    WidestWindowSums(row, width_, r, running, out);
    return;
  }
  if (WideVectorsAvailable()) x = WideWindowSums(row, width_, r, running, out);
#endif
#if defined(__SSE2__)
  // Four at a time, as above.
  __m128i carry = _mm_set1_epi32(running);
  const int first = x;
  for (; x + 4 <= width_; x += 4) {
    __m128i v = _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x + r)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x - r - 1)));
    v = _mm_add_epi32(v, _mm_slli_si128(v, 4));
    v = _mm_add_epi32(v, _mm_slli_si128(v, 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_add_epi32(v, carry));
    carry = _mm_add_epi32(carry, _mm_shuffle_epi32(v, 0xFF));
  }
  if (x > first) running = out[x - 1];
#endif
  for (; x < width_; ++x) {
    running += row[x + r] - row[x - r - 1];
    out[x] = running;
  }
}

FP_EXTRACT_WIDE_VECTORS
void SlideColumns(std::int32_t* columns, const std::uint8_t* entering, const std::uint8_t* leaving, int width) {
  if (entering && leaving)
    for (int x = 0; x < width; ++x) columns[x] += entering[x] - leaving[x];
  else if (entering)
    for (int x = 0; x < width; ++x) columns[x] += entering[x];
  else if (leaving)
    for (int x = 0; x < width; ++x) columns[x] -= leaving[x];
}

FP_EXTRACT_WIDE_VECTORS
void NarrowRow(const std::int32_t* values, int width, std::uint8_t* out) {
  for (int x = 0; x < width; ++x) out[x] = static_cast<std::uint8_t>(values[x]);
}

}  // namespace engine

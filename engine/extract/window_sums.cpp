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
// those differences. `running` is the sum of window x0 - 1 on entry and of the last window
// written on return.
#if defined(FP_EXTRACT_AVX2_KERNELS)
// Eight at a time: the running sum inside each 128-bit half in two shifted additions, the
// lower half's total carried into the upper half, then the carry of the windows before. The
// carry grows by the eight differences' total, taken from the local sums, so that one addition
// per eight windows is all that waits on the previous ones.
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

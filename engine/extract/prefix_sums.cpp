#include "engine/extract/prefix_sums.h"

#include <algorithm>

#include "engine/extract/vector_dispatch.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(FP_EXTRACT_AVX2_KERNELS)
#include <immintrin.h>
#endif

namespace engine {
namespace {

#if defined(FP_EXTRACT_AVX2_KERNELS)
// Eight at a time: the running sum inside each 128-bit half in two shifted additions, the
// lower half's total carried into the upper half, then the carry of the values before. The
// carry grows by the eight values' total, taken from the local sums, so that one addition per
// eight values is all that waits on the previous ones.
FP_EXTRACT_AVX2 int WidePrefixSums(const std::int32_t* values, int n, std::int32_t* prefix) {
  const __m256i last = _mm256_set1_epi32(7);
  __m256i carry = _mm256_setzero_si256();
  int x = 0;
  for (; x + 8 <= n; x += 8) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + x));
    v = _mm256_add_epi32(v, _mm256_slli_si256(v, 4));
    v = _mm256_add_epi32(v, _mm256_slli_si256(v, 8));
    const __m256i halves = _mm256_shuffle_epi32(v, 0xFF);
    v = _mm256_add_epi32(v, _mm256_permute2x128_si256(halves, halves, 0x08));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(prefix + x + 1), _mm256_add_epi32(v, carry));
    carry = _mm256_add_epi32(carry, _mm256_permutevar8x32_epi32(v, last));
  }
  return x;
}
#endif

}  // namespace

void PrefixSums(const std::int32_t* values, int n, std::int32_t* prefix) {
  prefix[0] = 0;
  int x = 0;
#if defined(FP_EXTRACT_AVX2_KERNELS)
  if (WideVectorsAvailable()) x = WidePrefixSums(values, n, prefix);
#endif
#if defined(__SSE2__)
  // Four at a time: the running sum inside a register in two shifted additions, plus the carry
  // (which, as above, grows by the four values' total off the local sums).
  __m128i carry = _mm_set1_epi32(prefix[x]);
  for (; x + 4 <= n; x += 4) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + x));
    v = _mm_add_epi32(v, _mm_slli_si128(v, 4));
    v = _mm_add_epi32(v, _mm_slli_si128(v, 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(prefix + x + 1), _mm_add_epi32(v, carry));
    carry = _mm_add_epi32(carry, _mm_shuffle_epi32(v, 0xFF));
  }
#endif
  for (; x < n; ++x) prefix[x + 1] = prefix[x] + values[x];
}

FP_EXTRACT_WIDE_VECTORS
void InnerWindowSums(const std::int32_t* __restrict prefix, int radius, int first, int last,
                     std::int32_t* __restrict out) {
  for (int x = first; x < last; ++x) out[x] = prefix[x + radius + 1] - prefix[x - radius];
}

void WindowSums(const std::int32_t* columns, int width, int radius, std::int32_t* prefix, std::int32_t* out) {
  PrefixSums(columns, width, prefix);
  // The unclipped middle stretch is a plain difference of prefix sums, which vectorises.
  const int left = std::min(radius, width);
  const int right = std::max(left, width - radius);
  InnerWindowSums(prefix, radius, left, right, out);
  if (left + radius <= width && right >= radius) {
    // Each clipped window lacks columns on one side only: plain copies and differences.
    const std::int32_t total = prefix[width];
    for (int x = 0; x < left; ++x) out[x] = prefix[x + radius + 1];
    for (int x = right; x < width; ++x) out[x] = total - prefix[x - radius];
    return;
  }
  for (int x = 0; x < left; ++x) out[x] = prefix[std::min(width, x + radius + 1)];
  for (int x = right; x < width; ++x) out[x] = prefix[width] - prefix[std::max(0, x - radius)];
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

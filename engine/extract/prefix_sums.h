// Running sums of a row of 32-bit values, the serial step of every sliding-window filter.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace engine {

// prefix[0] = 0 and prefix[x + 1] = values[0] + .. + values[x] for x < n (n + 1 entries).
inline void PrefixSums(const std::int32_t* values, int n, std::int32_t* prefix) {
  prefix[0] = 0;
  int x = 0;
#if defined(__SSE2__)
  // Four at a time: the running sum inside a register in two shifted additions, plus the carry.
  __m128i carry = _mm_setzero_si128();
  for (; x + 4 <= n; x += 4) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + x));
    v = _mm_add_epi32(v, _mm_slli_si128(v, 4));
    v = _mm_add_epi32(v, _mm_slli_si128(v, 8));
    v = _mm_add_epi32(v, carry);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(prefix + x + 1), v);
    carry = _mm_shuffle_epi32(v, 0xFF);
  }
#endif
  for (; x < n; ++x) prefix[x + 1] = prefix[x] + values[x];
}

// out[x] = prefix[x + r + 1] - prefix[x - r] for first <= x < last: the window sums that need
// no clipping (prefix and out are distinct arrays).
inline void InnerWindowSums(const std::int32_t* __restrict prefix, int radius, int first, int last,
                            std::int32_t* __restrict out) {
  for (int x = first; x < last; ++x) out[x] = prefix[x + radius + 1] - prefix[x - radius];
}

}  // namespace engine

// The forward map of eight points at a time, for the matcher's 256-bit kernels.
#pragma once

#include "engine/extract/vector_dispatch.h"

#if defined(FP_EXTRACT_AVX2_KERNELS)
#include <immintrin.h>

namespace engine::match_detail {

// Turns eight points by (c, s) (scaled by 1024) and moves them as MapForward does: each point
// as x, y in the 16-bit halves of a lane, each mapped coordinate one multiply-add with the
// move taken into the rounding bias, (a + bias + 1024 t) >> 10 = t + ((a + bias) >> 10).
// The biases given are bias + 1024 t; all stays within 32 bits for 16-bit positions.
class WideMap {
 public:
  FP_EXTRACT_AVX2 WideMap(int c, int s, int biasX, int biasY)
      : forX_(_mm256_set1_epi32(
            static_cast<int>((static_cast<unsigned>(-s) << 16) | (static_cast<unsigned>(c) & 0xFFFFu)))),
        forY_(_mm256_set1_epi32(
            static_cast<int>((static_cast<unsigned>(c) << 16) | (static_cast<unsigned>(s) & 0xFFFFu)))),
        biasX_(_mm256_set1_epi32(biasX)),
        biasY_(_mm256_set1_epi32(biasY)) {}

  FP_EXTRACT_AVX2 __m256i X(__m256i xy) const {
    return _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(xy, forX_), biasX_), 10);
  }
  FP_EXTRACT_AVX2 __m256i Y(__m256i xy) const {
    return _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(xy, forY_), biasY_), 10);
  }

 private:
  __m256i forX_, forY_, biasX_, biasY_;
};

}  // namespace engine::match_detail
#endif

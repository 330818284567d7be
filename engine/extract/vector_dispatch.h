// Row loops that run on every pixel are built twice, for processors with 256-bit integer
// vectors (chosen once when the program starts) and for any x86-64; both give the same bytes,
// since the loops are integer or exact-division arithmetic.
#pragma once

#include <cstdint>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define FP_EXTRACT_WIDE_VECTORS __attribute__((target_clones("avx2", "default")))
#else
#define FP_EXTRACT_WIDE_VECTORS
#endif

namespace engine {

// Truncating division of integers below 2^53 in magnitude through double: the correctly
// rounded quotient never reaches the next integer, so truncating it is the integer division.
// Unlike an integer division by a varying divisor, it vectorises.
inline std::int32_t DivideExact(std::int32_t numerator, std::int32_t divisor) {
  return static_cast<std::int32_t>(static_cast<double>(numerator) / static_cast<double>(divisor));
}

}  // namespace engine

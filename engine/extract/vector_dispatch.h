// Row loops that run on every pixel are built three times, for processors with 512-bit vectors
// and mask registers, for those with 256-bit integer vectors (the best one chosen once when the
// program starts) and for any x86-64; all give the same bytes, since the loops are integer or
// exact-division arithmetic (nothing there for a fused multiply-add to contract).
#pragma once

#include <cstdint>

// FP_EXTRACT_BASELINE_ONLY builds the portable versions alone (to test them on any machine).
// ThreadSanitizer builds have them alone too: the clones' resolvers run while the program is
// being loaded, before the sanitizer's runtime is up, and crash there.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(FP_EXTRACT_BASELINE_ONLY) && \
    !defined(__SANITIZE_THREAD__)
#define FP_EXTRACT_WIDE_VECTORS __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
// Hand-written 256-bit kernels, chosen at run time by WideVectorsAvailable(), and 512-bit
// ones by WidestVectorsAvailable().
#define FP_EXTRACT_AVX2_KERNELS 1
#define FP_EXTRACT_AVX2 __attribute__((target("avx2")))
#define FP_EXTRACT_AVX512 __attribute__((target("avx512f")))
#define FP_EXTRACT_AVX512BW __attribute__((target("avx512f,avx512bw")))
#else
#define FP_EXTRACT_WIDE_VECTORS
#endif

namespace engine {

// Whether the hand-written 256-bit (Wide) and 512-bit (Widest) kernels may run; never in a
// portable build.
#if defined(FP_EXTRACT_AVX2_KERNELS)
inline bool WideVectorsAvailable() {
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}
inline bool WidestVectorsAvailable() {
  static const bool available = __builtin_cpu_supports("avx512f");
  return available;
}
// 512-bit kernels on 8- and 16-bit lanes.
inline bool WidestByteVectorsAvailable() {
  static const bool available = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return available;
}
#else
inline bool WideVectorsAvailable() {
  return false;
}
inline bool WidestVectorsAvailable() {
  return false;
}
inline bool WidestByteVectorsAvailable() {
  return false;
}
#endif

// Truncating division of integers below 2^53 in magnitude through double: the correctly
// rounded quotient never reaches the next integer, so truncating it is the integer division.
// Unlike an integer division by a varying divisor, it vectorises.
inline std::int32_t DivideExact(std::int32_t numerator, std::int32_t divisor) {
  return static_cast<std::int32_t>(static_cast<double>(numerator) / static_cast<double>(divisor));
}

// Division of 0 <= s <= largest by a divisor d >= 2 as a multiply-high: with m = ceil(2^32 / d),
// s * m / 2^32 exceeds s / d by less than 1 / d while largest * d < 2^32, so its floor is
// floor(s / d). Vectorises where a 32-bit division does not. Usable() says whether it applies.
struct HighMultiplier {
  std::uint32_t m = 0;
  static bool Usable(std::int64_t divisor, std::int64_t largest) {
    return divisor >= 2 && largest >= 0 && largest * divisor < (std::int64_t{1} << 32);
  }
  explicit HighMultiplier(std::uint32_t divisor)
      : m(static_cast<std::uint32_t>(((std::uint64_t{1} << 32) + divisor - 1) / divisor)) {}
  std::int32_t Divide(std::int32_t s) const {
    return static_cast<std::int32_t>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(s)) * m) >> 32);
  }
};

}  // namespace engine

// Fixed tables of the matcher and the integer geometry built on them. Every table is computed
// at compile time from its defining rule; matching itself uses no floating point.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace engine {
namespace match_detail {

inline constexpr double kPi = 3.14159265358979323846;

// atan(t) for |t| <= 0.5 by its power series (converges as t^2 per term).
constexpr double AtanSeries(double t) {
  double sum = 0.0;
  double power = t;
  for (int k = 0; k < 40; ++k) {
    sum += ((k % 2 == 0) ? power : -power) / (2 * k + 1);
    power *= t * t;
  }
  return sum;
}

// atan(t) for 0 <= t <= 1: atan(t) = atan(1/2) + atan((t - 1/2) / (1 + t / 2)).
constexpr double AtanUnit(double t) {
  return AtanSeries(0.5) + AtanSeries((t - 0.5) / (1.0 + 0.5 * t));
}

// cos(x) and sin(x) for 0 <= x <= pi / 2 by their power series.
constexpr double CosSeries(double x) {
  double sum = 0.0, term = 1.0;
  for (int k = 0; k < 30; ++k) {
    sum += term;
    term *= -x * x / ((2 * k + 1) * (2 * k + 2));
  }
  return sum;
}
constexpr double SinSeries(double x) {
  double sum = 0.0, term = x;
  for (int k = 0; k < 30; ++k) {
    sum += term;
    term *= -x * x / ((2 * k + 2) * (2 * k + 3));
  }
  return sum;
}

// cos of a whole number of degrees 0..359, folded into the first quadrant.
constexpr double CosDegrees(int d) {
  const int q = d / 90, r = d % 90;
  const double x = r * kPi / 180.0;
  switch (q) {
    case 0:
      return CosSeries(x);
    case 1:
      return -SinSeries(x);
    case 2:
      return -CosSeries(x);
    default:
      return SinSeries(x);
  }
}
constexpr double SinDegrees(int d) {
  return CosDegrees((d + 270) % 360);
}

// 1024 x value + 0.5, truncated toward zero.
constexpr std::int16_t Scaled(double value) {
  return static_cast<std::int16_t>(1024.0 * value + 0.5);
}

struct Tables {
  std::array<std::uint8_t, 1025> atan{};         // atan(i / 1024) in degrees, rounded to nearest
  std::array<std::uint64_t, 1024> reciprocal{};  // ceil(2^32 / d): exact division of values below 2^21 by d
  std::array<std::int16_t, 360> cos{};
  std::array<std::int16_t, 360> sin{};
  std::array<std::uint8_t, 4096> sqrt{};  // floor square roots of 0..4095
};

constexpr Tables BuildTables() {
  Tables t;
  for (int i = 0; i <= 1024; ++i) t.atan[i] = static_cast<std::uint8_t>(AtanUnit(i / 1024.0) * 180.0 / kPi + 0.5);
  for (int d = 0; d < 360; ++d) {
    t.cos[d] = Scaled(CosDegrees(d));
    t.sin[d] = Scaled(SinDegrees(d));
  }
  for (std::uint64_t d = 1; d < 1024; ++d) t.reciprocal[d] = ((1ull << 32) + d - 1) / d;
  int root = 0;
  for (int v = 0; v < 4096; ++v) {
    while ((root + 1) * (root + 1) <= v) ++root;
    t.sqrt[v] = static_cast<std::uint8_t>(root);
  }
  return t;
}

}  // namespace match_detail

inline constexpr match_detail::Tables kMatchTables = match_detail::BuildTables();
inline constexpr const std::array<std::uint8_t, 1025>& AtanTable = kMatchTables.atan;
inline constexpr const std::array<std::int16_t, 360>& CosTable = kMatchTables.cos;
inline constexpr const std::array<std::int16_t, 360>& SinTable = kMatchTables.sin;

// floor(sqrt(v)) for any 32-bit value: the byte table gives a root of the top bits, one or
// two Newton steps finish it, and a final check makes it exact.
inline int IntegerSqrt(std::uint32_t v) {
  if (v < 4096) return kMatchTables.sqrt[v];
  if (v < (1u << 20)) {
    // 16 floor(sqrt(v / 256)) <= floor(sqrt(v)) < 16 (floor(sqrt(v / 256)) + 1): four bits
    // left to settle, from the highest down.
    std::uint32_t r = static_cast<std::uint32_t>(kMatchTables.sqrt[v >> 8]) << 4;
    for (std::uint32_t bit = 8; bit != 0; bit >>= 1)
      if ((r + bit) * (r + bit) <= v) r += bit;
    return static_cast<int>(r);
  }
  const int shift = (std::bit_width(v) - 12 + 1) & ~1;  // even, leaves the top bits below 4096
  std::uint32_t r = static_cast<std::uint32_t>(kMatchTables.sqrt[v >> shift]) << (shift / 2);
  r = (r + v / r) / 2;
  if (v >= (1u << 22)) r = (r + v / r) / 2;
  while (static_cast<std::uint64_t>(r) * r > v) --r;
  while (static_cast<std::uint64_t>(r + 1) * (r + 1) <= v) ++r;
  return static_cast<int>(r);
}

// n / d for n below 2^21 and 0 < d; by the reciprocal table when d is below 1024.
inline int RatioFloor(int n, int d) {
  if (d < 1024) return static_cast<int>((static_cast<std::uint64_t>(n) * kMatchTables.reciprocal[d]) >> 32);
  return n / d;
}

// Direction of (dx, dy) in degrees 0..359, clockwise on the image (y downwards); 0 for (0, 0).
// The quadrant is picked by arithmetic: directions between minutiae are as good as random.
inline int AngleOf(int dx, int dy) {
  if (dx == 0 && dy == 0) return 0;
  const int ax = std::abs(dx), ay = std::abs(dy);
  const int steep = static_cast<int>(ax < ay);
  const int small = steep ? ax : ay, large = steep ? ay : ax;
  const int t = AtanTable[RatioFloor(1024 * small, large)];
  const int c = t + steep * (90 - 2 * t);  // 90 - t when steep
  // Quadrants: (dx >= 0, dy >= 0) c; (dx >= 0, dy < 0) 360 - c; (dx < 0, dy >= 0) 180 - c;
  // (dx < 0, dy < 0) 180 + c.
  const int left = static_cast<int>(dx < 0), up = static_cast<int>(dy < 0);
  const int mirrored = left ^ up;  // the quadrants that count c backwards
  const int angle = 180 * (left | up) + 180 * (up & (left ^ 1)) + c - 2 * c * mirrored;
  return angle == 360 ? 0 : angle;
}

// v mod 360 for -360 < v < 720, without a division.
inline int Wrap360(int v) {
  // Arithmetic rather than branches: the sign of a turn is as good as random.
  v += (v >> 31) & 360;
  return v - (((359 - v) >> 31) & 360);
}

// v mod 360 for -360 < v < 360 (a difference of two angles), without a branch.
inline int WrapSigned360(int v) {
  return v + ((v >> 31) & 360);
}

// out[k] = (angles[k] - angle) mod 360 for k < n, angles and angle in 0..359; eight at a time
// where the processor has 128-bit integer vectors.
inline void AngleDifferenceRow(const std::int16_t* angles, int n, int angle, std::int16_t* out) {
  int k = 0;
#if defined(__SSE2__)
  const __m128i from = _mm_set1_epi16(static_cast<std::int16_t>(angle));
  const __m128i full = _mm_set1_epi16(360);
  for (; k + 8 <= n; k += 8) {
    const __m128i d = _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(angles + k)), from);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_add_epi16(d, _mm_and_si128(_mm_srai_epi16(d, 15), full)));
  }
#endif
  for (; k < n; ++k) out[k] = static_cast<std::int16_t>(WrapSigned360(angles[k] - angle));
}

// The first place from `from` on whose length is not below lowest: the lengths ascend up to
// one that stops the search (a sentinel). Sixteen lengths at a time where the processor has
// 128-bit integer vectors (the lengths have room for sixteen past the stop): the first one
// not below lowest is the first place in its group of sixteen that is not below it, whatever
// follows the stop.
// The search, for a lowest length that fits 16 bits.
inline int FirstNotBelowShort(const std::int16_t* lengths, int from, std::int16_t lowest) {
#if defined(__SSE2__)
  const __m128i low = _mm_set1_epi16(lowest);
  for (;; from += 16) {
    const __m128i a = _mm_cmpgt_epi16(low, _mm_loadu_si128(reinterpret_cast<const __m128i*>(lengths + from)));
    const __m128i b = _mm_cmpgt_epi16(low, _mm_loadu_si128(reinterpret_cast<const __m128i*>(lengths + from + 8)));
    const unsigned below = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(a, b)));
    // Bit 16 is set so that the count needs no case for 0; it is never reached.
    if (below != 0xFFFFu) return from + std::countr_zero(~below | 0x10000u);
  }
#else
  while (lengths[from] < lowest) ++from;
  return from;
#endif
}

inline int FirstNotBelow(const std::int16_t* lengths, int from, int lowest) {
  // Lengths are 16-bit: a lowest beyond that range finds what its nearest 16-bit value does.
  return FirstNotBelowShort(lengths, from, static_cast<std::int16_t>(std::clamp(lowest, -32768, 32767)));
}

#if defined(__SSE2__)
// Lanes 0..n - base - 1 of a group of sixteen bytes.
inline __m128i BytesBefore(int n, int base) {
  return _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(std::min(n - base, 16))),
                        _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

// The sum of sixteen bytes.
inline int ByteSum(__m128i v) {
  const __m128i sums = _mm_sad_epu8(v, _mm_setzero_si128());
  return _mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_srli_si128(sums, 8));
}

// |a - b| <= t or |a - b| >= 360 - t per 16-bit lane, for a - b in -359..359, with within =
// t + 1 and beyond = 359 - t (t clamped to -1..360 first, which keeps every outcome).
inline __m128i AgreeLanes(__m128i a, __m128i b, __m128i within, __m128i beyond) {
  const __m128i d = _mm_sub_epi16(a, b);
  const __m128i size = _mm_max_epi16(d, _mm_sub_epi16(_mm_setzero_si128(), d));
  return _mm_or_si128(_mm_cmpgt_epi16(within, size), _mm_cmpgt_epi16(size, beyond));
}
#endif

// v mod 360 in 0..359 for any v.
inline int Mod360(int v) {
  v %= 360;
  return v < 0 ? v + 360 : v;
}

}  // namespace engine

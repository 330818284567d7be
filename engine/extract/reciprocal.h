// Exact integer division by multiplication, for the per-pixel divisions of the window filters
// whose divisors come from a small set (window pixel counts, contrast ranges).
#pragma once

#include <cstdint>
#include <vector>

namespace engine {

// x / n for 0 <= x with x * n < 2^40 and x < 2^24: with m = ceil(2^40 / n) the error of
// x * m / 2^40 against x / n stays below 1 / n, so the floor never crosses an integer.
class Reciprocal {
 public:
  Reciprocal() = default;
  explicit Reciprocal(std::uint32_t n) : m_(((std::uint64_t{1} << 40) + n - 1) / n) {}
  std::uint32_t Divide(std::uint32_t x) const { return static_cast<std::uint32_t>((x * m_) >> 40); }

 private:
  std::uint64_t m_ = 0;
};

// Reciprocals of 1..largest (entry 0 unused).
inline std::vector<Reciprocal> Reciprocals(int largest) {
  std::vector<Reciprocal> table(static_cast<std::size_t>(largest) + 1);
  for (int n = 1; n <= largest; ++n) table[n] = Reciprocal(static_cast<std::uint32_t>(n));
  return table;
}

}  // namespace engine

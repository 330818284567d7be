#include "engine/extract/orientation.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "engine/features/feature_set.h"
#include "engine/extract/vector_dispatch.h"

namespace engine {
namespace {

constexpr int kDirections = 4;  // H, Dd, V, Du in this order everywhere below

// Hands `direction` each of H, Dd, V, Du in turn as (k, difference), difference(x) the
// direction's difference at interior pixel x of row `centre`; the callers loop over 1..width-2
// once per direction, so that the compiler vectorises each loop.
template <typename Direction>
[[gnu::always_inline]] inline void EachDirection(const std::uint8_t* up, const std::uint8_t* centre,
                                                 const std::uint8_t* down, Direction direction) {
  direction(0, [&](int x) { return std::abs(centre[x] - centre[x - 1]) + std::abs(centre[x] - centre[x + 1]); });
  direction(1, [&](int x) { return std::abs(centre[x] - up[x - 1]) + std::abs(centre[x] - down[x + 1]); });
  direction(2, [&](int x) { return std::abs(centre[x] - up[x]) + std::abs(centre[x] - down[x]); });
  direction(3, [&](int x) { return std::abs(centre[x] - down[x - 1]) + std::abs(centre[x] - up[x + 1]); });
}

// Directional differences of the interior pixels 1..width-2 of row `centre` into the four
// planes H, Dd, V, Du (entries 0 and width-1 are left alone).
FP_EXTRACT_WIDE_VECTORS
void RowDifferences(const std::uint8_t* up, const std::uint8_t* centre, const std::uint8_t* down, int width,
                    std::uint16_t* const planes[kDirections]) {
  EachDirection(up, centre, down, [&](int k, auto difference) {
    std::uint16_t* d = planes[k];
    for (int x = 1; x < width - 1; ++x) d[x] = static_cast<std::uint16_t>(difference(x));
  });
}

// The row's directional differences added to the column sums of each direction, without
// storing them.
FP_EXTRACT_WIDE_VECTORS
void AddRowDifferences(const std::uint8_t* up, const std::uint8_t* centre, const std::uint8_t* down, int width,
                       std::int32_t* const columns[kDirections]) {
  EachDirection(up, centre, down, [&](int k, auto difference) {
    std::int32_t* c = columns[k];
    for (int x = 1; x < width - 1; ++x) c[x] += difference(x);
  });
}

// columns[x] += sign * d[x] for the interior columns 1..width-2.
FP_EXTRACT_WIDE_VECTORS
void AddColumns(const std::uint16_t* d, int width, int sign, std::int32_t* columns) {
  if (sign > 0)
    for (int x = 1; x < width - 1; ++x) columns[x] += d[x];
  else
    for (int x = 1; x < width - 1; ++x) columns[x] -= d[x];
}

// Number of interior indices (1..n-2) among first..first+span-1.
inline int InteriorSpan(int first, int span, int n) {
  return std::max(0, std::min(first + span - 1, n - 2) - std::max(first, 1) + 1);
}

// Per-block directional sums and interior pixel counts.
struct BlockSums {
  int columns = 0;
  int rows = 0;
  std::vector<std::int64_t> sums;  // (row * columns + column) * 4 + direction
  std::vector<std::int32_t> counts;

  std::int64_t* At(int r, int c) { return &sums[(static_cast<std::size_t>(r) * columns + c) * kDirections]; }
};

bool AccumulateBlocks(ImageView image, BlockSums& blocks) {
  const int width = image.width;
  blocks.columns = (width + kBlockSize - 1) / kBlockSize;
  blocks.rows = (image.height + kBlockSize - 1) / kBlockSize;
  std::vector<std::int32_t> columns;  // per direction and column, sums over the block row
  try {
    blocks.sums.assign(static_cast<std::size_t>(blocks.columns) * blocks.rows * kDirections, 0);
    blocks.counts.assign(static_cast<std::size_t>(blocks.columns) * blocks.rows, 0);
    columns.assign(static_cast<std::size_t>(width) * kDirections, 0);
  } catch (...) {
    return false;
  }
  std::int32_t* directionColumns[kDirections];
  for (int k = 0; k < kDirections; ++k) directionColumns[k] = &columns[static_cast<std::size_t>(k) * width];
  for (int r = 0; r < blocks.rows; ++r) {
    std::fill(columns.begin(), columns.end(), 0);
    const int top = r * kBlockSize;
    for (int y = std::max(1, top); y <= std::min(top + kBlockSize - 1, image.height - 2); ++y)
      AddRowDifferences(image.rows[y - 1], image.rows[y], image.rows[y + 1], width, directionColumns);
    const int rowsInside = InteriorSpan(top, kBlockSize, image.height);
    for (int c = 0; c < blocks.columns; ++c) {
      const int left = c * kBlockSize;
      const int first = std::max(1, left), last = std::min(left + kBlockSize - 1, width - 2);
      std::int64_t* s = blocks.At(r, c);
      for (int k = 0; k < kDirections; ++k) {
        const std::int32_t* column = &columns[static_cast<std::size_t>(k) * width];
        std::int64_t sum = 0;
        for (int x = first; x <= last; ++x) sum += column[x];
        s[k] = sum;
      }
      blocks.counts[static_cast<std::size_t>(r) * blocks.columns + c] =
          rowsInside * InteriorSpan(left, kBlockSize, width);
    }
  }
  return true;
}

// Groups blocks into cells of `span` x `span` blocks (span 1: the blocks themselves).
BlockSums GroupBlocks(BlockSums& blocks, int span) {
  BlockSums cells;
  cells.columns = (blocks.columns + span - 1) / span;
  cells.rows = (blocks.rows + span - 1) / span;
  cells.sums.assign(static_cast<std::size_t>(cells.columns) * cells.rows * kDirections, 0);
  cells.counts.assign(static_cast<std::size_t>(cells.columns) * cells.rows, 0);
  for (int r = 0; r < blocks.rows; ++r)
    for (int c = 0; c < blocks.columns; ++c) {
      std::int64_t* to = cells.At(r / span, c / span);
      const std::int64_t* from = blocks.At(r, c);
      for (int k = 0; k < kDirections; ++k) to[k] += from[k];
      cells.counts[static_cast<std::size_t>(r / span) * cells.columns + c / span] +=
          blocks.counts[static_cast<std::size_t>(r) * blocks.columns + c];
    }
  return cells;
}

// Orientation of every element of `grid` from the sums over its 3 x 3 neighbourhood (clipped),
// normalised to 256 pixels.
void EstimateOverNeighbourhoods(BlockSums& grid, std::int64_t threshold, ImageView orientation, ImageView confidence) {
  for (int r = 0; r < grid.rows; ++r)
    for (int c = 0; c < grid.columns; ++c) {
      std::int64_t s[kDirections] = {0, 0, 0, 0};
      std::int64_t count = 0;
      for (int v = std::max(0, r - 1); v <= std::min(grid.rows - 1, r + 1); ++v)
        for (int u = std::max(0, c - 1); u <= std::min(grid.columns - 1, c + 1); ++u) {
          const std::int64_t* from = grid.At(v, u);
          for (int k = 0; k < kDirections; ++k) s[k] += from[k];
          count += grid.counts[static_cast<std::size_t>(v) * grid.columns + u];
        }
      const std::int64_t n = count / 256;
      std::int64_t h = 0, e = 0, g = 0, f = 0;
      if (n >= 1) {
        h = s[0] / n;
        g = s[2] / n;
        e = s[1] * 71 / (n * 100);
        f = s[3] * 71 / (n * 100);
      }
      const OrientationEstimate est = OrientationRule(h, e, g, f, threshold);
      orientation.rows[r][c] = est.orientation;
      confidence.rows[r][c] = est.confidence;
    }
}

}  // namespace

namespace {

// The rule in integer type T; T = int32 is exact whenever every sum stays below 2^21
// (the largest product, 8 sums times 15, or a sum times 255, then stays below 2^31).
template <typename T, bool kConfidence = true>
OrientationEstimate Rule(T h, T e, T g, T f, std::int64_t contrastThreshold) {
  const T peak = std::max(std::max(h, e), std::max(g, f));
  int base = 45;
  T best = g + e;
  T G = g, F = h, E = f, D = e;
  if (f + g < best) {
    base = 75;
    best = f + g;
    G = f, F = e, E = h, D = g;
  }
  if (f + h < best) {
    base = 105;
    best = f + h;
    G = h, F = g, E = e, D = f;
  }
  if (e + h < best) {
    base = 15;
    G = e, F = f, E = g, D = h;
  }
  const T q = E + G + D + F - 4 * peak;
  if (q == 0) return {kOrientationUndefined, 255};
  const T delta = (3 * E + G - 3 * F - D) * 15 / q;
  int orientation = base + static_cast<int>(delta);
  if (orientation == kOrientationUnits) orientation = 0;
  if constexpr (!kConfidence) return {static_cast<std::uint8_t>(orientation), 255};
  // Too little contrast: the confidence is 255 whatever the ratio below gives.
  if (contrastThreshold != kNoContrastThreshold && peak <= contrastThreshold)
    return {static_cast<std::uint8_t>(orientation), 255};

  if (G >= D) {
    G = D;
    F = E;
  }
  const T a = (15 - (delta < 0 ? -delta : delta)) * (F - G) / 30;
  T confidence = 255;
  if (F + a != 0) confidence = (G < a ? 0 : G - a) * 255 / (F + a);
  // The ratio stays within 0..255 for sums of real images; keep it a byte whatever the input.
  confidence = std::clamp<T>(confidence, 0, 255);
  return {static_cast<std::uint8_t>(orientation), static_cast<std::uint8_t>(confidence)};
}

constexpr std::int64_t kNarrowLimit = std::int64_t{1} << 21;

inline bool Narrow(std::int64_t v) {
  return v >= 0 && v < kNarrowLimit;
}

}  // namespace

OrientationEstimate OrientationRule(std::int64_t h, std::int64_t e, std::int64_t g, std::int64_t f,
                                    std::int64_t contrastThreshold) {
  if (Narrow(h) && Narrow(e) && Narrow(g) && Narrow(f))
    return Rule<std::int32_t>(static_cast<std::int32_t>(h), static_cast<std::int32_t>(e), static_cast<std::int32_t>(g),
                              static_cast<std::int32_t>(f), contrastThreshold);
  return Rule<std::int64_t>(h, e, g, f, contrastThreshold);
}

namespace {

// The rule on n pixels in 32 bits without branches, so that a row vectorises: the same result
// as Rule<int32_t> for sums below 2^21 (the diagonal sums Dd and Du scaled by 71 / 100 here).
// E + G + D + F is a permutation of h + e + g + f, so q does not depend on the chosen pair.
// threshold is the contrast floor or kNoContrastThreshold; confidence is written when
// kConfidence.
// Diagonal sums (never negative) times 71 / 100 in unsigned arithmetic, which vectorises into
// fewer instructions than the signed division by a constant.
inline std::int32_t ScaleDiagonal(std::int32_t sum) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(sum) * 71u / 100u);
}

// kScaled: the diagonal sums come already scaled (and Dd, Du are e and f themselves).
// The row rules run over whole blocks of this many pixels (whole vector iterations for every
// clone, and enough that the vectorised loop is taken at all); the few pixels left at the end
// of a row go through one more block of zero-padded copies. Left to the compiler's scalar
// remainder loop, a dozen pixels cost about as much as a few hundred in blocks.
constexpr int kRuleBlock = 16;

// n is a whole number of blocks. Each block's results go into 32-bit rows and are narrowed to
// bytes after: a loop that stores bytes directly vectorises over four registers' worth of
// pixels at once, and the rule's many live values then no longer fit in the registers.

template <bool kConfidence, bool kScaled = false>
[[gnu::always_inline]] inline void RuleRow(const std::int32_t* H, const std::int32_t* Dd, const std::int32_t* V,
                                           const std::int32_t* Du, int n, std::int32_t threshold,
                                           std::uint8_t* outOrientation, std::uint8_t* outConfidence) {
  alignas(64) std::int32_t orientations[kRuleBlock], confidences[kRuleBlock];
  for (int x0 = 0; x0 < n; x0 += kRuleBlock) {
    for (int i = 0; i < kRuleBlock; ++i) {
      const int x = x0 + i;
      const std::int32_t h = H[x], g = V[x];
      const std::int32_t e = kScaled ? Dd[x] : ScaleDiagonal(Dd[x]);
      const std::int32_t f = kScaled ? Du[x] : ScaleDiagonal(Du[x]);
      const std::int32_t peak = std::max(std::max(h, e), std::max(g, f));
      std::int32_t best = g + e, base = 45;
      std::int32_t G = g, F = h, E = f, D = e;
      const bool second = f + g < best;
      best = second ? f + g : best;
      base = second ? 75 : base;
      G = second ? f : G;
      F = second ? e : F;
      E = second ? h : E;
      D = second ? g : D;
      const bool third = f + h < best;
      best = third ? f + h : best;
      base = third ? 105 : base;
      G = third ? h : G;
      F = third ? g : F;
      E = third ? e : E;
      D = third ? f : D;
      const bool fourth = e + h < best;
      base = fourth ? 15 : base;
      G = fourth ? e : G;
      F = fourth ? f : F;
      E = fourth ? g : E;
      D = fourth ? h : D;
      const std::int32_t q = h + e + g + f - 4 * peak;
      const bool flat = q == 0;
      // Each sum lies within -q of the peak, so the numerator is at most 60 * -q and the
      // quotient within -60..60.
      const std::int32_t delta = DivideSmallQuotient((3 * E + G - 3 * F - D) * 15, flat ? 1 : q);
      std::int32_t orientation = base + delta;
      orientation = orientation == kOrientationUnits ? 0 : orientation;
      orientations[i] = flat ? kOrientationUndefined : orientation;
      if constexpr (kConfidence) {
        const bool swap = G >= D;
        G = swap ? D : G;
        F = swap ? E : F;
        // By the constant as an integer division (a multiply-high): the divider stays free for
        // the two divisions by varying divisors.
        const std::int32_t a = (15 - (delta < 0 ? -delta : delta)) * (F - G) / 30;
        const std::int32_t below = F + a;
        // The quotient is clamped to 0..255 below, so the numerator may stop at 256 divisors
        // (|below| < 2^23: F < 2^21 and |a| < 2^22), which keeps the quotient small.
        const std::int32_t divisor = below == 0 ? 1 : below;
        const std::int32_t ceiling = 256 * (divisor < 0 ? -divisor : divisor);
        std::int32_t confidence = DivideSmallQuotient(std::min((G < a ? 0 : G - a) * 255, ceiling), divisor);
        confidence = std::clamp<std::int32_t>(confidence, 0, 255);
        const bool weak = flat || below == 0 || (threshold != kNoContrastThreshold && peak <= threshold);
        confidences[i] = weak ? 255 : confidence;
      }
    }
    for (int i = 0; i < kRuleBlock; ++i) outOrientation[x0 + i] = static_cast<std::uint8_t>(orientations[i]);
    if constexpr (kConfidence)
      for (int i = 0; i < kRuleBlock; ++i) outConfidence[x0 + i] = static_cast<std::uint8_t>(confidences[i]);
  }
}

FP_EXTRACT_WIDE_VECTORS
void RuleRowOrientation(const std::int32_t* H, const std::int32_t* Dd, const std::int32_t* V, const std::int32_t* Du,
                        int n, std::int32_t, std::uint8_t* outOrientation, std::uint8_t*) {
  RuleRow<false>(H, Dd, V, Du, n, kNoContrastThreshold, outOrientation, nullptr);
}

FP_EXTRACT_WIDE_VECTORS
void RuleRowConfidence(const std::int32_t* H, const std::int32_t* Dd, const std::int32_t* V, const std::int32_t* Du,
                       int n, std::int32_t threshold, std::uint8_t* outOrientation, std::uint8_t* outConfidence) {
  RuleRow<true>(H, Dd, V, Du, n, threshold, outOrientation, outConfidence);
}

FP_EXTRACT_WIDE_VECTORS
void ScaledRuleRowConfidence(const std::int32_t* h, const std::int32_t* e, const std::int32_t* g, const std::int32_t* f,
                             int n, std::int32_t threshold, std::uint8_t* outOrientation, std::uint8_t* outConfidence) {
  RuleRow<true, true>(h, e, g, f, n, threshold, outOrientation, outConfidence);
}

using RowRule = void (*)(const std::int32_t*, const std::int32_t*, const std::int32_t*, const std::int32_t*, int,
                         std::int32_t, std::uint8_t*, std::uint8_t*);

void RuleInBlocks(RowRule rule, const std::int32_t* H, const std::int32_t* Dd, const std::int32_t* V,
                  const std::int32_t* Du, int n, std::int32_t threshold, std::uint8_t* outOrientation,
                  std::uint8_t* outConfidence) {
  const int whole = n - n % kRuleBlock;
  if (whole > 0) rule(H, Dd, V, Du, whole, threshold, outOrientation, outConfidence);
  const int rest = n - whole;
  if (rest == 0) return;
  if (whole > 0) {
    // The last block of the row again, ending at its end: the pixels it shares with the blocks
    // before get the same results again.
    const int last = n - kRuleBlock;
    rule(H + last, Dd + last, V + last, Du + last, kRuleBlock, threshold, outOrientation + last,
         outConfidence ? outConfidence + last : nullptr);
    return;
  }
  // Zero sums make a flat pixel: every division in the rule stays defined.
  alignas(64) std::int32_t planes[kDirections][kRuleBlock] = {};
  const std::int32_t* from[kDirections] = {H, Dd, V, Du};
  for (int k = 0; k < kDirections; ++k) std::copy_n(from[k] + whole, rest, planes[k]);
  // Outputs closer together than a vector's width would send the block down the scalar loop.
  alignas(64) std::uint8_t orientation[64], confidence[64];
  rule(planes[0], planes[1], planes[2], planes[3], kRuleBlock, threshold, orientation, confidence);
  std::copy_n(orientation, rest, outOrientation + whole);
  if (outConfidence) std::copy_n(confidence, rest, outConfidence + whole);
}

}  // namespace

void EstimateRowOrientation(const DirectionalWindowSums& sums, int width, std::uint8_t* orientation,
                            std::uint8_t* confidence) {
  const std::int32_t* H = sums.H();
  const std::int32_t* Dd = sums.Dd();
  const std::int32_t* V = sums.V();
  const std::int32_t* Du = sums.Du();
  // A sum never exceeds the window's pixel count times 510; below 2^21 the rule runs in 32 bits.
  const std::int64_t side = 2 * static_cast<std::int64_t>(sums.radius()) + 1;
  if (side * side * 510 >= kNarrowLimit) {
    for (int x = 0; x < width; ++x) {
      const OrientationEstimate est =
          OrientationRule(H[x], static_cast<std::int64_t>(Dd[x]) * 71 / 100, V[x],
                          static_cast<std::int64_t>(Du[x]) * 71 / 100, kNoContrastThreshold);
      orientation[x] = est.orientation;
      if (confidence) confidence[x] = est.confidence;
    }
    return;
  }
  RuleInBlocks(confidence == nullptr ? RuleRowOrientation : RuleRowConfidence, H, Dd, V, Du, width,
               kNoContrastThreshold, orientation, confidence);
}

namespace {

// RowDifferences into `planes` with the column sums changed by the new differences less the
// old ones (another row's planes) in the same loop.
FP_EXTRACT_WIDE_VECTORS
void SlideDifferences(const std::uint8_t* up, const std::uint8_t* centre, const std::uint8_t* down, int width,
                      std::uint16_t* const planes[kDirections], const std::uint16_t* const old[kDirections],
                      std::int32_t* const columns[kDirections]) {
  EachDirection(up, centre, down, [&](int k, auto difference) {
    std::uint16_t* d = planes[k];
    const std::uint16_t* o = old[k];
    std::int32_t* c = columns[k];
    // The change of a column, -510..510, is taken in 16 bits before it widens.
    for (int x = 1; x < width - 1; ++x) {
      const int value = difference(x);
      c[x] += static_cast<std::int16_t>(value - o[x]);
      d[x] = static_cast<std::uint16_t>(value);
    }
  });
}

// The four differences of RowDifferences two to an entry: H | Dd << 16 and V | Du << 16.
FP_EXTRACT_WIDE_VECTORS
void PairedDifferences(const std::uint8_t* up, const std::uint8_t* centre, const std::uint8_t* down, int width,
                       std::int32_t* __restrict hd, std::int32_t* __restrict vu) {
  const int last = width - 1;
  for (int x = 1; x < last; ++x)
    hd[x] = (std::abs(centre[x] - centre[x - 1]) + std::abs(centre[x] - centre[x + 1])) |
            (std::abs(centre[x] - up[x - 1]) + std::abs(centre[x] - down[x + 1])) << 16;
  for (int x = 1; x < last; ++x)
    vu[x] = (std::abs(centre[x] - up[x]) + std::abs(centre[x] - down[x])) |
            (std::abs(centre[x] - down[x - 1]) + std::abs(centre[x] - up[x + 1])) << 16;
}

// The window sums of the two directions of a pair take the entering row's sums less the
// leaving row's.
FP_EXTRACT_WIDE_VECTORS
void SlidePair(const std::int32_t* __restrict entering, const std::int32_t* __restrict leaving, int width,
               std::int32_t* __restrict low, std::int32_t* __restrict high) {
  // The change of the low halves lies within 16 signed bits, so the pairs' difference carries
  // it in its low 16 bits and the change of the high halves above them.
  for (int x = 0; x < width; ++x) {
    const std::int32_t change = entering[x] - leaving[x];
    const std::int32_t lowChange = static_cast<std::int16_t>(change);
    low[x] += lowChange;
    high[x] += (change - lowChange) >> 16;
  }
}

}  // namespace

// ---- DirectionalWindowSums ----------------------------------------------------------------

bool DirectionalWindowSums::Start(ImageView source, int radius) {
  source_ = source;
  radius_ = std::max(1, radius);
  row_ = -1;
  windowRows_ = 0;
  const auto width = static_cast<std::size_t>(std::max(0, source.width));
  const auto ringRows = static_cast<std::size_t>(2 * radius_ + 2);
  // A pair's entry holds row sums below 2^15 in either half, so that every running sum of the
  // pairs stays below 2^31.
  paired_ = (2 * radius_ + 1) * 510 < (1 << 15);
  try {
    if (paired_) {
      pairedSums_.assign(width * 2 * ringRows, 0);
      zeros_.assign(width, 0);
    } else {
      differences_.assign(width * kDirections * ringRows, 0);
    }
    for (int k = 0; k < kDirections; ++k) window_[k].assign(width, 0);
  } catch (...) {
    return false;
  }
  for (PaddedRow& columns : columns_)
    if (!columns.Allocate(static_cast<int>(width), radius_)) return false;
  return true;
}

std::uint16_t* DirectionalWindowSums::Differences(int v, int direction) {
  const auto width = static_cast<std::size_t>(source_.width);
  return &differences_[(static_cast<std::size_t>(v % (2 * radius_ + 2)) * kDirections + direction) * width];
}

std::int32_t* DirectionalWindowSums::PairedRow(int v, int pair) {
  const auto width = static_cast<std::size_t>(source_.width);
  return &pairedSums_[(static_cast<std::size_t>(v % (2 * radius_ + 2)) * 2 + pair) * width];
}

// The entering row's paired row sums into the ring; entries 0 and width-1 of the differences
// stay zero.
void DirectionalWindowSums::EnterPairedRow(int v) {
  PairedDifferences(source_.rows[v - 1], source_.rows[v], source_.rows[v + 1], source_.width, columns_[0].data(),
                    columns_[1].data());
  for (int pair = 0; pair < 2; ++pair) columns_[pair].WindowSums(PairedRow(v, pair));
}

void DirectionalWindowSums::SlidePairedRows(const std::int32_t* const entering[2],
                                            const std::int32_t* const leaving[2]) {
  for (int pair = 0; pair < 2; ++pair)
    SlidePair(entering[pair], leaving[pair], source_.width, window_[2 * pair].data(), window_[2 * pair + 1].data());
}

void DirectionalWindowSums::EnterRow(int v) {
  if (v < 1 || v > source_.height - 2) return;
  if (paired_) {
    EnterPairedRow(v);
    const std::int32_t* entering[2] = {PairedRow(v, 0), PairedRow(v, 1)};
    const std::int32_t* none[2] = {zeros_.data(), zeros_.data()};
    SlidePairedRows(entering, none);
    ++windowRows_;
    return;
  }
  std::uint16_t* planes[kDirections];
  for (int k = 0; k < kDirections; ++k) planes[k] = Differences(v, k);
  RowDifferences(source_.rows[v - 1], source_.rows[v], source_.rows[v + 1], source_.width, planes);
  for (int k = 0; k < kDirections; ++k) AddColumns(planes[k], source_.width, 1, columns_[k].data());
  ++windowRows_;
}

void DirectionalWindowSums::ExchangeRows(int entering, int leaving) {
  const bool enters = entering >= 1 && entering <= source_.height - 2;
  const bool leaves = leaving >= 1 && leaving <= source_.height - 2;
  if (!enters || !leaves) {
    EnterRow(entering);
    LeaveRow(leaving);
    return;
  }
  if (paired_) {
    EnterPairedRow(entering);
    const std::int32_t* in[2] = {PairedRow(entering, 0), PairedRow(entering, 1)};
    const std::int32_t* out[2] = {PairedRow(leaving, 0), PairedRow(leaving, 1)};
    SlidePairedRows(in, out);
    return;
  }
  // Both rows in one sweep per direction: the entering row's differences go into the ring
  // and the column sums take the change at once.
  std::uint16_t* planes[kDirections];
  const std::uint16_t* old[kDirections];
  std::int32_t* columns[kDirections];
  for (int k = 0; k < kDirections; ++k) {
    planes[k] = Differences(entering, k);
    old[k] = Differences(leaving, k);
    columns[k] = columns_[k].data();
  }
  SlideDifferences(source_.rows[entering - 1], source_.rows[entering], source_.rows[entering + 1], source_.width,
                   planes, old, columns);
}

void DirectionalWindowSums::LeaveRow(int v) {
  if (v < 1 || v > source_.height - 2) return;
  if (paired_) {
    const std::int32_t* none[2] = {zeros_.data(), zeros_.data()};
    const std::int32_t* leaving[2] = {PairedRow(v, 0), PairedRow(v, 1)};
    SlidePairedRows(none, leaving);
    --windowRows_;
    return;
  }
  for (int k = 0; k < kDirections; ++k) AddColumns(Differences(v, k), source_.width, -1, columns_[k].data());
  --windowRows_;
}

int DirectionalWindowSums::Next() {
  const int y = ++row_;
  if (y == 0)
    for (int v = 0; v < radius_; ++v) EnterRow(v);
  ExchangeRows(y + radius_, y - radius_ - 1);
  if (!paired_)
    for (int k = 0; k < kDirections; ++k) columns_[k].WindowSums(window_[k].data());
  return y;
}

int DirectionalWindowSums::Count(int x) const {
  const int first = std::max(1, x - radius_);
  const int last = std::min(source_.width - 2, x + radius_);
  return last < first ? 0 : windowRows_ * (last - first + 1);
}

// ---- Block estimate -------------------------------------------------------------------------

bool SteeringKeepsFine(int fine, int coarse) {
  int lower = coarse - 15;
  if (lower < 0) lower += kOrientationUnits;
  int upper = coarse + 15;
  if (upper > kOrientationUnits) upper -= kOrientationUnits;
  if (lower < upper) return lower <= fine && fine <= upper;
  return fine < upper || fine > lower;
}

bool CoarseOrientationEstimate(ImageView image, int contrastFloor, ImageView cellOrientation,
                               ImageView cellConfidence) {
  const int blockColumns = (image.width + kBlockSize - 1) / kBlockSize;
  const int blockRows = (image.height + kBlockSize - 1) / kBlockSize;
  for (ImageView map : {cellOrientation, cellConfidence})
    if (map.width < (blockColumns + 1) / 2 || map.height < (blockRows + 1) / 2) return false;
  BlockSums blocks;
  if (!AccumulateBlocks(image, blocks)) return false;
  try {
    BlockSums cells = GroupBlocks(blocks, 2);
    EstimateOverNeighbourhoods(cells, 2LL * contrastFloor * 32 * 32, cellOrientation, cellConfidence);
  } catch (...) {
    return false;
  }
  return true;
}

bool BlockOrientationEstimate(ImageView image, int contrastFloor, ImageView blockOrientation, ImageView blockSteering,
                              ImageView blockConfidence) {
  const int columns = (image.width + kBlockSize - 1) / kBlockSize, rows = (image.height + kBlockSize - 1) / kBlockSize;
  for (ImageView map : {blockOrientation, blockSteering, blockConfidence})
    if (map.width < columns || map.height < rows) return false;
  BlockSums blocks;
  if (!AccumulateBlocks(image, blocks)) return false;
  Image coarse, coarseConfidence;
  const int cellColumns = (blocks.columns + 1) / 2;
  const int cellRows = (blocks.rows + 1) / 2;
  if (!coarse.Allocate(cellColumns, cellRows) || !coarseConfidence.Allocate(cellColumns, cellRows)) return false;
  try {
    BlockSums cells = GroupBlocks(blocks, 2);
    EstimateOverNeighbourhoods(cells, 2LL * contrastFloor * 32 * 32, coarse, coarseConfidence);
  } catch (...) {
    return false;
  }
  EstimateOverNeighbourhoods(blocks, 2LL * contrastFloor * 16 * 16, blockOrientation, blockConfidence);

  for (int r = 0; r < blocks.rows; ++r)
    for (int c = 0; c < blocks.columns; ++c) {
      const int fine = blockOrientation.rows[r][c];
      const int coarseValue = coarse.at(c / 2, r / 2);
      int steering = fine;
      if (fine != kOrientationUndefined && coarseValue != kOrientationUndefined &&
          !SteeringKeepsFine(fine, coarseValue))
        steering = coarseValue;
      blockSteering.rows[r][c] = static_cast<std::uint8_t>(steering);
    }
  return true;
}

void BackgroundBlocks(ImageView blockOrientation, ImageView blockConfidence, int bound) {
  const int columns = blockOrientation.width;
  const int rows = blockOrientation.height;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) {
      int confident = 0;
      for (int v = std::max(0, r - 1); v <= std::min(rows - 1, r + 1); ++v)
        for (int u = std::max(0, c - 1); u <= std::min(columns - 1, c + 1); ++u)
          if (blockConfidence.rows[v][u] < bound) ++confident;
      if (confident <= 4) blockOrientation.rows[r][c] = kBackground;
    }
}

// ---- Pixel estimate -------------------------------------------------------------------------

namespace {

// The sums of the pixels 0..n-1 rescaled from count[x] interior pixels to `full` (0 where
// there are none), diagonal sums scaled by 71 / 100 first; every product stays below 2^31.
FP_EXTRACT_WIDE_VECTORS
void RescaleRow(const std::int32_t* __restrict H, const std::int32_t* __restrict Dd, const std::int32_t* __restrict V,
                const std::int32_t* __restrict Du, const std::int32_t* __restrict count, int n, std::int32_t full,
                std::int32_t* __restrict h, std::int32_t* __restrict e, std::int32_t* __restrict g,
                std::int32_t* __restrict f) {
  for (int x = 0; x < n; ++x) {
    const std::int32_t k = count[x];
    const std::int32_t divisor = k == 0 ? 1 : k;
    const std::int32_t keep = k == 0 ? 0 : 1;
    h[x] = keep * DivideExact(full * H[x], divisor);
    e[x] = keep * DivideExact(full * ScaleDiagonal(Dd[x]), divisor);
    g[x] = keep * DivideExact(full * V[x], divisor);
    f[x] = keep * DivideExact(full * ScaleDiagonal(Du[x]), divisor);
  }
}

// Scratch rows for the clipped pixels of the pixel estimate.
struct RescaledRows {
  std::vector<std::int32_t> count, h, e, g, f;
  int countRows = -1;  // the window rows that count was worked out for
  bool Allocate(int width) {
    try {
      for (auto* row : {&count, &h, &e, &g, &f}) row->assign(static_cast<std::size_t>(width), 0);
    } catch (...) {
      return false;
    }
    return true;
  }
  // The rule on the pixels x0..x1-1, whose windows may be clipped.
  void Estimate(const DirectionalWindowSums& sums, int x0, int x1, std::int32_t full, std::int32_t threshold,
                std::uint8_t* outOrientation, std::uint8_t* outConfidence) {
    if (x1 <= x0) return;
    if (sums.WindowRows() != countRows) {
      countRows = sums.WindowRows();
      for (std::size_t x = 0; x < count.size(); ++x) count[x] = sums.Count(static_cast<int>(x));
    }
    RescaleRow(sums.H() + x0, sums.Dd() + x0, sums.V() + x0, sums.Du() + x0, count.data() + x0, x1 - x0, full,
               h.data() + x0, e.data() + x0, g.data() + x0, f.data() + x0);
    RuleInBlocks(ScaledRuleRowConfidence, h.data() + x0, e.data() + x0, g.data() + x0, f.data() + x0, x1 - x0,
                 threshold, outOrientation + x0, outConfidence + x0);
  }
};

// One row of the pixel estimate in integer type T (int32 when the window is small enough for
// every product to fit, see PixelOrientationEstimate).
template <typename T>
void EstimatePixelRow(const DirectionalWindowSums& sums, int width, T full, std::int64_t threshold,
                      RescaledRows& rescaled, std::uint8_t* outOrientation, std::uint8_t* outConfidence) {
  const std::int32_t* H = sums.H();
  const std::int32_t* Dd = sums.Dd();
  const std::int32_t* V = sums.V();
  const std::int32_t* Du = sums.Du();
  if constexpr (sizeof(T) == sizeof(std::int32_t)) {
    // Branch-free row rules: the stretch whose windows are not clipped needs no rescaling, the
    // pixels on either side (the whole row near the top and bottom) take rescaled sums.
    if (threshold >= kNoContrastThreshold && threshold <= INT32_MAX) {
      const auto floor = static_cast<std::int32_t>(threshold);
      const int r = sums.radius();
      int x0 = width, x1 = width;
      if (r + 1 < width - 1 - r && sums.Count(r + 1) == full) {
        x0 = r + 1;
        x1 = width - 1 - r;
        RuleInBlocks(RuleRowConfidence, H + x0, Dd + x0, V + x0, Du + x0, x1 - x0, floor, outOrientation + x0,
                     outConfidence + x0);
      }
      // A few dozen pixels vectorise where a dozen would not; pixels of the middle stretch
      // taken along come out the same (rescaling a full window's sums keeps them).
      constexpr int kSide = 32;
      if (x0 < x1) x0 = std::min(x1, std::max(x0, kSide)), x1 = std::max(x0, std::min(x1, width - kSide));
      rescaled.Estimate(sums, 0, x0, full, floor, outOrientation, outConfidence);
      rescaled.Estimate(sums, x1, width, full, floor, outOrientation, outConfidence);
      return;
    }
  }
  for (int x = 0; x < width; ++x) {
    T h = H[x], g = V[x];
    T e = static_cast<T>(Dd[x]) * 71 / 100;
    T f = static_cast<T>(Du[x]) * 71 / 100;
    const T k = sums.Count(x);
    if (k != full) {
      if (k == 0) {
        h = e = g = f = 0;
      } else {
        h = full * h / k;
        e = full * e / k;
        g = full * g / k;
        f = full * f / k;
      }
    }
    const OrientationEstimate est = Rule<T>(h, e, g, f, threshold);
    outOrientation[x] = est.orientation;
    outConfidence[x] = est.confidence;
  }
}

}  // namespace

bool PixelOrientationEstimate(ImageView image, ImageView orientation, int radius, int contrastFloor) {
  if (orientation.width != image.width || orientation.height != image.height) return false;
  FillImage(orientation, 0);
  DirectionalWindowSums sums;
  RescaledRows rescaled;
  if (!sums.Start(image, radius) || !rescaled.Allocate(image.width)) return false;
  const std::int64_t full = static_cast<std::int64_t>(2 * sums.radius() + 1) * (2 * sums.radius() + 1);
  const std::int64_t threshold = full * contrastFloor * 2;
  // Sums reach full * 510; rescaling multiplies them by full once more.
  const bool narrow = full * full * 510 < (std::int64_t{1} << 31) && full * 510 < kNarrowLimit;
  for (int y = 0; y < image.height; ++y) {
    sums.Next();
    // The source row is no longer read (the sums keep what they need), so it takes the confidence.
    if (narrow)
      EstimatePixelRow<std::int32_t>(sums, image.width, static_cast<std::int32_t>(full), threshold, rescaled,
                                     orientation.rows[y], image.rows[y]);
    else
      EstimatePixelRow<std::int64_t>(sums, image.width, full, threshold, rescaled, orientation.rows[y], image.rows[y]);
  }
  return true;
}

}  // namespace engine

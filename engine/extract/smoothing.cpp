#include "engine/extract/smoothing.h"

#include "engine/extract/vector_dispatch.h"
#include "engine/extract/window_sums.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(FP_EXTRACT_AVX2_KERNELS)
#include <immintrin.h>
#endif
#include <vector>

namespace engine {
namespace {

constexpr int kReach = kSmoothingKernelReach;
constexpr int kWindowRows = 2 * kReach + 1;
constexpr int kRingPadding = 32;
// Larger radii are refused; window sums then stay far inside 32 bits.
constexpr int kLargestRadius = 100;

// Number of the indices i - r .. i + r that lie in 0..n-1.
inline int ClippedSpan(int i, int radius, int n) {
  return std::min(n - 1, i + radius) - std::max(0, i - radius) + 1;
}

// quotient[x] = window[x] / divisor for x < n; window sums of 8-bit values, so at most
// divisor * 255.
FP_EXTRACT_WIDE_VECTORS
void DivideRow(const std::int32_t* window, std::int32_t divisor, int n, std::int32_t* quotient) {
  if (HighMultiplier::Usable(divisor, std::int64_t{255} * divisor)) {
    const HighMultiplier high(static_cast<std::uint32_t>(divisor));
    for (int x = 0; x < n; ++x) quotient[x] = high.Divide(window[x]);
    return;
  }
  for (int x = 0; x < n; ++x) quotient[x] = DivideExact(window[x], divisor);
}

// quotient[x] = window[x] / divisor[x] for x < n (divisors at least 1).
FP_EXTRACT_WIDE_VECTORS
void DivideEach(const std::int32_t* window, const std::int32_t* divisor, int n, std::int32_t* quotient) {
  for (int x = 0; x < n; ++x) quotient[x] = DivideExact(window[x], divisor[x]);
}

// The contrast stretch of one row: m the local mean, o the mean deviation.
FP_EXTRACT_WIDE_VECTORS
void StretchRow(const std::uint8_t* source, const std::int32_t* deviation, int width, std::uint8_t* meanAndOut) {
  for (int x = 0; x < width; ++x) {
    const std::int32_t m = meanAndOut[x];
    const std::int32_t o = deviation[x];
    const std::int32_t lo = std::max(0, m - o);
    const std::int32_t hi = std::min(255, m + o);
    const std::int32_t value = source[x];
    const std::int32_t inside = DivideExact((value - lo) * 255, hi == lo ? 1 : hi - lo);
    const std::int32_t out = lo == hi ? value : value <= lo ? 0 : value >= hi ? 255 : inside;
    meanAndOut[x] = static_cast<std::uint8_t>(out);
  }
}

// The deviations |mean - source| of a row into `deviation`, added to the column sums.
FP_EXTRACT_WIDE_VECTORS
void EnterDeviations(const std::uint8_t* mean, const std::uint8_t* source, int width, std::uint8_t* deviation,
                     std::int32_t* columns) {
  for (int x = 0; x < width; ++x) {
    deviation[x] = static_cast<std::uint8_t>(std::abs(mean[x] - source[x]));
    columns[x] += deviation[x];
  }
}

// Running box mean over whole rows: `columns` holds the column sums of the rows inside the
// window (the caller adds and drops rows); RowMeans turns them into the means of row y.
class ColumnWindowMean {
 public:
  bool Allocate(int width, int radius) {
    try {
      window_.assign(width, 0);
      quotient_.assign(width, 0);
      counts_.assign(width, 0);
    } catch (...) {
      return false;
    }
    countRows_ = 0;
    return columns_.Allocate(width, radius);
  }
  std::int32_t* columns() { return columns_.data(); }
  // The window sums of row y divided by their window pixel counts (rows x clipped columns).
  const std::int32_t* RowMeans(int width, int height, int radius, int y) {
    columns_.WindowSums(window_.data());
    const int rows = ClippedSpan(y, radius, height);
    const int left = std::min(radius, width);
    const int right = std::max(left, width - radius);
    // The clipped windows at either end have counts of their own, which change only with the
    // number of rows in the window (near the top and bottom).
    if (rows != countRows_) {
      countRows_ = rows;
      for (int x = 0; x < left; ++x) counts_[x] = rows * ClippedSpan(x, radius, width);
      for (int x = right; x < width; ++x) counts_[x] = rows * ClippedSpan(x, radius, width);
    }
    DivideEach(window_.data(), counts_.data(), left, quotient_.data());
    // Columns x - r .. x + r all exist in the middle stretch.
    DivideRow(window_.data() + left, rows * std::min(2 * radius + 1, width), right - left, quotient_.data() + left);
    DivideEach(window_.data() + right, counts_.data() + right, width - right, quotient_.data() + right);
    return quotient_.data();
  }

 private:
  PaddedRow columns_;
  std::vector<std::int32_t> window_, quotient_, counts_;
  int countRows_ = 0;  // the rows in the window that counts_ was worked out for
};

// Column sums of three rows (a missing row above or below the image is a row of zeros).
FP_EXTRACT_WIDE_VECTORS
void ColumnSumsOfThree(const std::uint8_t* up, const std::uint8_t* mid, const std::uint8_t* down, int width,
                       std::uint16_t* columns) {
  for (int x = 0; x < width; ++x) columns[x] = static_cast<std::uint16_t>(up[x] + mid[x] + down[x]);
}

// out[x] = (columns[x - 1] + columns[x] + columns[x + 1]) / d for 1 <= x < width - 1, with
// multiplier = ceil(2^16 / d), d = 3, 6 or 9: a sum s is at most 255 d, and s * multiplier / 2^16
// exceeds s / d by at most s / 2^16 < 1 / d, so its floor is the truncated quotient. Sum and
// multiplier both fit 16 bits, so the product's upper half is one 16-bit multiply-high.
FP_EXTRACT_WIDE_VECTORS
void InteriorMeansOfThree(const std::uint16_t* columns, int width, std::uint16_t multiplier, std::uint8_t* out) {
  for (int x = 1; x < width - 1; ++x) {
    const auto sum = static_cast<std::uint16_t>(columns[x - 1] + columns[x] + columns[x + 1]);
    out[x] = static_cast<std::uint8_t>((static_cast<std::uint32_t>(sum) * multiplier) >> 16);
  }
}

// BoxMean of radius 1, which the pipeline runs most: column sums of three rows in 16 bits and a
// multiply-high per interior pixel, instead of the running window sums of any radius.
bool BoxMeanOfThree(ImageView image) {
  const int width = image.width;
  const int height = image.height;
  std::vector<std::uint16_t> columns;
  std::vector<std::uint8_t> zero, above;  // a row of zeros; the unfiltered row above
  try {
    columns.assign(static_cast<std::size_t>(width), 0);
    zero.assign(static_cast<std::size_t>(width), 0);
    above.assign(static_cast<std::size_t>(width), 0);
  } catch (...) {
    return false;
  }
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = image.rows[y];
    ColumnSumsOfThree(y > 0 ? above.data() : zero.data(), row, y + 1 < height ? image.rows[y + 1] : zero.data(), width,
                      columns.data());
    std::memcpy(above.data(), row, static_cast<std::size_t>(width));
    const int rows = ClippedSpan(y, 1, height);
    const int divisor = 3 * rows;
    InteriorMeansOfThree(columns.data(), width, static_cast<std::uint16_t>((65536 + divisor - 1) / divisor), row);
    const std::int32_t first = columns[0] + (width > 1 ? columns[1] : 0);
    row[0] = static_cast<std::uint8_t>(first / (rows * ClippedSpan(0, 1, width)));
    if (width > 1) row[width - 1] = static_cast<std::uint8_t>((columns[width - 2] + columns[width - 1]) / (2 * rows));
  }
  return true;
}

}  // namespace

bool BoxMean(ImageView image, int radius) {
  const int width = image.width;
  const int height = image.height;
  if (radius < 0 || radius > kLargestRadius) return false;
  if (image.empty()) return true;
  if (radius == 1) return BoxMeanOfThree(image);
  ColumnWindowMean means;
  RowRing<> ring;  // rows already overwritten that are still in the window
  if (!means.Allocate(width, radius)) return false;
  if (!ring.Allocate(width, radius + 1)) return false;
  std::int32_t* columns = means.columns();

  for (int v = 0; v < std::min(radius, height); ++v) SlideColumns(columns, image.rows[v], nullptr, width);

  for (int y = 0; y < height; ++y) {
    // Bring the window to rows y - r .. y + r: add the row entering below (not yet written)
    // and drop the row leaving above (written, so taken from its copy).
    SlideColumns(columns, y + radius < height ? image.rows[y + radius] : nullptr,
                 y - radius - 1 >= 0 ? ring.Row(y - radius - 1) : nullptr, width);
    ring.Store(y, image.rows[y]);
    NarrowRow(means.RowMeans(width, height, radius, y), width, image.rows[y]);
  }
  return true;
}

bool LocalNormalisation(ImageView source, ImageView mean, int radius) {
  const int width = source.width;
  const int height = source.height;
  if (radius < 0 || radius > kLargestRadius || mean.width != width || mean.height != height) return false;
  if (source.empty()) return true;
  ColumnWindowMean means;
  RowRing<> deviations;  // |mean - source| of the rows inside the window
  if (!means.Allocate(width, radius)) return false;
  if (!deviations.Allocate(width, 2 * radius + 2)) return false;
  std::int32_t* columns = means.columns();

  // Deviations of a row are taken while its mean is still unwritten (row index >= current row).
  auto enter = [&](int v) { EnterDeviations(mean.rows[v], source.rows[v], width, deviations.Slot(v), columns); };
  for (int v = 0; v < std::min(radius, height); ++v) enter(v);

  for (int y = 0; y < height; ++y) {
    if (y + radius < height) enter(y + radius);
    if (y - radius - 1 >= 0) SlideColumns(columns, nullptr, deviations.Row(y - radius - 1), width);
    StretchRow(source.rows[y], means.RowMeans(width, height, radius, y), width, mean.rows[y]);
  }
  return true;
}

namespace {

// The interior case: the whole kernel lies inside the image.
inline std::uint8_t SmoothInterior(const std::uint8_t* const window[kWindowRows], int x, int theta) {
  if (theta == kOrientationUndefined) {
    int sum = 0;
    for (int k = kReach - 1; k <= kReach + 1; ++k) sum += window[k][x - 1] + window[k][x] + window[k][x + 1];
    return static_cast<std::uint8_t>(sum / 9);
  }
  const SmoothingKernelRow& kernel = SmoothingKernel[theta];
  std::int32_t sum = kernel.centre * window[kReach][x];
  for (int t = 0; t < kernel.count; ++t) {
    const SmoothingKernelTap& tap = kernel.taps[t];
    sum += tap.weight * (window[kReach - tap.dy][x - tap.dx] + window[kReach + tap.dy][x + tap.dx]);
  }
  return static_cast<std::uint8_t>(sum / kSmoothingKernelTotal);
}

}  // namespace

std::uint8_t SmoothPixel(const std::uint8_t* const window[kWindowRows], int width, int height, int x, int y,
                         int theta) {
  if (theta < 0 || theta >= kOrientationUnits) theta = kOrientationUndefined;  // never index past the kernel
  const std::uint8_t* centreRow = window[kReach];
  if (x >= kReach && x < width - kReach && y >= kReach && y < height - kReach) return SmoothInterior(window, x, theta);
  auto inside = [&](int px, int py) { return px >= 0 && px < width && py >= 0 && py < height; };
  if (theta == kOrientationUndefined) {
    int sum = 0, count = 0;
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx)
        if (inside(x + dx, y + dy)) {
          sum += window[kReach + dy][x + dx];
          ++count;
        }
    return static_cast<std::uint8_t>(sum / count);
  }
  const SmoothingKernelRow& kernel = SmoothingKernel[theta];
  std::int32_t sum = kernel.centre * centreRow[x];
  std::int32_t divisor = kernel.centre;
  for (int t = 0; t < kernel.count; ++t) {
    const SmoothingKernelTap& tap = kernel.taps[t];
    if (inside(x - tap.dx, y - tap.dy)) {
      sum += tap.weight * window[kReach - tap.dy][x - tap.dx];
      divisor += tap.weight;
    }
    if (inside(x + tap.dx, y + tap.dy)) {
      sum += tap.weight * window[kReach + tap.dy][x + tap.dx];
      divisor += tap.weight;
    }
  }
  return static_cast<std::uint8_t>(sum / divisor);
}

void SmoothInteriorRun(const std::uint8_t* const window[kWindowRows], int x0, int x1, int theta, std::uint8_t* out) {
  if (theta < 0 || theta >= kOrientationUnits) theta = kOrientationUndefined;
  constexpr int kChunk = 64;
  std::int32_t sum[kChunk];
  for (int start = x0; start < x1; start += kChunk) {
    const int n = std::min(kChunk, x1 - start);
    if (theta == kOrientationUndefined) {
      for (int i = 0; i < n; ++i) sum[i] = 0;
      for (int k = kReach - 1; k <= kReach + 1; ++k) {
        const std::uint8_t* row = window[k] + start;
        for (int i = 0; i < n; ++i) sum[i] += row[i - 1] + row[i] + row[i + 1];
      }
      for (int i = 0; i < n; ++i) out[start + i] = static_cast<std::uint8_t>(sum[i] / 9);
      continue;
    }
    const SmoothingKernelRow& kernel = SmoothingKernel[theta];
    const std::uint8_t* centre = window[kReach] + start;
    const std::int32_t centreWeight = kernel.centre;
    for (int i = 0; i < n; ++i) sum[i] = centreWeight * centre[i];
    for (int t = 0; t < kernel.count; ++t) {
      const SmoothingKernelTap& tap = kernel.taps[t];
      const std::uint8_t* before = window[kReach - tap.dy] + start - tap.dx;
      const std::uint8_t* after = window[kReach + tap.dy] + start + tap.dx;
      const std::int32_t weight = tap.weight;
      for (int i = 0; i < n; ++i) sum[i] += weight * (before[i] + after[i]);
    }
    for (int i = 0; i < n; ++i) out[start + i] = static_cast<std::uint8_t>(sum[i] / kSmoothingKernelTotal);
  }
}

bool SmoothingWindow::Start(ImageView image) {
  image_ = image;
  // A window started again on rows of the same width keeps its kernels (the repeated passes).
  const int stride = std::max(0, image.width) + 2 * kReach;
  const bool kernelsReady = stride == stride_ && kernels_.size() == static_cast<std::size_t>(kOrientationUnits);
  stride_ = stride;
  stored_ = 0;
  cleared_ = image.height;
  y_ = 0;
  interiorRow_ = false;
  wide_ = WideVectorsAvailable();
  widest_ = WidestByteVectorsAvailable();
  pairs_ = &KernelPairs::Get();
  centre_ = insideCentre_ = nullptr;
  try {
    // The padding lets eight-pixel loads near the end of the last row stay inside the buffer.
    const std::size_t size = static_cast<std::size_t>(stride_) * 2 * kWindowRows + kRingPadding;
    ring_.assign(size, 0);
    inside_.assign(size, 0);
    if (kernelsReady) return true;
    kernels_.assign(kOrientationUnits, FlatKernel{});
  } catch (...) {
    kernels_.clear();
    return false;
  }
  for (int theta = 0; theta < kOrientationUnits; ++theta) {
    const SmoothingKernelRow& row = SmoothingKernel[theta];
    FlatKernel& k = kernels_[theta];
    k.centre = row.centre;
    k.count = row.count;
    for (int t = 0; t < row.count; ++t) {
      k.offset[t] = row.taps[t].dy * stride_ + row.taps[t].dx;
      k.weight[t] = row.taps[t].weight;
    }
    auto pack = [](int first, int second) {
      return static_cast<std::uint32_t>(first & 0xFFFF) | (static_cast<std::uint32_t>(second & 0xFFFF) << 16);
    };
    k.pairOffset[0][0] = 0;
    k.pairOffset[0][1] = k.offset[0];
    k.pairWeights[0] = pack(k.centre, k.weight[0]);
    k.pairs = 1;
    for (int t = 1; t < k.count; t += 2, ++k.pairs) {
      const bool single = t + 1 >= k.count;
      k.pairOffset[k.pairs][0] = k.offset[t];
      k.pairOffset[k.pairs][1] = single ? 0 : k.offset[t + 1];
      k.pairWeights[k.pairs] = pack(k.weight[t], single ? 0 : k.weight[t + 1]);
    }
    for (int j = 0; j < k.pairs; ++j)
      for (int i = 0; i < 2; ++i) k.pairBefore[j][i] = -k.pairOffset[j][i];
    // A tap's two pixels lie dx either side, so one of them falls outside exactly when |dx|
    // exceeds the distance to the nearer end.
    std::int32_t reaching[kReach + 1] = {};  // the tap weights by |dx|
    for (int t = 0; t < row.count; ++t) reaching[std::abs(row.taps[t].dx)] += row.taps[t].weight;
    std::int32_t outside = 0;
    for (int c = kReach; c >= 0; --c) {
      k.sideWeight[c] = kSmoothingKernelTotal - outside;
      outside += reaching[c];
    }
  }
  const KernelPairs& shared = KernelPairs::Get();
  for (int j = 0; j < shared.count; ++j) {
    for (int i = 0; i < 2; ++i) {
      pairOffsets_[j].after[i] = shared.dy[j][i] * stride_ + shared.dx[j][i];
      pairOffsets_[j].before[i] = -pairOffsets_[j].after[i];
    }
    pairOffsets_[j].weights = shared.weights[j];
  }
  return true;
}

void SmoothingWindow::Advance(int y) {
  const auto width = static_cast<std::size_t>(image_.width);
  // Copy every source row up to y + 6 before any of them is overwritten.
  for (; stored_ < image_.height && stored_ <= y + kReach; ++stored_) {
    const int slot = stored_ % kWindowRows;
    // A slot's inside marks, once set by the first row stored there, stay: slots are cleared
    // only for rows below the image, after the last row has been stored.
    for (int copy : {slot, slot + kWindowRows}) {
      std::memcpy(SlotRow(ring_, copy), image_.rows[stored_], width);
      if (stored_ < kWindowRows) std::memset(SlotRow(inside_, copy), 1, width);
    }
  }
  // Rows below the image are zero; the slot's earlier row has left every window that remains.
  for (; cleared_ <= y + kReach; ++cleared_) {
    const int slot = cleared_ % kWindowRows;
    for (int copy : {slot, slot + kWindowRows}) {
      std::memset(SlotRow(ring_, copy) - kReach, 0, static_cast<std::size_t>(stride_));
      std::memset(SlotRow(inside_, copy) - kReach, 0, static_cast<std::size_t>(stride_));
    }
  }
  // Row y - 6 + k lies in slot first + k, first in 0..12. Rows above the image are slots not
  // yet written (zero).
  const int first = ((y - kReach) % kWindowRows + kWindowRows) % kWindowRows;
  for (int k = 0; k < kWindowRows; ++k) {
    const int v = y - kReach + k;
    window_[k] = (v >= 0 && v < image_.height) ? SlotRow(ring_, first + k) : nullptr;
  }
  y_ = y;
  interiorRow_ = y >= kReach && y < image_.height - kReach;
  centre_ = SlotRow(ring_, first + kReach);
  insideCentre_ = SlotRow(inside_, first + kReach);
}

#if defined(FP_EXTRACT_AVX2_KERNELS)
namespace {

FP_EXTRACT_AVX2 inline __m256i WidenSixteen(const std::uint8_t* q) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)));
}

// The pixels at p + before and p + after added, sixteen at a time.
FP_EXTRACT_AVX2 inline __m256i PairSixteen(const std::uint8_t* p, std::ptrdiff_t before, std::ptrdiff_t after) {
  return _mm256_add_epi16(WidenSixteen(p + before), WidenSixteen(p + after));
}

// The kernel over the sixteen pixels p[0..15] in two registers of eight 32-bit sums: `low`
// holds pixels 0..3 and 8..11, `high` pixels 4..7 and 12..15 (the in-lane order of the
// 256-bit unpacks). Same pairing of taps as KernelSumsOfEight.
FP_EXTRACT_AVX2 inline void KernelSumsOfSixteen(const std::uint8_t* p, const FlatKernel& kernel, __m256i& low,
                                                __m256i& high) {
  __m256i a = WidenSixteen(p);
  __m256i b = PairSixteen(p, kernel.pairBefore[0][1], kernel.pairOffset[0][1]);
  __m256i w = _mm256_set1_epi32(static_cast<int>(kernel.pairWeights[0]));
  low = _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), w);
  high = _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), w);
  for (int j = 1; j < kernel.pairs; ++j) {
    a = PairSixteen(p, kernel.pairBefore[j][0], kernel.pairOffset[j][0]);
    b = PairSixteen(p, kernel.pairBefore[j][1], kernel.pairOffset[j][1]);
    w = _mm256_set1_epi32(static_cast<int>(kernel.pairWeights[j]));
    low = _mm256_add_epi32(low, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), w));
    high = _mm256_add_epi32(high, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), w));
  }
}

// Sums 0 <= s <= 255 * total divided by the kernel total as a multiply-high in 64 bits: with
// m = ceil(2^42 / total), s * m / 2^42 exceeds s / total by less than s / 2^42 < 2^-17, less
// than 1 / total, so its floor is the truncated quotient.
constexpr std::uint64_t kTotalShift = 42;
constexpr std::uint64_t kTotalMultiplier =
    ((std::uint64_t{1} << kTotalShift) + kSmoothingKernelTotal - 1) / kSmoothingKernelTotal;
static_assert(std::uint64_t{255} * kSmoothingKernelTotal < (std::uint64_t{1} << 25) &&
                  kSmoothingKernelTotal < (std::uint64_t{1} << 17) && kTotalMultiplier < (std::uint64_t{1} << 32),
              "the multiply-high division needs sums below 2^25 and a divisor below 2^17");

FP_EXTRACT_AVX2 inline __m256i DivideByKernelTotal(__m256i sums) {
  const __m256i m = _mm256_set1_epi64x(static_cast<long long>(kTotalMultiplier));
  const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(sums, m), kTotalShift);
  const __m256i odd = _mm256_srli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(sums, 32), m), kTotalShift);
  return _mm256_or_si256(even, _mm256_slli_epi64(odd, 32));
}

// Sums below 2^25 divided each by its own divisor (1 .. 2^17), exactly through double
// (DivideExact).
FP_EXTRACT_AVX2 inline __m256i DivideEachLane(__m256i sums, __m256i divisors) {
  auto divide = [](__m128i s, __m128i d) FP_EXTRACT_AVX2 {
    return _mm256_cvttpd_epi32(_mm256_div_pd(_mm256_cvtepi32_pd(s), _mm256_cvtepi32_pd(d)));
  };
  return _mm256_set_m128i(divide(_mm256_extracti128_si256(sums, 1), _mm256_extracti128_si256(divisors, 1)),
                          divide(_mm256_castsi256_si128(sums), _mm256_castsi256_si128(divisors)));
}

// Four values from `first` and four from `second`, in the register layout of the sums.
FP_EXTRACT_AVX2 inline __m256i LoadLanes(const std::int32_t* first, const std::int32_t* second) {
  return _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(second), reinterpret_cast<const __m128i*>(first));
}

// The smallest and the largest byte of t.
FP_EXTRACT_AVX2 inline void ByteRange(__m128i t, int& smallest, int& largest) {
  __m128i low = _mm_min_epu8(t, _mm_srli_si128(t, 8)), high = _mm_max_epu8(t, _mm_srli_si128(t, 8));
  low = _mm_min_epu8(low, _mm_srli_si128(low, 4)), high = _mm_max_epu8(high, _mm_srli_si128(high, 4));
  low = _mm_min_epu8(low, _mm_srli_si128(low, 2)), high = _mm_max_epu8(high, _mm_srli_si128(high, 2));
  low = _mm_min_epu8(low, _mm_srli_si128(low, 1)), high = _mm_max_epu8(high, _mm_srli_si128(high, 1));
  smallest = _mm_cvtsi128_si32(low) & 0xFF;
  largest = _mm_cvtsi128_si32(high) & 0xFF;
}

// The same for 32 bytes: the smallest of both halves' smallest, the largest of their largest.
FP_EXTRACT_AVX2 inline void ByteRange(__m256i t, int& smallest, int& largest) {
  const __m128i lower = _mm256_castsi256_si128(t), upper = _mm256_extracti128_si256(t, 1);
  int unused;
  ByteRange(_mm_min_epu8(lower, upper), smallest, unused);
  ByteRange(_mm_max_epu8(lower, upper), unused, largest);
}

FP_EXTRACT_AVX2 inline __m128i LessBytes(__m128i t, int value) {
  return _mm_sub_epi8(t, _mm_set1_epi8(static_cast<char>(value)));
}
FP_EXTRACT_AVX2 inline __m256i LessBytes(__m256i t, int value) {
  return _mm256_sub_epi8(t, _mm256_set1_epi8(static_cast<char>(value)));
}

// Orientations turned by half the circle (t + 60 mod 120): a run across 119 -> 0 then lies in
// the middle.
constexpr int kHalfCircle = kOrientationUnits / 2;
FP_EXTRACT_AVX2 inline __m128i TurnedByHalf(__m128i t) {
  const __m128i ahead = LessBytes(t, -kHalfCircle);
  return _mm_min_epu8(ahead, LessBytes(ahead, kOrientationUnits));
}
FP_EXTRACT_AVX2 inline __m256i TurnedByHalf(__m256i t) {
  const __m256i ahead = LessBytes(t, -kHalfCircle);
  return _mm256_min_epu8(ahead, LessBytes(ahead, kOrientationUnits));
}

// Whether the orientations t (0..119; 16 or 32 bytes) lie among KernelPairs::kSpan consecutive
// values, counted round 119 -> 0. If so, `start` is the first of those values, `span` the
// distance to the last and `index` holds each lane's distance from start.
template <typename Bytes>
FP_EXTRACT_AVX2 inline bool CloseOrientations(Bytes t, int& start, int& span, Bytes& index) {
  int first, last;
  ByteRange(t, first, last);
  if (last - first < KernelPairs::kSpan) {
    start = first;
    span = last - first;
    index = LessBytes(t, first);
    return true;
  }
  const Bytes turned = TurnedByHalf(t);
  ByteRange(turned, first, last);
  if (last - first >= KernelPairs::kSpan) return false;
  start = (first + kHalfCircle) % kOrientationUnits;
  span = last - first;
  index = LessBytes(turned, first);
  return true;
}

// Each lane's pair weights: the entry of its index among eight (kWide: sixteen) consecutive
// orientations from `weights`, in the lane order of the low or high sums.
template <bool kWide>
FP_EXTRACT_AVX2 inline __m256i LaneWeights(const std::uint32_t* weights, __m256i index, __m256i second) {
  const __m256i w = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights)), index);
  if constexpr (!kWide) return w;
  const __m256i v =
      _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights + 8)), index);
  return _mm256_blendv_epi8(w, v, second);
}

// The kernels of close orientations over the sixteen pixels p[0..15] in one sweep of the
// shared pairs (kernel_pairs.h): each pair's pixel sums are loaded once and every pixel takes
// the pair's weights of its own orientation (start + its index) from eight (kWide: sixteen)
// consecutive ones. Positions outside a pixel's kernel weigh 0, so the sums are those of its
// own kernel.
// Same register layout as KernelSumsOfSixteen.
template <bool kWide, typename Offsets>
FP_EXTRACT_AVX2 inline void SharedSumsOfSixteen(const std::uint8_t* p, const Offsets* offsets, int start,
                                                std::uint32_t used, __m128i index, __m256i& low, __m256i& high) {
  const __m256i index16 = _mm256_cvtepu8_epi16(index);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i indexLow = _mm256_unpacklo_epi16(index16, zero);
  const __m256i indexHigh = _mm256_unpackhi_epi16(index16, zero);
  // Lanes whose orientation lies in the second eight (kWide only).
  const __m256i secondLow = _mm256_cmpgt_epi32(indexLow, _mm256_set1_epi32(7));
  const __m256i secondHigh = _mm256_cmpgt_epi32(indexHigh, _mm256_set1_epi32(7));
  __m256i a = WidenSixteen(p);
  __m256i b = PairSixteen(p, offsets[0].before[1], offsets[0].after[1]);
  const std::uint32_t* weights = offsets[0].weights + start;
  low = _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), LaneWeights<kWide>(weights, indexLow, secondLow));
  high = _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), LaneWeights<kWide>(weights, indexHigh, secondHigh));
  while (used != 0) {
    const int j = __builtin_ctz(used);
    used &= used - 1;
    const Offsets& o = offsets[j];
    a = PairSixteen(p, o.before[0], o.after[0]);
    b = PairSixteen(p, o.before[1], o.after[1]);
    const std::uint32_t* w = o.weights + start;
    low = _mm256_add_epi32(low,
                           _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), LaneWeights<kWide>(w, indexLow, secondLow)));
    high = _mm256_add_epi32(
        high, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), LaneWeights<kWide>(w, indexHigh, secondHigh)));
  }
}

// The orientations (theta & 0x7F) of sixteen pixels; false where a byte of 120..127 (the 3 x 3
// mean) sends them to the general path.
FP_EXTRACT_AVX2 inline bool SixteenOrientations(const std::uint8_t* theta, __m128i& t) {
  t = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(theta)), _mm_set1_epi8(0x7F));
  const __m128i units = _mm_set1_epi8(static_cast<char>(kOrientationUnits));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(t, units), t)) == 0;
}

// Lanes of a byte mask (0xFF or 0) as 32-bit masks in the register layout of the sums.
FP_EXTRACT_AVX2 inline void LaneMasks(__m128i bytes, __m256i& low, __m256i& high) {
  const __m256i words = _mm256_cvtepi8_epi16(bytes);
  low = _mm256_unpacklo_epi16(words, words);
  high = _mm256_unpackhi_epi16(words, words);
}

// The kernel sums of sixteen pixels of orientations t (0..119): one kernel where all sixteen
// share it, the shared pairs where their orientations are close. Orientations spread wider
// (near singular points, in noise) go run by run, in rising order from the smallest not yet
// covered: each run takes the kernels of up to KernelPairs::kSpan consecutive orientations in
// one sweep of the shared pairs, and its pixels keep those sums.
template <typename Offsets>
[[gnu::always_inline]] FP_EXTRACT_AVX2 inline void SumsOfSixteen(const std::uint8_t* centre, const FlatKernel* kernels,
                                                                 const KernelPairs& pairs, const Offsets* offsets,
                                                                 __m128i t, __m256i& low, __m256i& high) {
  const int first = _mm_cvtsi128_si32(t) & 0xFF;
  const __m128i same = _mm_cmpeq_epi8(t, _mm_set1_epi8(static_cast<char>(first)));
  int start = 0, span = 0;
  __m128i index;
  if (_mm_movemask_epi8(same) == 0xFFFF || pairs.count == 0) {
    KernelSumsOfSixteen(centre, kernels[first], low, high);
    if (_mm_movemask_epi8(same) == 0xFFFF) return;
  } else if (CloseOrientations(t, start, span, index)) {
    if (span < 8)
      SharedSumsOfSixteen<false>(centre, offsets, start, pairs.used[start][span], index, low, high);
    else
      SharedSumsOfSixteen<true>(centre, offsets, start, pairs.used[start][span], index, low, high);
    return;
  }
  if (pairs.count == 0) {
    // No shared pairs: every orientation among them applied to all of them.
    alignas(16) std::uint8_t lanes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), t);
    unsigned pending = 0xFFFF & ~static_cast<unsigned>(_mm_movemask_epi8(same));
    while (pending != 0) {
      const int next = lanes[__builtin_ctz(pending)];
      const __m128i mine = _mm_cmpeq_epi8(t, _mm_set1_epi8(static_cast<char>(next)));
      pending &= ~static_cast<unsigned>(_mm_movemask_epi8(mine));
      __m256i l, h, maskLow, maskHigh;
      KernelSumsOfSixteen(centre, kernels[next], l, h);
      LaneMasks(mine, maskLow, maskHigh);
      low = _mm256_blendv_epi8(low, l, maskLow);
      high = _mm256_blendv_epi8(high, h, maskHigh);
    }
    return;
  }
  __m128i pending = _mm_set1_epi8(-1);
  low = high = _mm256_setzero_si256();
  while (_mm_movemask_epi8(pending) != 0) {
    int unused;
    ByteRange(_mm_or_si128(t, _mm_xor_si128(pending, _mm_set1_epi8(-1))), start, unused);
    // Distances from start; lanes not pending (smaller orientations) wrap past 15 or are masked.
    const __m128i distance = LessBytes(t, start);
    const __m128i run =
        _mm_and_si128(pending, _mm_cmpeq_epi8(_mm_min_epu8(distance, _mm_set1_epi8(KernelPairs::kSpan - 1)), distance));
    ByteRange(_mm_and_si128(distance, run), unused, span);
    pending = _mm_andnot_si128(run, pending);
    __m256i l, h;
    if (span == 0)
      KernelSumsOfSixteen(centre, kernels[start], l, h);
    else if (span < 8)
      SharedSumsOfSixteen<false>(centre, offsets, start, pairs.used[start][span], distance, l, h);
    else
      SharedSumsOfSixteen<true>(centre, offsets, start, pairs.used[start][span], distance, l, h);
    __m256i maskLow, maskHigh;
    LaneMasks(run, maskLow, maskHigh);
    low = _mm256_blendv_epi8(low, l, maskLow);
    high = _mm256_blendv_epi8(high, h, maskHigh);
  }
}

// Sixteen results, in the register layout of the sums, as bytes to out[0..15].
// Sixteen 16-bit values 0..255 as bytes, in order.
FP_EXTRACT_AVX2 inline __m128i NarrowSixteen(__m256i words) {
  return _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0x08));
}

FP_EXTRACT_AVX2 inline __m128i BytesOfSixteen(__m256i low, __m256i high) {
  // In-lane packing puts the pixels back in order within each 128-bit half.
  return NarrowSixteen(_mm256_packs_epi32(low, high));
}

FP_EXTRACT_AVX2 inline void StoreSixteen(__m256i low, __m256i high, std::uint8_t* out) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), BytesOfSixteen(low, high));
}

// The 3 x 3 means of the sixteen interior pixels p[0..15] (rows `stride` apart), divided by 9
// as MeansOfEight does.
FP_EXTRACT_AVX2 inline __m128i MeansOfSixteen(const std::uint8_t* p, std::ptrdiff_t stride) {
  __m256i sum = _mm256_setzero_si256();
  for (const std::uint8_t* row : {p - stride, p, p + stride})
    sum = _mm256_add_epi16(
        sum, _mm256_add_epi16(_mm256_add_epi16(WidenSixteen(row - 1), WidenSixteen(row)), WidenSixteen(row + 1)));
  return NarrowSixteen(_mm256_mulhi_epu16(sum, _mm256_set1_epi16(7282)));
}

// Interior pixels of undefined orientation (120..127) take the 3 x 3 mean: the others are
// smoothed with those lanes standing in for a defined one, and the means replace them after.
template <typename Offsets>
FP_EXTRACT_AVX2 bool SmoothSixteen(const std::uint8_t* centre, std::ptrdiff_t stride, const FlatKernel* kernels,
                                   const KernelPairs& pairs, const Offsets* offsets, const std::uint8_t* theta,
                                   std::uint8_t* out) {
  __m128i t;
  if (SixteenOrientations(theta, t)) {
    __m256i low, high;
    SumsOfSixteen(centre, kernels, pairs, offsets, t, low, high);
    StoreSixteen(DivideByKernelTotal(low), DivideByKernelTotal(high), out);
    return true;
  }
  const __m128i undefined = _mm_cmpeq_epi8(_mm_max_epu8(t, _mm_set1_epi8(static_cast<char>(kOrientationUnits))), t);
  const unsigned defined = 0xFFFF & ~static_cast<unsigned>(_mm_movemask_epi8(undefined));
  __m128i bytes = MeansOfSixteen(centre, stride);
  if (defined != 0) {
    const int stand = theta[__builtin_ctz(defined)] & 0x7F;
    t = _mm_blendv_epi8(t, _mm_set1_epi8(static_cast<char>(stand)), undefined);
    __m256i low, high;
    SumsOfSixteen(centre, kernels, pairs, offsets, t, low, high);
    bytes = _mm_blendv_epi8(BytesOfSixteen(DivideByKernelTotal(low), DivideByKernelTotal(high)), bytes, undefined);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
  return true;
}

// The 512-bit road, thirty-two pixels at a time in the register layout of the 256-bit one
// twice over: `low` holds pixels 0..3, 8..11, 16..19 and 24..27, `high` the four after each.
// The zero-masking forms only because the plain ones start from an undefined register, which
// the compiler warns about.
constexpr __mmask32 kAllWords = 0xFFFFFFFF;

FP_EXTRACT_AVX512BW inline __m512i WidenThirtyTwo(const std::uint8_t* q) {
  return _mm512_maskz_cvtepu8_epi16(kAllWords, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q)));
}

FP_EXTRACT_AVX512BW inline __m512i PairThirtyTwo(const std::uint8_t* p, std::ptrdiff_t before, std::ptrdiff_t after) {
  return _mm512_add_epi16(WidenThirtyTwo(p + before), WidenThirtyTwo(p + after));
}

// The sums of one pair of positions, a and b the pixel sums of its two members, with the
// weights `low` and `high` of each lane.
FP_EXTRACT_AVX512BW inline void AddPair(__m512i a, __m512i b, __m512i lowWeights, __m512i highWeights, __m512i& low,
                                        __m512i& high) {
  low = _mm512_add_epi32(low, _mm512_madd_epi16(_mm512_unpacklo_epi16(a, b), lowWeights));
  high = _mm512_add_epi32(high, _mm512_madd_epi16(_mm512_unpackhi_epi16(a, b), highWeights));
}

FP_EXTRACT_AVX512BW inline void KernelSumsOfThirtyTwo(const std::uint8_t* p, const FlatKernel& kernel, __m512i& low,
                                                      __m512i& high) {
  low = high = _mm512_setzero_si512();
  __m512i w = _mm512_set1_epi32(static_cast<int>(kernel.pairWeights[0]));
  AddPair(WidenThirtyTwo(p), PairThirtyTwo(p, kernel.pairBefore[0][1], kernel.pairOffset[0][1]), w, w, low, high);
  for (int j = 1; j < kernel.pairs; ++j) {
    w = _mm512_set1_epi32(static_cast<int>(kernel.pairWeights[j]));
    AddPair(PairThirtyTwo(p, kernel.pairBefore[j][0], kernel.pairOffset[j][0]),
            PairThirtyTwo(p, kernel.pairBefore[j][1], kernel.pairOffset[j][1]), w, w, low, high);
  }
}

// One lookup serves any span below sixteen: a 512-bit register holds sixteen weights.
template <typename Offsets>
FP_EXTRACT_AVX512BW inline void SharedSumsOfThirtyTwo(const std::uint8_t* p, const Offsets* offsets, int start,
                                                      std::uint32_t used, __m256i index, __m512i& low, __m512i& high) {
  const __m512i index16 = _mm512_maskz_cvtepu8_epi16(kAllWords, index);
  const __m512i zero = _mm512_setzero_si512();
  const __m512i indexLow = _mm512_unpacklo_epi16(index16, zero);
  const __m512i indexHigh = _mm512_unpackhi_epi16(index16, zero);
  auto weights = [&](const Offsets& o, __m512i lanes) FP_EXTRACT_AVX512BW {
    return _mm512_maskz_permutexvar_epi32(0xFFFF, lanes, _mm512_loadu_si512(o.weights + start));
  };
  low = high = zero;
  AddPair(WidenThirtyTwo(p), PairThirtyTwo(p, offsets[0].before[1], offsets[0].after[1]), weights(offsets[0], indexLow),
          weights(offsets[0], indexHigh), low, high);
  while (used != 0) {
    const Offsets& o = offsets[__builtin_ctz(used)];
    used &= used - 1;
    AddPair(PairThirtyTwo(p, o.before[0], o.after[0]), PairThirtyTwo(p, o.before[1], o.after[1]), weights(o, indexLow),
            weights(o, indexHigh), low, high);
  }
}

// DivideByKernelTotal sixteen lanes at a time.
FP_EXTRACT_AVX512BW inline __m512i DivideThirtyTwo(__m512i sums) {
  constexpr __mmask8 kAll = 0xFF;
  const __m512i m = _mm512_set1_epi64(static_cast<long long>(kTotalMultiplier));
  const __m512i even = _mm512_maskz_srli_epi64(kAll, _mm512_maskz_mul_epu32(kAll, sums, m), kTotalShift);
  const __m512i odd = _mm512_maskz_srli_epi64(
      kAll, _mm512_maskz_mul_epu32(kAll, _mm512_maskz_srli_epi64(kAll, sums, 32), m), kTotalShift);
  return _mm512_or_si512(even, _mm512_maskz_slli_epi64(kAll, odd, 32));
}

// Thirty-two pixels of one orientation or of orientations within KernelPairs::kSpan
// consecutive ones; false (nothing written) otherwise.
template <typename Offsets>
FP_EXTRACT_AVX512BW bool SmoothThirtyTwo(const std::uint8_t* centre, const FlatKernel* kernels,
                                         const KernelPairs& pairs, const Offsets* offsets, const std::uint8_t* theta,
                                         std::uint8_t* out) {
  const __m256i t =
      _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(theta)), _mm256_set1_epi8(0x7F));
  const __m256i units = _mm256_set1_epi8(static_cast<char>(kOrientationUnits));
  if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(t, units), t)) != 0) return false;
  const int first = _mm256_cvtsi256_si32(t) & 0xFF;
  __m512i low, high;
  if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(t, _mm256_set1_epi8(static_cast<char>(first)))) == -1) {
    KernelSumsOfThirtyTwo(centre, kernels[first], low, high);
  } else {
    int start, span;
    __m256i index;
    if (pairs.count == 0 || !CloseOrientations(t, start, span, index)) return false;
    SharedSumsOfThirtyTwo(centre, offsets, start, pairs.used[start][span], index, low, high);
  }
  const __m512i words = _mm512_packs_epi32(DivideThirtyTwo(low), DivideThirtyTwo(high));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm512_maskz_cvtepi16_epi8(kAllWords, words));
  return true;
}

// SmoothSixteen, each pixel divided by its own divisor (divisors[0..15]).
template <typename Offsets>
FP_EXTRACT_AVX2 bool SmoothSixteenDividing(const std::uint8_t* centre, const FlatKernel* kernels,
                                           const KernelPairs& pairs, const Offsets* offsets, const std::uint8_t* theta,
                                           const std::int32_t* divisors, std::uint8_t* out) {
  __m128i t;
  if (!SixteenOrientations(theta, t)) return false;
  __m256i low, high;
  SumsOfSixteen(centre, kernels, pairs, offsets, t, low, high);
  StoreSixteen(DivideEachLane(low, LoadLanes(divisors, divisors + 8)),
               DivideEachLane(high, LoadLanes(divisors + 4, divisors + 12)), out);
  return true;
}

// SmoothSixteen anywhere in the image: the sums over the inside marks are the weights inside it.
template <typename Offsets>
FP_EXTRACT_AVX2 bool SmoothSixteenInside(const std::uint8_t* centre, const std::uint8_t* inside,
                                         const FlatKernel* kernels, const KernelPairs& pairs, const Offsets* offsets,
                                         const std::uint8_t* theta, std::uint8_t* out) {
  __m128i t;
  if (!SixteenOrientations(theta, t)) return false;
  __m256i low, high, insideLow, insideHigh;
  SumsOfSixteen(centre, kernels, pairs, offsets, t, low, high);
  SumsOfSixteen(inside, kernels, pairs, offsets, t, insideLow, insideHigh);
  StoreSixteen(DivideEachLane(low, insideLow), DivideEachLane(high, insideHigh), out);
  return true;
}

}  // namespace

bool SmoothingWindow::SmoothThirtyTwoInterior(int x, const std::uint8_t* theta, std::uint8_t* out) const {
  return widest_ && SmoothThirtyTwo(centre_ + x, kernels_.data(), *pairs_, pairOffsets_, theta + x, out + x);
}

bool SmoothingWindow::SmoothSixteenInterior(int x, const std::uint8_t* theta, std::uint8_t* out) const {
  return wide_ && SmoothSixteen(centre_ + x, stride_, kernels_.data(), *pairs_, pairOffsets_, theta + x, out + x);
}

bool SmoothingWindow::SmoothSixteenAtEnd(int x, const std::uint8_t* theta, std::uint8_t* out) const {
  if (!wide_) return false;
  // The ring's zeros past the row's ends leave the sums those of the pixels inside.
  alignas(32) std::int32_t divisors[16];
  std::fill(divisors, divisors + 16, kSmoothingKernelTotal);
  auto nearEnd = [&](int i) {
    const int t = theta[x + i] & 0x7F;
    divisors[i] = t < kOrientationUnits ? kernels_[t].sideWeight[SideDistance(x + i)] : 1;
  };
  // Only pixels within the kernel's reach of an end divide by less than the kernel total.
  for (int i = 0; i < std::min(16, kReach - x); ++i) nearEnd(i);
  for (int i = std::max(0, image_.width - kReach - x); i < 16; ++i) nearEnd(i);
  return SmoothSixteenDividing(centre_ + x, kernels_.data(), *pairs_, pairOffsets_, theta + x, divisors, out + x);
}

bool SmoothingWindow::SmoothSixteenBorder(int x, const std::uint8_t* theta, std::uint8_t* out) const {
  return wide_ && SmoothSixteenInside(centre_ + x, insideCentre_ + x, kernels_.data(), *pairs_, pairOffsets_, theta + x,
                                      out + x);
}
#else
bool SmoothingWindow::SmoothSixteenInterior(int, const std::uint8_t*, std::uint8_t*) const {
  return false;
}

bool SmoothingWindow::SmoothSixteenAtEnd(int, const std::uint8_t*, std::uint8_t*) const {
  return false;
}

bool SmoothingWindow::SmoothSixteenBorder(int, const std::uint8_t*, std::uint8_t*) const {
  return false;
}

bool SmoothingWindow::SmoothThirtyTwoInterior(int, const std::uint8_t*, std::uint8_t*) const {
  return false;
}
#endif

#if defined(__SSE2__)
namespace {

// Weighted sums of the kernel over the eight pixels p[0..7], in two registers of four 32-bit
// sums. Pixel pairs (p - o, p + o) add in 16 bits (at most 510) and two taps at a time go
// through one 16-bit multiply-add (every weight is below 2^15).
inline void KernelSumsOfEight(const std::uint8_t* p, const FlatKernel& kernel, __m128i& low, __m128i& high) {
  const __m128i zero = _mm_setzero_si128();
  auto load = [&](const std::uint8_t* q) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q)), zero);
  };
  auto both = [&](int offset) { return _mm_add_epi16(load(p - offset), load(p + offset)); };
  __m128i a = load(p);
  __m128i b = both(kernel.pairOffset[0][1]);
  __m128i w = _mm_set1_epi32(static_cast<int>(kernel.pairWeights[0]));
  low = _mm_madd_epi16(_mm_unpacklo_epi16(a, b), w);
  high = _mm_madd_epi16(_mm_unpackhi_epi16(a, b), w);
  for (int j = 1; j < kernel.pairs; ++j) {
    a = both(kernel.pairOffset[j][0]);
    b = both(kernel.pairOffset[j][1]);
    w = _mm_set1_epi32(static_cast<int>(kernel.pairWeights[j]));
    low = _mm_add_epi32(low, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), w));
    high = _mm_add_epi32(high, _mm_madd_epi16(_mm_unpackhi_epi16(a, b), w));
  }
}

// The 3 x 3 means of the eight interior pixels p[0..7] (rows `stride` apart) as 16-bit lanes.
// A sum is at most 9 * 255 = 2295 and fits 16 bits; sum * 7282 / 2^16 exceeds sum / 9 by at
// most 2295 * 2 / (9 * 2^16) < 1 / 9, so the multiply-high is the division by 9.
inline __m128i MeansOfEight(const std::uint8_t* p, std::ptrdiff_t stride) {
  const __m128i zero = _mm_setzero_si128();
  auto load = [&](const std::uint8_t* q) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q)), zero);
  };
  __m128i sum = zero;
  for (const std::uint8_t* row : {p - stride, p, p + stride})
    sum = _mm_add_epi16(sum, _mm_add_epi16(_mm_add_epi16(load(row - 1), load(row)), load(row + 1)));
  return _mm_mulhi_epu16(sum, _mm_set1_epi16(7282));
}

}  // namespace

namespace {

// Four sums divided by the kernel total (exactly, through double: the sums stay below 2^25).
inline __m128i DivideByKernelTotal(__m128i sums) {
  const __m128d total = _mm_set1_pd(kSmoothingKernelTotal);
  const __m128i a = _mm_cvttpd_epi32(_mm_div_pd(_mm_cvtepi32_pd(sums), total));
  const __m128i b = _mm_cvttpd_epi32(_mm_div_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(sums, 0xEE)), total));
  return _mm_unpacklo_epi64(a, b);
}

}  // namespace

namespace {

constexpr std::uint64_t kBytes = 0x0101010101010101ULL;
constexpr int kMostKernels = 4;

// The orientations of up to eight pixels, one a byte (theta & 0x7F), bytes past n zero.
inline std::uint64_t OrientationWord(const std::uint8_t* theta, int n) {
  std::uint64_t word = 0;
  std::memcpy(&word, theta, static_cast<std::size_t>(n));
  return word & (0x7F * kBytes);
}

// The lanes (0x80 in their byte) of a word whose orientation is undefined (120..127, the
// 3 x 3 mean): such a byte turns 128 or more when 8 is added, and no byte carries into the next.
inline std::uint64_t UndefinedLanes(std::uint64_t word) {
  return (word + 8 * kBytes) & (0x80 * kBytes);
}

// The orientations of the lanes in `pending`, in lane order, into kernels[0..distinct-1];
// false when there are more than N. One per round: the first lane not yet covered names the
// next kernel, and every lane of that orientation is covered (a byte of word ^ t is zero
// exactly there; bytes are at most 0x7F, so adding 0x7F sets the top bit of the others).
template <int N>
bool DistinctOrientations(std::uint64_t word, std::uint64_t pending, int (&kernels)[N], int& distinct) {
  distinct = 0;
  while (pending != 0) {
    if (distinct == N) return false;
    const int lane = __builtin_ctzll(pending) / 8;
    const std::uint64_t t = (word >> (8 * lane)) & 0x7F;
    kernels[distinct++] = static_cast<int>(t);
    pending &= ((word ^ (t * kBytes)) + 0x7F * kBytes) & (0x80 * kBytes);
  }
  return true;
}

}  // namespace

bool SmoothingWindow::SmoothEightInterior(int x, const std::uint8_t* theta, std::uint8_t* out) const {
  const std::uint64_t word = OrientationWord(theta + x, 8);
  if (UndefinedLanes(word) != 0) return false;
  int kernels[kMostKernels];
  int distinct = 0;
  if (!DistinctOrientations(word, 0x80 * kBytes, kernels, distinct)) return false;
  __m128i low, high;
  KernelSumsOfEight(centre_ + x, kernels_[kernels[0]], low, high);
  if (distinct > 1) {
    // Each pixel keeps the sums of its own kernel.
    const __m128i zero = _mm_setzero_si128();
    const __m128i t16 = _mm_unpacklo_epi8(_mm_cvtsi64_si128(static_cast<long long>(word)), zero);
    const __m128i tLow = _mm_unpacklo_epi16(t16, zero);
    const __m128i tHigh = _mm_unpackhi_epi16(t16, zero);
    for (int d = 1; d < distinct; ++d) {
      __m128i l, h;
      KernelSumsOfEight(centre_ + x, kernels_[kernels[d]], l, h);
      const __m128i k = _mm_set1_epi32(kernels[d]);
      const __m128i mLow = _mm_cmpeq_epi32(tLow, k);
      const __m128i mHigh = _mm_cmpeq_epi32(tHigh, k);
      low = _mm_or_si128(_mm_and_si128(mLow, l), _mm_andnot_si128(mLow, low));
      high = _mm_or_si128(_mm_and_si128(mHigh, h), _mm_andnot_si128(mHigh, high));
    }
  }
  const __m128i words = _mm_packs_epi32(DivideByKernelTotal(low), DivideByKernelTotal(high));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(words, words));
  return true;
}

void SmoothingWindow::SmoothStretch(int x0, int x1, const std::uint8_t* theta, std::uint8_t* out, bool border) const {
  // Eight pixels at a time: the kernel of every orientation among them is applied to all
  // eight and each pixel keeps the sums of its own. Orientation fields change slowly, so
  // eight pixels rarely hold more than two or three orientations. Border pixels divide by the
  // weights that fall inside the image instead of the kernel total.
  constexpr int kLanes = 8;
  // In rows the kernel fits vertically, at least twice its reach wide, a border pixel's weight
  // inside the image depends only on its orientation and its distance to the nearer end.
  const bool side = border && interiorRow_ && image_.width >= 2 * kReach;
  alignas(16) std::int32_t sums[kLanes];
  alignas(16) std::int32_t weights[kLanes];
  for (int x = x0; x < x1; x += kLanes) {
    if (!border && widest_ && x + 4 * kLanes <= x1 && SmoothThirtyTwoInterior(x, theta, out)) {
      x += 3 * kLanes;
      continue;
    }
    if (!border && x + 2 * kLanes <= x1 && SmoothSixteenInterior(x, theta, out)) {
      x += kLanes;
      continue;
    }
    // Fewer than sixteen left of a longer stretch: the last sixteen at once, writing again the
    // same values to the pixels before x, instead of a group of eight and a short one.
    if (!border && x + 2 * kLanes > x1 && x1 - x0 >= 2 * kLanes && SmoothSixteenInterior(x1 - 2 * kLanes, theta, out))
      break;
    const int n = std::min(kLanes, x1 - x);
    if (!border && n == kLanes && SmoothEightInterior(x, theta, out)) continue;
    const std::uint64_t word = OrientationWord(theta + x, n);
    const std::uint64_t lanes = n == kLanes ? 0x80 * kBytes : (0x80 * kBytes) >> (8 * (kLanes - n));
    const std::uint64_t undefined = UndefinedLanes(word) & lanes;
    // Room for a kernel per lane: pixel by pixel would cost several times as much.
    int kernels[kLanes];
    int distinct = 0;
    DistinctOrientations(word, lanes & ~undefined, kernels, distinct);
    // Where most pixels have an orientation of their own (the image's border), each takes its
    // kernel alone: cheaper than every kernel on all eight.
    constexpr int kMostSwept = 3;
    if (border && distinct > kMostSwept) {
      for (int i = 0; i < n; ++i) {
        const int t = theta[x + i] & 0x7F;
        if (t >= kOrientationUnits) continue;
        out[x + i] = side ? static_cast<std::uint8_t>(FlatSum(centre_ + x + i, kernels_[t]) /
                                                      kernels_[t].sideWeight[SideDistance(x + i)])
                          : SmoothFlatInside(centre_ + x + i, insideCentre_ + x + i, kernels_[t]);
      }
      distinct = 0;
    }
    for (int d = 0; d < distinct; ++d) {
      const FlatKernel& kernel = kernels_[kernels[d]];
      __m128i low, high;
      KernelSumsOfEight(centre_ + x, kernel, low, high);
      _mm_store_si128(reinterpret_cast<__m128i*>(sums), low);
      _mm_store_si128(reinterpret_cast<__m128i*>(sums + 4), high);
      if (side) {
        for (int i = 0; i < n; ++i)
          if ((theta[x + i] & 0x7F) == kernels[d])
            out[x + i] = static_cast<std::uint8_t>(sums[i] / kernel.sideWeight[SideDistance(x + i)]);
      } else if (border) {
        KernelSumsOfEight(insideCentre_ + x, kernel, low, high);
        _mm_store_si128(reinterpret_cast<__m128i*>(weights), low);
        _mm_store_si128(reinterpret_cast<__m128i*>(weights + 4), high);
        for (int i = 0; i < n; ++i)
          if ((theta[x + i] & 0x7F) == kernels[d]) out[x + i] = static_cast<std::uint8_t>(sums[i] / weights[i]);
      } else {
        for (int i = 0; i < n; ++i)
          if ((theta[x + i] & 0x7F) == kernels[d])
            out[x + i] = static_cast<std::uint8_t>(sums[i] / kSmoothingKernelTotal);
      }
    }
    if (undefined == 0) continue;
    if (!border && n == kLanes) {
      // The 3 x 3 mean of all eight, kept where the orientation is undefined.
      alignas(16) std::uint8_t means[16];
      const __m128i words = MeansOfEight(centre_ + x, stride_);
      _mm_store_si128(reinterpret_cast<__m128i*>(means), _mm_packus_epi16(words, words));
      for (int i = 0; i < n; ++i)
        if ((theta[x + i] & 0x7F) >= kOrientationUnits) out[x + i] = means[i];
      continue;
    }
    for (int i = 0; i < n; ++i)
      if ((theta[x + i] & 0x7F) >= kOrientationUnits) out[x + i] = Smooth(x + i, kOrientationUndefined);
  }
}
#else
bool SmoothingWindow::SmoothEightInterior(int, const std::uint8_t*, std::uint8_t*) const {
  return false;
}

void SmoothingWindow::SmoothStretch(int x0, int x1, const std::uint8_t* theta, std::uint8_t* out, bool border) const {
  if (border) {
    for (int x = x0; x < x1; ++x) out[x] = SmoothPixel(window_, image_.width, image_.height, x, y_, theta[x] & 0x7F);
    return;
  }
  // Long runs of one orientation (whole blocks share the steering) go through the vectorised
  // run filter; elsewhere each pixel takes its own kernel.
  constexpr int kLongRun = 12;
  int x = x0;
  while (x < x1) {
    const int t = theta[x] & 0x7F;
    int end = x + 1;
    while (end < x1 && (theta[end] & 0x7F) == t) ++end;
    if (end - x >= kLongRun || t >= kOrientationUnits) {
      SmoothInteriorRun(window_, x, end, t, out);
    } else {
      const FlatKernel& kernel = kernels_[t];
      for (; x < end; ++x) out[x] = SmoothFlat(centre_ + x, kernel);
    }
    x = end;
  }
}
#endif

void SmoothingWindow::SmoothRow(const std::uint8_t* theta, std::uint8_t* out) const {
  const int width = image_.width;
  constexpr int kEnd = 16;
  if (interiorRow_ && width >= 4 * kEnd) {
    // Sixteen pixels at either end with their border pixels, where the vector sweep takes them.
    const bool leftDone = SmoothSixteenAtEnd(0, theta, out);
    const bool rightDone = SmoothSixteenAtEnd(width - kEnd, theta, out);
    const int left = leftDone ? kEnd : kReach;
    const int right = rightDone ? width - kEnd : width - kReach;
    if (!leftDone) SmoothStretch(0, left, theta, out, true);
    SmoothStretch(left, right, theta, out, false);
    if (!rightDone) SmoothStretch(right, width, theta, out, true);
  } else if (interiorRow_) {
    const int left = std::min(kReach, width);          // border columns on the left
    const int right = std::max(left, width - kReach);  // first border column on the right
    SmoothStretch(0, left, theta, out, true);
    SmoothStretch(left, right, theta, out, false);
    SmoothStretch(right, width, theta, out, true);
  } else {
    // Rows the kernel reaches past, sixteen pixels at a time where the vector sweep takes them;
    // the last sixteen end at the row's end, writing the same values again to those before.
    for (int x = 0; x < width; x += kEnd) {
      const int at = width >= kEnd ? std::min(x, width - kEnd) : x;
      if (width < kEnd || !SmoothSixteenBorder(at, theta, out))
        SmoothStretch(at, std::min(at + kEnd, width), theta, out, true);
    }
  }
}

bool OrientedSmoothing(ImageView image, ImageView orientation) {
  if (orientation.width != image.width || orientation.height != image.height) return false;
  if (image.empty()) return true;
  SmoothingWindow window;
  if (!window.Start(image)) return false;
  for (int y = 0; y < image.height; ++y) {
    window.Advance(y);
    window.SmoothRow(orientation.rows[y], image.rows[y]);
  }
  return true;
}

}  // namespace engine

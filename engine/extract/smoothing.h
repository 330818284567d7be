// Box mean, local contrast normalisation and oriented smoothing of 8-bit images.
// All arithmetic is integer and every division truncates.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/extract/image.h"
#include "engine/extract/kernel_pairs.h"
#include "engine/extract/row_ring.h"
#include "engine/extract/tables.h"

namespace engine {

// Box mean of radius r, in place: every pixel becomes the sum of the (2r + 1) x (2r + 1)
// window centred on it, clipped to the image, divided by the number of pixels inside the
// clipped window. Every output is computed from the unfiltered image. Cost is constant per
// pixel whatever r. Returns false, leaving the image unchanged, when r is outside 0..100 or the
// row buffers cannot be allocated.
bool BoxMean(ImageView image, int radius);

// Local contrast normalisation of radius r. On entry `mean` holds the box mean of `source`
// with the same radius; on return it holds the normalised image: with m the local mean and
// o the mean of |mean - source| over the clipped window, lo = max(0, m - o) and
// hi = min(255, m + o); a pixel at or below lo becomes 0, at or above hi 255, in between
// (s - lo) * 255 / (hi - lo); where lo = hi the source pixel is kept. `source` is not changed.
// Returns false, leaving `mean` unchanged, when r is outside 0..100, the sizes differ or buffers
// cannot be had.
bool LocalNormalisation(ImageView source, ImageView mean, int radius);

// Oriented smoothing, in place: every pixel of `image` becomes its average along the
// orientation held in `orientation` (low seven bits; bit 7, the background mark, is ignored;
// 127 means undefined and gives the 3 x 3 mean). Interior pixels, at least 6 from every edge,
// use the full kernel with divisor 112211; border pixels use only the taps inside the image
// and divide by the weights used. Every output is computed from the unsmoothed image.
// Returns false (image unchanged) when the sizes differ or buffers cannot be had.
bool OrientedSmoothing(ImageView image, ImageView orientation);

// The smoothing of one pixel, for filters that decide per pixel whether and how to smooth
// (the ridge-following passes). `window[k]` is row y - 6 + k of the unsmoothed image,
// k = 0..12; entries for rows outside the image are never read (they may be null).
// theta is an orientation 0..119; any other value smooths like 127 (the 3 x 3 mean).
std::uint8_t SmoothPixel(const std::uint8_t* const window[2 * kSmoothingKernelReach + 1], int width, int height, int x,
                         int y, int theta);

// The same for the run of pixels x0..x1-1 of an interior row (6 <= y < height - 6,
// 6 <= x0 <= x1 <= width - 6) that all have orientation theta; much faster per pixel than
// SmoothPixel for runs of a few pixels or more.
void SmoothInteriorRun(const std::uint8_t* const window[2 * kSmoothingKernelReach + 1], int x0, int x1, int theta,
                       std::uint8_t* out);

// The kernel of one orientation as offsets from the centre pixel in an image whose rows lie a
// fixed stride apart, so that one pixel costs two loads and a multiply-add per tap.
struct FlatKernel {
  std::int32_t centre = 0;
  std::int32_t count = 0;
  std::int32_t offset[kSmoothingKernelMaxTaps] = {};
  std::int32_t weight[kSmoothingKernelMaxTaps] = {};
  // The same taps two by two for 16-bit multiply-adds: pair 0 is the centre with tap 0, pair j
  // the taps at pairOffset[j][0] and [1] (a tap of weight 0 fills an odd count); pairWeights[j]
  // holds the first weight in its low and the second in its high 16 bits.
  std::int32_t pairs = 0;
  std::int32_t pairOffset[(kSmoothingKernelMaxTaps + 2) / 2][2] = {};
  // The same offsets negated, so that both pixels of a tap are a base-plus-index load.
  std::int32_t pairBefore[(kSmoothingKernelMaxTaps + 2) / 2][2] = {};
  std::uint32_t pairWeights[(kSmoothingKernelMaxTaps + 2) / 2] = {};
  // The weight inside the image of a pixel c = 0..6 columns from its row's nearer end, in a row
  // whose kernel reaches past neither the top nor the bottom (and past one end only).
  std::int32_t sideWeight[kSmoothingKernelReach + 1] = {};
};

// Keeps the 13 unsmoothed rows around the row being smoothed while the image is rewritten
// top to bottom. Call Advance(y) before writing row y; Window() then gives the rows for
// SmoothPixel. Every row is kept twice in a ring of 26 rows, so the 13 rows of any window lie
// one after the other a fixed stride apart; each row has 6 zero pixels on either side and rows
// outside the image are zero, and a second ring marks with 1 the pixels inside the image, so
// that border pixels, too, are plain weighted sums (of pixels, and of the weights inside).
class SmoothingWindow {
 public:
  bool Start(ImageView image);
  void Advance(int y);
  const std::uint8_t* const* Window() const { return window_; }

  // The smoothing of pixel x of the current row (any pixel, border or interior).
  std::uint8_t Smooth(int x, int theta) const {
    if (interiorRow_ && x >= kSmoothingKernelReach && x < image_.width - kSmoothingKernelReach &&
        static_cast<unsigned>(theta) < static_cast<unsigned>(kOrientationUnits))
      return SmoothFlat(centre_ + x, kernels_[theta]);
    return SmoothPixel(window_, image_.width, image_.height, x, y_, theta);
  }
  // Smooths the pixels x0..x1-1 of the current row, each along its own orientation
  // theta[x] & 0x7F, into out. Interior pixels only unless `border`.
  void SmoothStretch(int x0, int x1, const std::uint8_t* theta, std::uint8_t* out, bool border) const;
  // The whole current row, each pixel along theta[x] & 0x7F.
  void SmoothRow(const std::uint8_t* theta, std::uint8_t* out) const;

  // The eight interior pixels x..x+7 of an interior row into out[x..x+7] when their
  // orientations (theta & 0x7F) are 0..119 with at most four different ones; otherwise
  // returns false and writes nothing (always false where 128-bit vectors are missing).
  bool SmoothEightInterior(int x, const std::uint8_t* theta, std::uint8_t* out) const;
  // The same for the sixteen pixels x..x+15, with any number of orientations; always false
  // where 256-bit vectors are missing.
  bool SmoothSixteenInterior(int x, const std::uint8_t* theta, std::uint8_t* out) const;
  // The same for the thirty-two pixels x..x+31 where they share one orientation or lie within a
  // few consecutive ones; always false where 512-bit vectors are missing.
  bool SmoothThirtyTwoInterior(int x, const std::uint8_t* theta, std::uint8_t* out) const;
  // The same for sixteen pixels x..x+15 of an interior row that may lie within the kernel's
  // reach of one end of the row (not both: the row is at least twice that wide).
  bool SmoothSixteenAtEnd(int x, const std::uint8_t* theta, std::uint8_t* out) const;
  // The same for sixteen pixels x..x+15 anywhere in the image, the kernel reaching past any end.
  bool SmoothSixteenBorder(int x, const std::uint8_t* theta, std::uint8_t* out) const;

 private:
  static std::int32_t FlatSum(const std::uint8_t* p, const FlatKernel& kernel) {
    std::int32_t sum = kernel.centre * p[0];
    for (int t = 0; t < kernel.count; ++t) sum += kernel.weight[t] * (p[-kernel.offset[t]] + p[kernel.offset[t]]);
    return sum;
  }
  static std::uint8_t SmoothFlat(const std::uint8_t* p, const FlatKernel& kernel) {
    return static_cast<std::uint8_t>(FlatSum(p, kernel) / kSmoothingKernelTotal);
  }
  // The same for a pixel whose kernel may reach outside the image: pixels there are 0 in the
  // ring and so are their inside marks, which sum to the weight inside the image.
  static std::uint8_t SmoothFlatInside(const std::uint8_t* p, const std::uint8_t* inside, const FlatKernel& kernel) {
    std::int32_t sum = kernel.centre * p[0];
    std::int32_t weight = kernel.centre * inside[0];
    for (int t = 0; t < kernel.count; ++t) {
      const std::int32_t o = kernel.offset[t];
      sum += kernel.weight[t] * (p[-o] + p[o]);
      weight += kernel.weight[t] * (inside[-o] + inside[o]);
    }
    return static_cast<std::uint8_t>(sum / weight);
  }
  // Columns from pixel x to the nearer end of the row, at most the kernel's reach.
  int SideDistance(int x) const { return std::min({x, image_.width - 1 - x, kSmoothingKernelReach}); }
  std::uint8_t* SlotRow(std::vector<std::uint8_t>& ring, int slot) {
    return ring.data() + static_cast<std::size_t>(slot) * static_cast<std::size_t>(stride_) + kSmoothingKernelReach;
  }

  ImageView image_;
  int stride_ = 0;   // width + 12
  int stored_ = 0;   // rows 0..stored_-1 have been copied into the ring
  int cleared_ = 0;  // rows height..cleared_-1 have been zeroed in the ring
  int y_ = 0;
  bool interiorRow_ = false;
  bool wide_ = false;                     // the 256-bit kernels may run
  bool widest_ = false;                   // the 512-bit ones may
  std::vector<std::uint8_t> ring_;        // 26 rows: row v in slots v % 13 and v % 13 + 13
  std::vector<std::uint8_t> inside_;      // the same layout: 1 on the pixels of the image
  const std::uint8_t* centre_ = nullptr;  // pixel 0 of the current row's copy
  const std::uint8_t* insideCentre_ = nullptr;
  const std::uint8_t* window_[2 * kSmoothingKernelReach + 1] = {};
  std::vector<FlatKernel> kernels_;
  const KernelPairs* pairs_ = nullptr;  // KernelPairs::Get(), looked up once
  // The members of the shared kernel pairs (kernel_pairs.h) as offsets in the ring, both ways,
  // with the pair's row of weights.
  struct PairOffsets {
    std::ptrdiff_t before[2], after[2];
    const std::uint32_t* weights;
  };
  PairOffsets pairOffsets_[KernelPairs::kMostPairs] = {};
};

}  // namespace engine

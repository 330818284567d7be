// Ridge orientation per 16 x 16 block and per pixel, with a confidence for each estimate.
//
// Both estimates sum absolute grey differences of every interior pixel p (not on the outermost
// rows or columns) along four directions: horizontal H = |p - left| + |p - right|, vertical
// V = |p - up| + |p - down|, falling diagonal Dd = |p - upleft| + |p - downright| and rising
// diagonal Du = |p - downleft| + |p - upright|, then interpolate the angle between the pair of
// neighbouring directions with the least change. Orientations are OrientationUnits 0..119
// (1.5 degrees, clockwise on the image from +x with y down), 127 = undefined. Confidence is
// 0 (strongly oriented) .. 255 (no usable orientation, or too little contrast).
#pragma once

#include <cstdint>
#include <vector>

#include "engine/extract/image.h"
#include "engine/extract/window_sums.h"

namespace engine {

struct OrientationEstimate {
  std::uint8_t orientation;  // 0..119, or 127 when undefined
  std::uint8_t confidence;   // 0..255
};

// Truncating division n / d for d != 0, |n| and |d| below 2^30 and |n / d| below 2^22, in
// single precision with one correction: rounding each operand and the quotient moves it by at
// most 3 * 2^-24 relative, under 3/4 below 2^22, so its truncation is the integer quotient or
// one either side, and the remainder tells which. A vector of floats divides twice the lanes
// of one of doubles in about the same time.
inline std::int32_t DivideSmallQuotient(std::int32_t n, std::int32_t d) {
  const std::int32_t an = n < 0 ? -n : n, ad = d < 0 ? -d : d;
  std::int32_t t = static_cast<std::int32_t>(static_cast<float>(an) / static_cast<float>(ad));
  const std::int32_t r = an - t * ad;
  t += (r >= ad ? 1 : 0) - (r < 0 ? 1 : 0);
  return (n ^ d) < 0 ? -t : t;
}

// Sentinel for OrientationRule: no contrast test.
inline constexpr std::int64_t kNoContrastThreshold = -1;

// The orientation rule on four window sums h (horizontal), e (falling diagonal), g (vertical)
// and f (rising diagonal); e and f already scaled by 71 / 100. When the largest of the four
// does not exceed contrastThreshold the confidence is 255 (the orientation is kept); pass
// kNoContrastThreshold to skip that test.
OrientationEstimate OrientationRule(std::int64_t h, std::int64_t e, std::int64_t g, std::int64_t f,
                                    std::int64_t contrastThreshold);

// Sums of H, V, Dd and Du over the (2r + 1)^2 window centred on every pixel, clipped to the
// image, counting only interior pixels; rows come out top to bottom at constant cost per pixel.
// Producing row y reads source rows up to y + r + 1 and never again a row above y, so a filter
// may overwrite source row y as soon as row y's sums are out (radius >= 1).
class DirectionalWindowSums {
 public:
  // Returns false when the buffers cannot be allocated.
  bool Start(ImageView source, int radius);
  // Produces the sums of the next row (row 0 on the first call); returns its index.
  int Next();

  const std::int32_t* H() const { return window_[0].data(); }
  const std::int32_t* Dd() const { return window_[1].data(); }
  const std::int32_t* V() const { return window_[2].data(); }
  const std::int32_t* Du() const { return window_[3].data(); }
  // Interior pixels inside the clipped window of pixel x of the current row.
  int Count(int x) const;
  // Interior rows inside the current row's window (Count changes only with them).
  int WindowRows() const { return windowRows_; }
  int radius() const { return radius_; }

 private:
  void EnterRow(int v);
  void LeaveRow(int v);
  void ExchangeRows(int entering, int leaving);
  std::int32_t* PairedRow(int v, int pair);
  void EnterPairedRow(int v);
  void SlidePairedRows(const std::int32_t* const entering[2], const std::int32_t* const leaving[2]);

  ImageView source_;
  int radius_ = 0;
  int row_ = -1;
  int windowRows_ = 0;  // interior rows inside the current row's window
  std::uint16_t* Differences(int v, int direction);

  // Small radii take the row sums across first, two directions to an entry (H and Dd, V and
  // Du, the second one shifted up by 16 bits); larger ones sum down the columns first.
  bool paired_ = false;
  std::vector<std::uint16_t> differences_;  // ring of 2r + 2 rows, each 4 planes of width values
  std::vector<std::int32_t> pairedSums_;    // ring of 2r + 2 rows, each 2 planes of paired row sums
  std::vector<std::int32_t> zeros_;         // a row that is not inside the image
  PaddedRow columns_[4];                    // per column, sums over the window's rows (paired: the
                                            // first two hold the entering row's paired differences)
  std::vector<std::int32_t> window_[4];     // per pixel of the current row, window sums
};

// The orientation rule (no contrast test, sums not rescaled) on every pixel of the current row
// of `sums`, diagonal sums scaled by 71 / 100 first. `confidence` may be null when only the
// orientation is wanted.
void EstimateRowOrientation(const DirectionalWindowSums& sums, int width, std::uint8_t* orientation,
                            std::uint8_t* confidence);

// Block orientation estimate over blocks of 16 pixels. `image` is the (smoothed, normalised)
// grey image; the three block images are blockColumns x blockRows with
// blockColumns = (width + 15) / 16 and blockRows = (height + 15) / 16.
// Writes the fine orientation into blockOrientation, its confidence into blockConfidence, and
// into blockSteering the fine orientation kept only where it lies within 15 units of the
// coarse orientation (2 x 2-block cells over 3 x 3 cells) and replaced by the coarse one
// elsewhere. contrastFloor is the setting blockContrast (17). Returns false when a block image
// is too small or buffers cannot be had.
bool BlockOrientationEstimate(ImageView image, int contrastFloor, ImageView blockOrientation, ImageView blockSteering,
                              ImageView blockConfidence);

// The coarse pass alone, exposed for pictures and tests: orientation and confidence per cell of
// 2 x 2 blocks, cellColumns = (blockColumns + 1) / 2 by cellRows = (blockRows + 1) / 2.
bool CoarseOrientationEstimate(ImageView image, int contrastFloor, ImageView cellOrientation, ImageView cellConfidence);

// Whether the steering map keeps a fine orientation next to a coarse one (both 0..119).
bool SteeringKeepsFine(int fine, int coarse);

// Background blocks: a block whose 3 x 3 neighbourhood (clipped, itself included) holds 4 or
// fewer blocks with confidence below `bound` (blockConfidence, 207) becomes 255 in
// blockOrientation.
void BackgroundBlocks(ImageView blockOrientation, ImageView blockConfidence, int bound);

// Pixel orientation estimate over a (2r + 1)^2 window (r = 12), sums rescaled to the full
// window where it is clipped. `orientation` (same size as `image`) receives the orientation of
// every pixel; `image` is overwritten with the confidence of every pixel. contrastFloor is the
// setting pixelContrast (23). Returns false (nothing written) when the sizes differ or buffers
// cannot be had.
bool PixelOrientationEstimate(ImageView image, ImageView orientation, int radius, int contrastFloor);

}  // namespace engine

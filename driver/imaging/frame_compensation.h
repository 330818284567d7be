// Frame compensation: combines the empty-sensor background with the two
// frames of a capture (the first frame and the final, correctly exposed one)
// into one evenly lit, contrast-normalised fingerprint image. Statistics are
// taken at half resolution (every second pixel of every second row) from 9 x 9
// box means over integral images and sliding 9 x 9 extremes.
#pragma once

#include <cstdint>
#include <vector>

#include "driver/sensor/image.h"

namespace driver {

struct CompensationParams {
  float detailGain = 0.0f;    // g: weight of the stretched-detail term
  float contrastGain = 0.2f;  // k: weight of the local contrast term
  int outputOffset = 0;       // t: added to every output pixel
  int rampCentre = 216;       // u: the contrast ramp starts at half-resolution column u / 2
  int rampStrength = 64;      // v: how much the ramp adds at the right edge (of 256)
  float sharpening = 0.0f;    // no sharpening step is carried; only 0 is meaningful
};

// Holds the scratch images between calls; they grow only when a larger frame
// comes. Not shared with any other part of the device.
class FrameCompensator {
 public:
  // background, first, final and output are width x height 8-bit images (the
  // output is sized when empty). Rows are read at each image's own width; the
  // statistics cover the even-sized 2w x 2h block (w = width / 2, h = height /
  // 2), and an odd last column or row of the output repeats its neighbour.
  // Frames smaller than 18 x 18 half-resolution pixels are copied unchanged.
  void CompensateFrame(const GrayImage& background, const GrayImage& first, const GrayImage& final, GrayImage& output,
                       int height, int width, const CompensationParams& params);

 private:
  using Half = std::vector<std::uint8_t>;
  void Resize(int w, int h);

  int w_ = 0, h_ = 0;
  Half bgH_, f1H_, f2H_, bgM_, f1M_, f2M_, min_, max_, minM_, maxM_, w1_, tmp_;
  std::vector<std::int8_t> corr_;
  std::vector<std::uint8_t> fc1_, fc2_;
  std::vector<std::int32_t> integral_;
  std::vector<std::uint8_t> colMin_, colMax_;
  std::vector<int> ramp_;
};

}  // namespace driver

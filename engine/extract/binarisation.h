// Binarisation of the smoothed grey image into ridges (0) and valleys (255), with a threshold
// window that adapts to the local ridge density, the 3 x 3 majority clean-up, and the ridge
// density measure of a finished ridge image.
//
// Window means are box means over the window clipped to the image, divided by the number of
// pixels inside it (truncated). A pixel of a binary image is a border pixel when its 3 x 3
// neighbourhood holds both values. A foreground pixel is one whose pixel-orientation byte has
// bit 7 clear. The filters below return false (image unchanged) for a negative half-size
// or when buffers cannot be had.
#pragma once

#include <cstdint>

#include "engine/extract/image.h"

namespace engine {

struct BinarisationWindows {
  int small = 3;          // half-size of the 7 x 7 window
  int medium = 5;         // half-size of the 11 x 11 window
  int large = 7;          // half-size of the 15 x 15 window
  int highDensity = 130;  // at or above: small window
  int lowDensity = 115;   // below: large window
};

// binary = 255 where grey >= (mean over small window + mean over large window) / 2, else 0.
// `grey` is unchanged; both images have the same size.
bool BinariseByMeans(ImageView grey, ImageView binary, const BinarisationWindows& windows);

// In place: every pixel of `binary` becomes the share of border pixels among the foreground
// pixels of the (2 radius + 1)^2 window around it (the image's outermost rows and columns never
// count), scaled to 0..255 and corrected for the pixel's ridge orientation; 0 where the window
// holds no foreground or the orientation is undefined. Counts are taken on the binary image as
// it was before the pass.
bool BorderDensity(ImageView binary, ImageView orientation, int radius);

// In place on `grey`: 255 where the pixel is at or above the mean of the window chosen by the
// density in `density` (small, medium or large window for high, middle or low density), else
// 0. All means are taken on the image as it was before the pass.
bool DensitySteeredBinarisation(ImageView grey, ImageView density, const BinarisationWindows& windows);

// In place: every pixel off the outermost rows and columns becomes 255 when five or more of
// its 3 x 3 neighbourhood (before the pass) are 255, else 0; then the outermost rows and
// columns are set to 255.
bool MajorityFilter(ImageView binary);

// Share of border pixels among the foreground pixels off the outermost rows and columns,
// scaled to 0..255 (truncated); 0 without foreground.
std::uint8_t RidgeDensity(ImageView binary, ImageView orientation);

}  // namespace engine

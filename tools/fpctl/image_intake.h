// The image commands' intake of image files: a frame from a large-area reader, where the
// finger covers a small part and the rest is an even background, is cut down to the finger
// area with a margin before it becomes a sample, the way a sensor delivers only its window.
// Without the cut such a frame fails the engine's contrast test although the print is plain.
#pragma once

#include <string>

#include "tools/imageio/imageio.h"

namespace fpctl {

// The switch that keeps frames whole, and its help line.
inline constexpr const char* kNoCropFlag = "no-crop";
extern const char* const kNoCropHelp;

// A rectangle of the image, in its pixels.
struct CropBox {
  int left = 0, top = 0, width = 0, height = 0;
};

// The finger area of the image with a margin (about 1.6 mm at the image's resolution `ppi`):
// the bounding box of the blocks that hold ridges, after isolated specks are dropped. The
// whole image when the box would keep more than three quarters of it (a sensor's own window:
// trimming it would only move the extractor's borders) or when no block holds ridges.
CropBox FingerArea(const imageio::GreyImage& image, int ppi);

// The pixels inside the box.
imageio::GreyImage Cropped(const imageio::GreyImage& image, const CropBox& box);

// The image as it becomes a sample: cut to FingerArea unless `keepWhole`. `box` (may be
// null) receives the part kept, so that positions can be given in the file's own pixels.
imageio::GreyImage TakeImage(const imageio::GreyImage& image, int ppi, bool keepWhole, CropBox* box = nullptr);

}  // namespace fpctl

// Foreground marking of the pixel orientation image.
#pragma once

#include <span>

#include "engine/extract/image.h"
#include "engine/extract/singular_points.h"

namespace engine {

// Marks background pixels by setting bit 7 of `orientation`. A pixel is foreground when more
// than half of the (2r + 1)^2 window (r = 16: more than 544 pixels), counted on the window
// clipped to the image, has confidence below `bound` (foregroundConfidence, 196), or when a
// singular point lies at squared distance below r^2 from it. `confidence` is the per-pixel
// confidence of the pixel orientation estimate (same size). Returns the mean confidence of the
// foreground pixels (truncated), or 255 when there is none; -1 (nothing marked) when the two
// images differ in size, r is negative or buffers cannot be had.
int ForegroundMarking(ImageView orientation, ImageView confidence, std::span<const SingularPoint> points, int radius,
                      int bound);

}  // namespace engine

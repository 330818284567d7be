// Smoothing of the first ridge image along its own ridges: passes that estimate the
// orientation from the very image they smooth, a fresh orientation estimate that gives every
// pixel a number of extra smoothing passes from its orientation confidence, and the repeated
// smoothing that spends those passes.
#pragma once

#include <span>

#include "engine/extract/image.h"
#include "engine/extract/singular_points.h"

namespace engine {

struct SmoothingLevelSettings {
  int confidenceCap = 30;
  int confidenceFloor = 20;
  int levelBase = 0;
  int levelScale = 4;
};

// One pass: the orientation of every pixel from the directional sums of `image` over the
// (2 radius + 1)^2 window (clipped, not rescaled, no contrast test), then the oriented smoothing
// along it; everything is read from the image as it was at the start of the pass.
bool SelfSteeredSmoothing(ImageView image, int radius);

// Re-estimates the orientation of `image` into `orientation` (keeping each pixel's background
// bit) and writes a smoothing level 0..7 into the low three bits of `levels` (its upper bits are
// kept): foreground pixels farther than 3 pixels from every singular point get more levels the
// weaker their orientation (higher confidence value), background and points none.
bool OrientationAndLevels(ImageView image, ImageView orientation, ImageView levels,
                          std::span<const SingularPoint> points, int radius, const SmoothingLevelSettings& settings);

// The smoothing level for a confidence value 0..255.
int SmoothingLevel(int confidence, const SmoothingLevelSettings& settings);

// Passes over the image until no pixel has a level left: each pass smooths every pixel with a
// level above 0 along its orientation (from the image at the start of the pass) and lowers
// its level by one. Afterwards the low three bits of `levels` are 0. Returns the number of
// passes run (including the last one that found nothing), or -1 when buffers cannot be had.
int RepeatedSmoothing(ImageView image, ImageView orientation, ImageView levels);

}  // namespace engine

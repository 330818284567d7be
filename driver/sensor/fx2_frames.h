// Frame arithmetic of the controller family that needs no device: the
// exposure estimate of a raw frame, widening a half-width frame, and the test
// that a finger covers enough of the window.
#pragma once

#include <cstdint>
#include <vector>

#include "driver/sensor/image.h"

namespace driver {

// The integration value the next frame should use, from the grey levels of
// this one: background and ridge levels from its histogram, a dark floor
// from its darkest pixels, clamped to [minimum, maximum] (the maximum first).
// Returns reference unchanged when the frame has no ridge level to go by.
std::int32_t CalculateExposureA(const GrayImage& frame, std::int32_t minimum, std::int32_t maximum,
                                std::int32_t reference);

// Widens a 640 x 408 half-width frame into a 1240 x 422 standard frame
// (every second column interpolated, the last 14 rows white). 1 done; 0
// refused (half too small or std not 1240 x 422), nothing changed.
std::int32_t SetInStdBuffer(const GrayImage& half, GrayImage& standard);

// Whether a finger covers enough of the window: the average of frames a and b
// goes to average, edge strength at a grid of sample points to edge, and
// blocks of blockWidth x blockHeight with more than five edge points count as
// good; true when good blocks x 1000 / blocks >= threshold x 4. counters is
// resized to the number of blocks. mean (optional) gets the mean smoothed
// level of the sample points. Every image must be at least width x height.
bool CheckFingerArea(const GrayImage& a, const GrayImage& b, GrayImage& average, GrayImage& edge,
                     std::vector<std::int32_t>& counters, int blockWidth, int blockHeight, int width, int height,
                     int threshold, int* mean);

// What a capture does with its first frame, given the stored exposure e and
// the first frame's estimate e1: keep it (e - 150 < e1 <= e), scale its
// darkness to e1 (e < e1 < e + 150), or take a second frame.
enum class ExposurePath { kKeepFrame, kScaleFrame, kSecondFrame };
ExposurePath ChooseExposurePath(std::int32_t e, std::int32_t e1);

// final = 255 - (255 - first) x e1 / e per pixel (a copy when e <= 0).
void ScaleDarkness(const GrayImage& first, GrayImage& final, std::int32_t e1, std::int32_t e);

// Stretches the frame from its darkest pixel m: v -> (v - m) x 256 / (256 - m).
// Returns m; a frame whose darkest pixel is 0 is left as it is.
int NormaliseFromDarkest(GrayImage& frame);

// Turns a frame upside down in place.
void FlipVertically(GrayImage& frame);

}  // namespace driver

// Small image builders shared by the extraction tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>

#include "engine/extract/image.h"

namespace engine::testing {

inline Image MakeImage(int width, int height, const std::function<int(int x, int y)>& value) {
  Image image;
  image.Allocate(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) image.at(x, y) = static_cast<std::uint8_t>(value(x, y));
  return image;
}

inline Image Flat(int width, int height, int value) {
  return MakeImage(width, height, [=](int, int) { return value; });
}

inline Image Noise(int width, int height, std::uint32_t seed) {
  std::mt19937 rng(seed);
  return MakeImage(width, height, [&](int, int) { return static_cast<int>(rng() % 256); });
}

// Straight ridges along the orientation `units` (1.5 degrees each, clockwise with y down),
// cosine profile with the given period in pixels.
inline Image Stripes(int width, int height, double units, double period = 9.0) {
  const double t = units * 1.5 * M_PI / 180.0;
  const double nx = -std::sin(t), ny = std::cos(t);  // across the ridges
  return MakeImage(width, height, [=](int x, int y) {
    return static_cast<int>(std::lround(128 + 100 * std::cos(2 * M_PI * (x * nx + y * ny) / period)));
  });
}

// Folded difference of two orientations in units (0..60).
inline int UnitDistance(int a, int b) {
  const int d = std::abs(a - b) % 120;
  return d > 60 ? 120 - d : d;
}

}  // namespace engine::testing

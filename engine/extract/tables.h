// The constant tables of feature extraction, all in this one module.
#pragma once

#include <cstdint>

#include "engine/extract/feature_set.h"

namespace engine {

// ---- Smoothing kernel -------------------------------------------------------------------
// One row per orientation 0..119. Each tap stands for the two pixels (y - dy, x - dx) and
// (y + dy, x + dx), both with the tap's weight; dy <= 0 and dx < 0 when dy == 0. The centre
// weight plus twice every tap weight is kSmoothingKernelTotal in every row. The weights count
// the sample points of an 11 x 1 pixel rectangle along the orientation that fall on each pixel
// (101 x 101 points per unit square); gen/make_tables.cpp computes them.
inline constexpr int kSmoothingKernelMaxTaps = 15;
inline constexpr int kSmoothingKernelTotal = 112211;
inline constexpr int kSmoothingKernelReach = 6;  // largest |dy| or |dx| of any tap

struct SmoothingKernelTap {
  std::int8_t dy;
  std::int8_t dx;
  std::int16_t weight;
};

struct SmoothingKernelRow {
  std::int16_t centre;
  std::uint8_t count;  // taps in use, 5..15
  SmoothingKernelTap taps[kSmoothingKernelMaxTaps];
};

extern const SmoothingKernelRow SmoothingKernel[kOrientationUnits];

// ---- Vector angle table -----------------------------------------------------------------
// VectorAngleTable[dy][dx] = atan2(dy, dx) in whole degrees, rounded; [0][0] = 90.
inline constexpr int kVectorAngleTableSize = 50;
extern const std::uint8_t VectorAngleTable[kVectorAngleTableSize][kVectorAngleTableSize];

}  // namespace engine

// ---- Binarisation and skeleton tables (appended below) --------------------------------------

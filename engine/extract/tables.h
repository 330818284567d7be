// The constant tables of feature extraction, all in this one module.
#pragma once

#include <cstdint>

#include "engine/features/feature_set.h"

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

namespace engine {

// Orientation correction of the border density, percent, indexed by the low seven bits of a
// pixel orientation byte: 100 - 22 sin^2(3 theta degrees), rounded half up, for 0..59,
// repeated for 60..119; 120..127 (undefined) give 0. Ridges crossing the pixel grid
// diagonally show more border pixels per ridge, which the correction takes back out.
extern const std::uint8_t DensityCorrection[128];

// Neighbour codes: bit 0..7 set when N, NE, E, SE, S, SW, W, NW is a ridge pixel (0).
// ThinningDeletable1/2[code] is 1 when the first/second thinning sub-iteration removes a
// ridge pixel with that code.
extern const std::uint8_t ThinningDeletable1[256];
extern const std::uint8_t ThinningDeletable2[256];
// Number of background-to-ridge changes going round N, NE, ..., NW and back to N.
extern const std::uint8_t CrossingNumber[256];

// SineTable[a] = round(100 sin a degrees), CosineTable[a] = round(100 cos a degrees), a = 0..359.
extern const std::int8_t SineTable[360];
extern const std::int8_t CosineTable[360];

}  // namespace engine

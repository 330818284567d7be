// One pairing of every position the smoothing kernels use, shared by all orientations, so that
// pixels of different but close orientations can be smoothed together: each pair's pixel sums
// are loaded once and every pixel takes the pair's weights of its own orientation.
#pragma once

#include <cstdint>

#include "engine/extract/tables.h"
#include "engine/features/feature_set.h"

namespace engine {

struct KernelPairs {
  // The centre and the tap positions of every orientation, at most 64 pairs (one mask word).
  static constexpr int kMostPairs = 32;
  // Orientation runs of up to this many consecutive values (counted round 119 -> 0) share one
  // lookup of eight weights, or of twice eight.
  static constexpr int kSpan = 16;
  // Weights are stored for orientations 0..kWeightColumns-1, the values past 119 repeating 0..,
  // so that sixteen consecutive ones from any start 0..119 are two loads.
  static constexpr int kWeightColumns = kOrientationUnits + kSpan;

  int count = 0;  // pairs in use; pair 0 holds the centre (position 0, taken once, not twice)
  // Position (dy, dx) of both members of each pair, as the kernel taps give them: a member
  // stands for the pixels at -(dy, dx) and +(dy, dx). A pair with a single position repeats
  // (0, 0) with weight 0 as its second member.
  std::int8_t dy[kMostPairs][2] = {};
  std::int8_t dx[kMostPairs][2] = {};
  // weights[j][theta]: the first member's weight in the low, the second's in the high 16 bits.
  alignas(32) std::uint32_t weights[kMostPairs][kWeightColumns] = {};
  // Bit j set when pair j has a weight for an orientation in start..start+span (mod 120),
  // span 0..kSpan-1; bit 0 (the centre) is left out, since every orientation has it.
  std::uint32_t used[kOrientationUnits][kSpan] = {};

  // The pairing of SmoothingKernel, built once.
  static const KernelPairs& Get();
};

}  // namespace engine

// Grows a ridge pattern along given orientation and period fields by iterated oriented
// Gabor filtering from a few random seeds: each pass spreads the ridges outwards and
// straightens them along the flow, and where growing fronts meet, ridge endings and
// bifurcations form on their own.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/fingers/random.h"

namespace sim {

struct RidgeField {
  int width = 0;
  int height = 0;
  std::vector<float> orientation;    // radians, image convention, per pixel
  std::vector<float> period;         // pixels, per pixel
  std::vector<std::uint8_t> region;  // 1 where ridges are grown
};

// Returns values about -1 (valley) .. +1 (ridge) per pixel; 0 outside the region.
std::vector<float> GrowRidges(const RidgeField& field, Rng& rng);

}  // namespace sim

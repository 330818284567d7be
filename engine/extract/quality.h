// The sample quality score 0..100 of a finished feature set.
#pragma once

#include <cstdint>

#include "engine/features/feature_set.h"

namespace engine {

// 20 when value >= high, 0 when value <= low, else (value - low) * 20 / (high - low), truncated.
int RampScore(int value, int low, int high);

// Quality from the finger area of the map, the blocks and minutiae well inside it and away from
// singular points, and the mean foreground confidence of the orientation estimate (0 = strongly
// oriented). 0 when fewer than 8 minutiae remain.
std::uint8_t QualityScore(const FeatureSet& featureSet, const GlobalFeatures& globalFeatures, int meanConfidence);

}  // namespace engine

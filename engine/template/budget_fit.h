// Shrinks a feature set until its compact template fits a byte budget: crops the grid to
// its defined blocks, then trims 16-pixel strips from the side farthest from the mean
// minutia position, shifts minutiae and map, and drops minutiae left outside the map.
// Sets the record and map forms in the extractor state.
#pragma once

#include <cstddef>

#include "engine/extract/feature_set.h"

namespace engine {

void FitToBudget(ExtractorState& state, FeatureSet& features, std::size_t budget);

}  // namespace engine

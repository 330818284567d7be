// Fitting a feature set to the byte budget of its compact template: crop to the blocks with a
// defined orientation, choose the minutia and map encodings, and trim towards the centre of
// the print until the template fits.
#pragma once

#include "engine/features/feature_set.h"
#include "engine/features/template_size.h"

namespace engine {

// Crops featureSet to the bounding box of its defined blocks and, when the template would
// still exceed `budget` bytes, trims 16-pixel strips from the side farthest from the centre
// (the mean core when globalFeatures holds one, else the mean minutia) until it fits.
// Coordinates become relative to the box's top-left corner; the singular points of
// globalFeatures (may be null) are shifted the same way. Sets state.bytesPerMinutia and
// state.packedMap. Does nothing when the set holds no minutia or no defined block. Returns the
// pixel position of the new origin in the old coordinates ({0, 0} when nothing was done).
struct CropOrigin {
  int left = 0;
  int top = 0;
};
CropOrigin FitTemplateBudget(ExtractorState& state, FeatureSet& featureSet, GlobalFeatures* globalFeatures, int budget);

// Removes, keeping the order of the rest, every minutia outside the map
// (x < 0, y < 0, x / 16 >= mapColumns or y / 16 >= mapRows).
void DropOutsideMap(FeatureSet& featureSet);

}  // namespace engine

// Finger minutiae records (international 2005 or American 2004 layout) as input to the
// commands that compare: each finger view becomes the features the matcher takes, at the
// engine's working resolution. A record holds minutiae only, so what the matcher also reads
// is derived from them: the block orientation map from the minutiae's directions (a minutia
// points along its ridge), the spread of each minutia from its quality.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/features/feature_set.h"
#include "tools/fpctl/support_features.h"
#include "tools/interchange/minutiae_record.h"

namespace fpctl {

// Whether the bytes are a finger minutiae record: told by their content (the record's
// "FMR" header), not by a file name.
bool LooksLikeMinutiaeRecord(const std::vector<std::uint8_t>& bytes);

// One feature pair per finger view of the record. Fails with a reason for a record that does
// not decode, one without a stated resolution, or one with no view holding minutiae.
bool FeaturesFromRecord(const std::vector<std::uint8_t>& bytes, std::vector<FeaturePair>& entries, std::string& error);

// One view's minutiae at `xPpi` x `yPpi` into `pair`, coordinates scaled to 550 ppi.
// Minutiae that land outside the largest image the engine takes (1024 pixels a side) are
// left out. `width` and `height` (pixels at the record's resolution, 0 when unknown) bound
// the orientation map.
void ViewFeatures(const interchange::FingerView& view, int xPpi, int yPpi, int width, int height, FeaturePair& pair);

// The block orientation map the minutiae imply: each block within reach of a minutia takes
// the distance-weighted mean ridge orientation of the minutiae near it (directions averaged
// as doubled angles, since a ridge has no sense); blocks out of reach are background.
void OrientationMapFromMinutiae(engine::FeatureSet& features, int width, int height);

}  // namespace fpctl

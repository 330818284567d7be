// Minutiae read from a repaired ridge skeleton (ridges 0): ridge endings and bifurcations with
// their directions and orientation spread, the filters that reject unreliable candidates, and
// the compaction of the survivors.
#pragma once

#include "engine/extract/extract_parameters.h"
#include "engine/features/extraction_result.h"
#include "engine/extract/image.h"

namespace engine {

// Direction of the ridge ending at (x, y) in degrees (from the ridge towards the ending), or
// -20 when fewer than 15 pixels of ridge lie behind it. The skeleton is left as it was.
int EndingDirection(ImageView skeleton, int x, int y);

// Direction of the bifurcation at (x, y): the bisector of the two branches that enclose the
// smallest angle, each taken from the branch towards the bifurcation; or a negative reject
// mark (-666 short branch, -20 all branches within 90 degrees, -30 short fork). The skeleton
// is left as it was.
int BifurcationDirection(ImageView skeleton, int x, int y);

// Orientation spread 0..255 around (x, y): the mean folded orientation difference to the pixel
// over the 21 x 21 window (pixels with undefined orientation left out), 0 for a pixel
// without orientation.
int OrientationSpread(ImageView orientation, int x, int y);

// Appends the candidates of foreground skeleton pixels in raster order (rejected ones with a
// negative angle) to `result`; at most 1000, and only those more than 6 pixels inside the image.
void DetectMinutiae(ImageView skeleton, ImageView orientation, ExtractionResult& result);

struct MinutiaeFilterSettings {
  bool facingPairs = true;   // facingPairFilter
  bool patchTest = true;     // keepInputCopy
  int meanConfidence = 255;  // mean foreground confidence; the patch test runs below 96
};

// Marks rejected candidates with a negative angle: crowding, facing pairs, border and
// background, and (with the input copy) the ridge-contrast test of the surroundings.
void FilterMinutiae(const ImageView* inputCopy, ImageView orientation, ExtractionResult& result,
                    const MinutiaeFilterSettings& settings);

// The patch test for one candidate: false when the input around the minutia, sampled along
// its direction, shows too little contrast across the ridges.
bool PassesPatchTest(ImageView input, int x, int y, int angle);

// Removes the candidates with a negative angle, keeping the order of the rest.
void CompactCandidates(ExtractionResult& result);

}  // namespace engine

// Thinning of a ridge image (ridges 0, valleys 255) to a one-pixel-wide skeleton.
#pragma once

#include "engine/extract/image.h"

namespace engine {

// In place. Small valley holes (a 255 pixel with six or more ridge neighbours) are filled
// first; two-pass parallel thinning then runs until nothing changes; a final raster pass
// closes one-pixel gaps in lines and removes the middle of T-shaped corners. The outermost
// rows and columns are never changed. Returns false when scratch memory cannot be had.
bool ThinRidges(ImageView image);

}  // namespace engine

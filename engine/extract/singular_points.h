// Singular points of the ridge flow (cores, deltas, whorl centres): detection on the block
// orientation map with a two-ring Poincare index, merging of neighbouring detections, location
// to the pixel on the pixel orientation image, and a direction for each point.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/extract/image.h"

namespace engine {

// A detection on the block grid. kind is the Poincare index in half turns (never 0).
struct BlockPoint {
  int column;
  int row;
  std::int8_t kind;
};

// A located point, as stored in GlobalFeatures.
struct SingularPoint {
  int x;  // pixels
  int y;
  int direction;  // degrees 0..359, counter-clockwise with y up
  std::int8_t kind;
};

inline constexpr std::size_t kMaxPoints = 100;

// Direction of the vector from (x2, y2) to (x1, y1) in degrees 0..359, counter-clockwise from
// +x with y pointing up, from the 50 x 50 angle table (long vectors are halved until they fit).
// Equal points give 270.
int VectorAngle(int x1, int y1, int x2, int y2);

// Poincare index in half turns of a closed ring of orientation bytes; 0 when some entry is
// exactly 60 units from the direction chosen for the entry before it (ambiguous).
int PoincareIndex(const std::uint8_t* ring, int n);

// Detections on the block orientation map (255 = background) over the full blocks
// fullColumns x fullRows: every block two or more blocks from the edges whose two rings
// (8 and 12 blocks) contain no background and give agreeing, non-zero indices. At most 100.
std::vector<BlockPoint> DetectSingularPoints(ImageView blockOrientation, int fullColumns, int fullRows);

// Orientation variance of pixel (x, y): 0 when its orientation is 127, otherwise the sum over
// the 5 x 5 pixels around it (inside the image) whose orientation is not 127 of their
// difference to it, folded to 0..60.
int OrientationVariance(ImageView orientation, int x, int y);

// Direction in degrees of a point at (cx, cy) from the pixel orientation image: of the rays
// ending on the ring of radius 40, the one along which the orientation agrees best with the
// ray itself.
int SingularPointDirection(ImageView orientation, int cx, int cy);

// Merges detections closer than 2 blocks into clusters (a cluster mixing kinds is dropped),
// locates each cluster at the pixel of largest orientation variance and gives it a direction.
// `orientation` is the pixel orientation image; blocks are blockSize pixels (16). At most 100.
std::vector<SingularPoint> RefineSingularPoints(std::span<const BlockPoint> blockPoints, ImageView orientation,
                                                int blockSize);

// The clusters alone (indices into blockPoints, members in joining order), for tests and pictures.
std::vector<std::vector<int>> ClusterBlockPoints(std::span<const BlockPoint> blockPoints);

}  // namespace engine

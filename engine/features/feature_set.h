// The feature records shared by extraction, templates, matching and the engine adapter.
//
// Coordinates are pixels of the image handed to extraction (x right, y down, origin top-left),
// shifted by the crop that extraction applies at the end.
//
// BlockMap: the image is cut into 16 x 16 blocks; block (r, c) covers rows 16r..16r+15 and
// columns 16c..16c+15. A map byte is 0..119 (ridge orientation in OrientationUnits of 1.5
// degrees, clockwise on the image from +x with y down, modulo 180 degrees), 127 (inside the
// finger but orientation undefined) or 255 (background). Bytes outside mapRows x mapColumns
// hold 255.
#pragma once

#include <cstdint>

namespace engine {

inline constexpr int kMaxMinutiae = 1000;
inline constexpr int kMaxSingularPoints = 100;
inline constexpr int kMapSize = 64;    // the map has 64 rows of 64 bytes
inline constexpr int kBlockSize = 16;  // pixels per block side

// OrientationUnit: 1.5 degrees; 120 units make half a turn.
using OrientationUnit = std::uint8_t;
inline constexpr int kOrientationUnits = 120;
inline constexpr std::uint8_t kOrientationUndefined = 127;
inline constexpr std::uint8_t kBackground = 255;
inline constexpr std::uint8_t kBackgroundBit = 0x80;  // marks a background pixel in a pixel orientation image

// A map byte is "defined" when it holds an orientation (neither 127 nor 255).
inline constexpr bool IsDefined(std::uint8_t mapByte) {
  return (mapByte & 0x7F) != 0x7F;
}

inline constexpr std::int8_t kRidgeEnding = 0;
inline constexpr std::int8_t kBifurcation = 1;

struct FeatureSet {
  std::int32_t count;                    // valid minutiae, 0..1000; entries beyond count must not be read
  std::int16_t* x;                       // column, pixels
  std::int16_t* y;                       // row, pixels
  std::int16_t* angle;                   // degrees 0..359, counter-clockwise with y up: direction (cos a, -sin a)
  std::uint8_t* spread;                  // orientation spread around the minutia, 0 = perfectly regular
  std::uint8_t* kind;                    // 0 ridge ending, 1 bifurcation
  std::uint8_t mapColumns;               // block columns in use, 0..64
  std::uint8_t mapRows;                  // block rows in use, 0..64
  std::uint8_t map[kMapSize][kMapSize];  // the BlockMap, row stride 64
};

struct GlobalFeatures {
  std::uint8_t ridgeDensity;  // share of ridge-border pixels in the finger area, 0..255
  std::uint8_t quality;       // 0..100
  std::int32_t pointCount;    // singular points, 0..100
  std::int16_t pointX[kMaxSingularPoints];
  std::int16_t pointY[kMaxSingularPoints];
  std::int16_t pointDirection[kMaxSingularPoints];  // degrees 0..359, same convention as a minutia angle
  std::int8_t pointKind[kMaxSingularPoints];        // Poincare index in half turns: +1 core, -1 delta, +-2 whorl
};

// Fixed settings of the extractor plus the two template-encoding choices it makes.
struct ExtractorState {
  std::int32_t enhancementPath = 1;              // density-steered binarisation
  std::int32_t smallWindow = 3;                  // half-size of the 7 x 7 binarisation window
  std::int32_t mediumWindow = 5;                 // half-size of the 11 x 11 window
  std::int32_t largeWindow = 7;                  // half-size of the 15 x 15 window
  std::uint8_t highDensity = 130;                // density at or above which the small window is used
  std::uint8_t lowDensity = 115;                 // density below which the large window is used
  std::uint8_t pixelContrast = 23;               // contrast floor of the pixel orientation estimate
  std::uint8_t blockContrast = 17;               // contrast floor of the block orientation estimate
  std::uint8_t foregroundConfidence = 196;       // confidence bound of the foreground test
  std::uint8_t blockConfidence = 207;            // confidence bound of the background-block test
  std::int32_t steeredPasses = 2;                // passes of self-steered smoothing
  std::uint8_t confidenceCap = 30;               // upper bound of the confidence used for smoothing levels
  std::uint8_t confidenceFloor = 20;             // lower bound of the same
  std::int32_t levelBase = 0;                    // smoothing level added to every level
  std::int32_t levelScale = 4;                   // multiplier of the smoothing level
  std::int32_t facingPairFilter = 1;             // remove facing minutia pairs
  std::int32_t keepInputCopy = 1;                // keep a copy of the input image for the patch test
  std::int32_t minimumMinutiae = 12;             // fewest minutiae for a successful extraction
  std::uint8_t headerBytes[4] = {0, 0, 85, 70};  // copied by the template writer into its header
  std::uint8_t bytesPerMinutia = 4;              // 5 or 4; set by the budget fit
  std::uint8_t packedMap = 1;                    // 1 = map stored as 4-bit values, two blocks per byte
};

// Allocates a zero-filled FeatureSet with its five arrays for 1000 entries (count = 1000,
// empty map) and a zero-filled GlobalFeatures. Either result is null when memory ran out; then
// nothing is left allocated and both are null.
void AllocateFeatureSet(FeatureSet** featureSet, GlobalFeatures** globalFeatures);

// Copies count, the first count entries of the five arrays, the map size and mapRows rows of
// mapColumns map bytes. Other map bytes of the destination keep their values; GlobalFeatures
// are not copied. A count outside 0..1000 or a map size above 64 is clamped so that no
// array is read or written out of bounds.
void CopyFeatureSet(const FeatureSet& source, FeatureSet& destination);

// Releases the GlobalFeatures, then the kind, spread, angle, y and x arrays, then the
// FeatureSet. Either pointer may be null.
void FreeFeatureSet(FeatureSet* featureSet, GlobalFeatures* globalFeatures);

}  // namespace engine

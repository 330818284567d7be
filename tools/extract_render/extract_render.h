// Pictures of the extractor's intermediate results: orientation fields as short line segments
// over the grey image, confidence as grey, the foreground mask, singular points as symbols
// with their direction. Used by `fpctl extract --stages DIR` and when debugging.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "engine/features/feature_set.h"
#include "engine/extract/image.h"
#include "engine/extract/singular_points.h"
#include "tools/imageio/imageio.h"

namespace extract_render {

// Copies of a grey image between the two image types.
imageio::GreyImage ToGrey(engine::ImageView image);
bool FromGrey(const imageio::GreyImage& grey, engine::Image& image);

// The grey image in colour, for drawing on.
imageio::RgbImage Canvas(engine::ImageView grey);

// Block orientation map (one byte per 16 x 16 block) over the image: a red segment along the
// ridge orientation of every defined block, a small yellow cross on blocks inside the finger
// with undefined orientation (127), background blocks (255) dimmed to blue.
void DrawBlockOrientation(imageio::RgbImage& canvas, engine::ImageView blockMap);

// Pixel orientation image (orientation in the low seven bits, bit 7 = background): a segment
// every `step` pixels, green on the foreground and dim blue on the background.
void DrawPixelOrientation(imageio::RgbImage& canvas, engine::ImageView orientation, int step = 8);

// Tints the background pixels (bit 7 of the pixel orientation image) blue.
void DrawForeground(imageio::RgbImage& canvas, engine::ImageView orientation);

// Singular points: core (+1) red circle, delta (-1) green triangle, whorl or double loop
// (+-2) magenta square, each with a line along its direction.
void DrawSingularPoints(imageio::RgbImage& canvas, std::span<const engine::SingularPoint> points);

// Minutiae of a feature set: ridge endings as cyan circles, bifurcations as yellow squares,
// each with a line along its angle (degrees counter-clockwise with y up). (dx, dy) shifts the
// feature coordinates onto the canvas (a feature set is cropped to its block box).
void DrawMinutiae(imageio::RgbImage& canvas, const engine::FeatureSet& features, int dx = 0, int dy = 0);

// Block detections before refinement: a square around each detected block, orange for a core
// (+1), green for a delta (-1), magenta for a whorl (+-2). Clusters that mix kinds are dropped
// by the refinement, so these squares show why a visible centre may have no point.
void DrawBlockPoints(imageio::RgbImage& canvas, std::span<const engine::BlockPoint> points);

// A confidence image (0 = strongly oriented .. 255 = none) as grey, dark where confident;
// block images are scaled up by `scale` pixels per element.
imageio::GreyImage ConfidencePicture(engine::ImageView confidence, int scale = 1);

// The extractor's stages up to the foreground, run on a grey image for pictures.
struct FrontStages {
  engine::Image smoothedInput;     // the input after its 3 x 3 mean
  engine::Image normalised;        // local contrast normalisation
  engine::Image blockOrientation;  // block map after the background blocks
  engine::Image blockConfidence;
  engine::Image blockSteering;     // after the patch around singular points
  engine::Image steered;           // normalised image after the oriented smoothing
  engine::Image pixelOrientation;  // with bit 7 set on background pixels
  engine::Image pixelConfidence;
  std::vector<engine::BlockPoint> blockPoints;
  std::vector<engine::SingularPoint> points;
  int meanConfidence = 255;
};

// Runs the stages with the extractor's fixed settings. Images must be 34..1024 pixels a side.
bool RunFrontStages(engine::ImageView input, FrontStages& stages, std::string& error);

// Writes one PNG per stage into `directory` (which must exist); `prefix` starts every name.
// Returns the names written.
bool WriteFrontStagePictures(const FrontStages& stages, const std::string& directory, const std::string& prefix,
                             std::vector<std::string>& written, std::string& error);

}  // namespace extract_render

/*
 * Runs the extractor's front stages on a grey image, keeps the intermediate results and renders
 * them as pictures. RunFrontStages fills a FrontStages, and WriteFrontStagePictures then paints
 * its maps and points over grey canvases and saves them as numbered PNG files. The stages work in
 * place and reuse each other's buffers, so their order matters. The drawing functions change the
 * canvas they are given, and can be layered on one canvas.
 */
#include "tools/extract_render/extract_render.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/features/feature_set.h"
#include "engine/extract/foreground.h"
#include "engine/extract/orientation.h"
#include "engine/extract/smoothing.h"

namespace extract_render {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Image direction of an orientation in units of 1.5 degrees, clockwise with y down.
void UnitDirection(int units, double& dx, double& dy) {
  const double t = units * 1.5 * kPi / 180.0;
  dx = std::cos(t);
  dy = std::sin(t);
}

void DrawSegment(imageio::RgbImage& canvas, double cx, double cy, int units, double half, std::uint8_t r,
                 std::uint8_t g, std::uint8_t b) {
  // An orientation has no sign, so the segment extends equally to both sides of the centre.
  double dx, dy;
  UnitDirection(units, dx, dy);
  imageio::DrawLine(canvas, static_cast<int>(std::lround(cx - half * dx)),
                    static_cast<int>(std::lround(cy - half * dy)), static_cast<int>(std::lround(cx + half * dx)),
                    static_cast<int>(std::lround(cy + half * dy)), r, g, b);
}

// Mixes a pixel half and half with the given colour: a channel of 200 tinted with 40 becomes 120.
// There is no bounds check here, so callers must keep x and y inside the canvas.
void Tint(imageio::RgbImage& canvas, int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::uint8_t* p = &canvas.pixels[(static_cast<std::size_t>(y) * canvas.width + x) * 3];
  p[0] = static_cast<std::uint8_t>((p[0] + r) / 2);
  p[1] = static_cast<std::uint8_t>((p[1] + g) / 2);
  p[2] = static_cast<std::uint8_t>((p[2] + b) / 2);
}

}  // namespace

imageio::GreyImage ToGrey(engine::ImageView image) {
  imageio::GreyImage grey;
  grey.width = image.width;
  grey.height = image.height;
  grey.pixels.resize(static_cast<std::size_t>(image.width) * image.height);
  // Goes through the row table, so nothing is assumed about the spacing of the source rows; the
  // result is packed without padding.
  for (int y = 0; y < image.height; ++y)
    std::memcpy(&grey.pixels[static_cast<std::size_t>(y) * image.width], image.rows[y], image.width);
  return grey;
}

// Returns false if the target cannot be allocated. The single block copy needs the target's
// storage to be packed like the source, and grey.pixels to hold no more than width * height bytes.
bool FromGrey(const imageio::GreyImage& grey, engine::Image& image) {
  if (!image.Allocate(grey.width, grey.height)) return false;
  if (!grey.pixels.empty()) std::memcpy(image.data(), grey.pixels.data(), grey.pixels.size());
  return true;
}

imageio::RgbImage Canvas(engine::ImageView grey) {
  return imageio::RgbImage(ToGrey(grey));
}

void DrawBlockOrientation(imageio::RgbImage& canvas, engine::ImageView blockMap) {
  const int size = engine::kBlockSize;
  for (int r = 0; r < blockMap.height; ++r)
    for (int c = 0; c < blockMap.width; ++c) {
      // The background and undefined codes are tested before the range of real orientations. A
      // value that fits none of the three draws nothing.
      const int value = blockMap.rows[r][c];
      const int cx = c * size + size / 2, cy = r * size + size / 2;
      if (value == engine::kBackground) {
        // Blocks in the last column or row may reach past the image, so the loops stop at the
        // canvas edge, which Tint does not check.
        for (int y = r * size; y < std::min(canvas.height, (r + 1) * size); ++y)
          for (int x = c * size; x < std::min(canvas.width, (c + 1) * size); ++x) Tint(canvas, x, y, 40, 60, 160);
      } else if (value == engine::kOrientationUndefined) {
        imageio::DrawLine(canvas, cx - 2, cy - 2, cx + 2, cy + 2, 255, 220, 0);
        imageio::DrawLine(canvas, cx - 2, cy + 2, cx + 2, cy - 2, 255, 220, 0);
      } else if (value < engine::kOrientationUnits) {
        // A half length of 6.5 keeps the segment within its 16-pixel block, apart from those of
        // its neighbours.
        DrawSegment(canvas, cx, cy, value, 6.5, 230, 20, 20);
      }
    }
}

void DrawPixelOrientation(imageio::RgbImage& canvas, engine::ImageView orientation, int step) {
  // A step of 0 would never advance the loops. Starting at step / 2 centres each sample in its
  // cell.
  if (step < 2) step = 2;
  for (int y = step / 2; y < orientation.height; y += step)
    for (int x = step / 2; x < orientation.width; x += step) {
      const int value = orientation.rows[y][x];
      // The low seven bits are the orientation on background pixels too, so the flag must be
      // masked off before the range test, which skips undefined pixels.
      const int units = value & 0x7F;
      if (units >= engine::kOrientationUnits) continue;
      const bool background = (value & engine::kBackgroundBit) != 0;
      if (background)
        DrawSegment(canvas, x, y, units, step * 0.4, 70, 90, 200);
      else
        DrawSegment(canvas, x, y, units, step * 0.4, 0, 200, 0);
    }
}

void DrawForeground(imageio::RgbImage& canvas, engine::ImageView orientation) {
  // Bounded by both images, because the two sizes may differ and Tint writes unchecked.
  for (int y = 0; y < orientation.height && y < canvas.height; ++y)
    for (int x = 0; x < orientation.width && x < canvas.width; ++x)
      if (orientation.rows[y][x] & engine::kBackgroundBit) Tint(canvas, x, y, 40, 60, 200);
}

void DrawSingularPoints(imageio::RgbImage& canvas, std::span<const engine::SingularPoint> points) {
  for (const engine::SingularPoint& p : points) {
    // The colour for each kind other than +1 and -1, which also get the square below.
    std::uint8_t r = 230, g = 0, b = 230;  // whorl or double loop
    if (p.kind == 1) {
      r = 255, g = 0, b = 0;
      imageio::DrawCircle(canvas, p.x, p.y, 8, r, g, b);
      imageio::DrawCircle(canvas, p.x, p.y, 9, r, g, b);
    } else if (p.kind == -1) {
      r = 0, g = 200, b = 0;
      for (int k = 0; k < 2; ++k) {
        // Two nested outlines make the stroke heavier. With s = 9 the apex is 9 pixels above the
        // point and the base 6 below.
        const int s = 9 + k;
        imageio::DrawLine(canvas, p.x, p.y - s, p.x + s, p.y + s * 2 / 3, r, g, b);
        imageio::DrawLine(canvas, p.x + s, p.y + s * 2 / 3, p.x - s, p.y + s * 2 / 3, r, g, b);
        imageio::DrawLine(canvas, p.x - s, p.y + s * 2 / 3, p.x, p.y - s, r, g, b);
      }
    } else {
      imageio::DrawSquare(canvas, p.x, p.y, 8, r, g, b);
      imageio::DrawSquare(canvas, p.x, p.y, 9, r, g, b);
    }
    // Direction: degrees counter-clockwise with y up, so image direction (cos a, -sin a).
    const double a = p.direction * kPi / 180.0;
    // The sine is subtracted because image rows grow downwards: direction 90 ends at (x, y - 24),
    // straight up.
    imageio::DrawLine(canvas, p.x, p.y, static_cast<int>(std::lround(p.x + 24 * std::cos(a))),
                      static_cast<int>(std::lround(p.y - 24 * std::sin(a))), r, g, b);
    imageio::DrawCircle(canvas, p.x, p.y, 1, r, g, b);
  }
}

void DrawMinutiae(imageio::RgbImage& canvas, const engine::FeatureSet& features, int dx, int dy) {
  // Keeps the index below kMaxMinutiae even if the stored count is out of range.
  const int count = std::clamp<int>(features.count, 0, engine::kMaxMinutiae);
  for (int i = 0; i < count; ++i) {
    const int x = features.x[i] + dx, y = features.y[i] + dy;
    const double a = features.angle[i] * kPi / 180.0;
    // Any kind other than a ridge ending is drawn as a bifurcation.
    const bool ending = features.kind[i] == engine::kRidgeEnding;
    const std::uint8_t r = ending ? 0 : 255, g = ending ? 220 : 200, b = ending ? 255 : 0;
    if (ending)
      imageio::DrawCircle(canvas, x, y, 4, r, g, b);
    else
      imageio::DrawSquare(canvas, x, y, 4, r, g, b);
    imageio::DrawLine(canvas, x, y, static_cast<int>(std::lround(x + 12 * std::cos(a))),
                      static_cast<int>(std::lround(y - 12 * std::sin(a))), r, g, b);
  }
}

void DrawBlockPoints(imageio::RgbImage& canvas, std::span<const engine::BlockPoint> points) {
  const int size = engine::kBlockSize;
  for (const engine::BlockPoint& p : points) {
    std::uint8_t r = 230, g = 0, b = 230;  // whorl or double loop
    if (p.kind == 1) r = 255, g = 140, b = 0;
    if (p.kind == -1) r = 0, g = 170, b = 60;
    // Converts block indices to the pixel at the block's centre: column 3 becomes 3 * 16 + 8 = 56.
    imageio::DrawSquare(canvas, p.column * size + size / 2, p.row * size + size / 2, size / 2 - 1, r, g, b);
  }
}

imageio::GreyImage ConfidencePicture(engine::ImageView confidence, int scale) {
  // The scale is a divisor below, so it must be at least 1.
  if (scale < 1) scale = 1;
  imageio::GreyImage grey;
  grey.width = confidence.width * scale;
  grey.height = confidence.height * scale;
  grey.pixels.resize(static_cast<std::size_t>(grey.width) * grey.height);
  for (int y = 0; y < grey.height; ++y)
    for (int x = 0; x < grey.width; ++x)
      grey.pixels[static_cast<std::size_t>(y) * grey.width + x] = confidence.rows[y / scale][x / scale];
  return grey;
}

bool RunFrontStages(engine::ImageView input, FrontStages& s, std::string& error) {
  using namespace engine;
  const ExtractorState settings;
  const int w = input.width, h = input.height;
  // Checked before anything is allocated, so a rejected size leaves the stages as they were.
  if (w < 34 || h < 34 || w > 1024 || h > 1024) {
    error = "image size " + std::to_string(w) + " x " + std::to_string(h) + " is outside 34..1024";
    return false;
  }
  // The maps round up so that each pixel has a block, while singular points are searched over
  // whole blocks only. A width of 40 gives 3 map columns but 2 full ones.
  const int blockColumns = (w + kBlockSize - 1) / kBlockSize, blockRows = (h + kBlockSize - 1) / kBlockSize;
  const int fullColumns = w / kBlockSize, fullRows = h / kBlockSize;
  Image blockCopy;
  // The chain stops at the first failure, so after an error some images may be allocated but hold
  // no results.
  if (!s.smoothedInput.Allocate(w, h) || !s.normalised.Allocate(w, h) || !s.steered.Allocate(w, h) ||
      !s.pixelOrientation.Allocate(w, h) || !s.pixelConfidence.Allocate(w, h) ||
      !s.blockOrientation.Allocate(blockColumns, blockRows) || !s.blockConfidence.Allocate(blockColumns, blockRows) ||
      !s.blockSteering.Allocate(blockColumns, blockRows) || !blockCopy.Allocate(blockColumns, blockRows)) {
    error = "out of memory";
    return false;
  }
  s.smoothedInput.CopyFrom(input);
  BoxMean(s.smoothedInput, 1);
  // The normalised image first holds the wide local mean of the smoothed input. LocalNormalisation
  // takes it together with that input and leaves the normalised picture in its place.
  s.normalised.CopyFrom(s.smoothedInput);
  BoxMean(s.normalised, 16);
  LocalNormalisation(s.smoothedInput, s.normalised, 16);

  // One buffer with three successive uses: a further smoothed copy for the block estimate, then
  // the steering spread over pixels, and finally the pixel orientation that is kept.
  Image& orientation = s.pixelOrientation;
  orientation.CopyFrom(s.normalised);
  BoxMean(orientation, 1);
  BoxMean(orientation, 1);
  // Starting values for blocks the estimate does not write: no orientation and the weakest
  // confidence.
  s.blockOrientation.Fill(kOrientationUndefined);
  s.blockConfidence.Fill(255);
  s.blockSteering.Fill(kOrientationUndefined);
  blockCopy.Fill(kOrientationUndefined);
  BlockOrientationEstimate(orientation, settings.blockContrast, s.blockOrientation, s.blockSteering, s.blockConfidence);
  // Must be taken before BackgroundBlocks overwrites orientations with the background code, since
  // the patch below needs the plain estimates.
  blockCopy.CopyFrom(s.blockOrientation);
  BackgroundBlocks(s.blockOrientation, s.blockConfidence, settings.blockConfidence);
  s.blockPoints = DetectSingularPoints(s.blockOrientation, fullColumns, fullRows);

  // Near a singular point the steering is undefined, a little further the unsteered fine one.
  for (int r = 0; r < blockRows; ++r)
    for (int c = 0; c < blockColumns; ++c) {
      // Squared distance in blocks. Below 2 covers the detected block and its four side
      // neighbours; 2 to 5 covers, for example, the diagonal neighbour at 1 + 1 = 2, while an
      // offset of (2, 2) gives 8 and keeps its steering. Without any points the start value leaves
      // the whole map unchanged.
      int nearest = 1000;
      for (const BlockPoint& p : s.blockPoints)
        nearest = std::min(nearest, (p.column - c) * (p.column - c) + (p.row - r) * (p.row - r));
      if (nearest < 2)
        s.blockSteering.at(c, r) = kOrientationUndefined;
      else if (nearest < 6)
        s.blockSteering.at(c, r) = blockCopy.at(c, r);
    }
  // Gives each pixel the steering of its block, replacing the smoothed copy that the block
  // estimate has finished with.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) orientation.at(x, y) = s.blockSteering.at(x / kBlockSize, y / kBlockSize);

  s.steered.CopyFrom(s.normalised);
  OrientedSmoothing(s.steered, orientation);
  // The confidence buffer enters the estimate as the steered picture and leaves it as confidence,
  // so s.steered stays intact for its own picture. The orientation buffer likewise enters as
  // steering and leaves as the pixel result.
  s.pixelConfidence.CopyFrom(s.steered);
  PixelOrientationEstimate(s.pixelConfidence, orientation, 12, settings.pixelContrast);
  s.points = RefineSingularPoints(s.blockPoints, orientation, kBlockSize);
  // Comes last because it takes the refined points as input and sets the background bit in the
  // orientation buffer.
  s.meanConfidence = ForegroundMarking(orientation, s.pixelConfidence, s.points, 16, settings.foregroundConfidence);
  return true;
}

bool WriteFrontStagePictures(const FrontStages& s, const std::string& directory, const std::string& prefix,
                             std::vector<std::string>& written, std::string& error) {
  // An empty directory adds no slash, so the names stay relative to the current directory.
  const std::string base = directory.empty() || directory.back() == '/' ? directory : directory + "/";
  auto grey = [&](const std::string& name, const imageio::GreyImage& image) {
    // The name is added before the write, so after a failure the last entry is the file that could
    // not be written. Earlier contents of the list are kept.
    written.push_back(base + prefix + name);
    return imageio::WritePng(written.back(), image, error);
  };
  auto rgb = [&](const std::string& name, const imageio::RgbImage& image) {
    written.push_back(base + prefix + name);
    return imageio::WritePng(written.back(), image, error);
  };
  imageio::RgbImage blocks = Canvas(s.smoothedInput);
  // The orientation goes first so that the squares around detected blocks lie on top of segments
  // and tint.
  DrawBlockOrientation(blocks, s.blockOrientation);
  DrawBlockPoints(blocks, s.blockPoints);
  imageio::RgbImage steering = Canvas(s.normalised);
  DrawBlockOrientation(steering, s.blockSteering);
  imageio::RgbImage pixels = Canvas(s.steered);
  DrawPixelOrientation(pixels, s.pixelOrientation);
  imageio::RgbImage foreground = Canvas(s.smoothedInput);
  DrawForeground(foreground, s.pixelOrientation);
  imageio::RgbImage points = Canvas(s.smoothedInput);
  // A wider step than the default thins out the segments behind the singular point symbols.
  DrawPixelOrientation(points, s.pixelOrientation, 12);
  DrawSingularPoints(points, s.points);
  // The && chain writes in order and stops at the first failure, leaving the files already written
  // in place. Block confidence is enlarged by the block size to match the scale of the pixel
  // pictures.
  return grey("01-normalised.png", ToGrey(s.normalised)) && rgb("02-block-orientation.png", blocks) &&
         grey("03-block-confidence.png", ConfidencePicture(s.blockConfidence, engine::kBlockSize)) &&
         rgb("04-block-steering.png", steering) && grey("05-steered.png", ToGrey(s.steered)) &&
         rgb("06-pixel-orientation.png", pixels) && grey("07-pixel-confidence.png", ToGrey(s.pixelConfidence)) &&
         rgb("08-foreground.png", foreground) && rgb("09-singular-points.png", points);
}

}  // namespace extract_render

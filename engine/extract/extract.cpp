/*
 * Turns one grey image of a print into minutiae, a block orientation map, singular points and a
 * ridge density. ExtractFeatures checks the arguments, RunPipeline does the image work and
 * FillFeatures converts the outcome into the caller's pair, which is not written before that. An
 * ExtractionResult carries the findings between the two; the mean confidence travels as the return
 * value, where a negative number means failure. The pipeline overwrites the caller's pixels and
 * reuses its buffers, so a stage can be moved only if the buffers it reads still hold what it
 * expects.
 */
#include "engine/extract/extract.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engine/extract/binarisation.h"
#include "engine/extract/budget.h"
#include "engine/extract/extract_parameters.h"
#include "engine/extract/foreground.h"
#include "engine/extract/minutiae.h"
#include "engine/extract/orientation.h"
#include "engine/extract/quality.h"
#include "engine/extract/ridge_smoothing.h"
#include "engine/extract/singular_points.h"
#include "engine/extract/skeleton_repair.h"
#include "engine/extract/skeleton_walk.h"
#include "engine/extract/smoothing.h"
#include "engine/extract/thinning.h"
#include "engine/features/minutia_copy.h"

namespace engine {
namespace {

// Times the stages for the sink; costs nothing without one.
class StageClock {
 public:
  explicit StageClock(StageSink* sink) : sink_(sink) {
    if (sink_) last_ = std::chrono::steady_clock::now();
  }
  void Lap(std::string_view stage) {
    if (!sink_) return;
    // The time is read once and serves as the end of this lap and the start of the next, so laps
    // follow each other without gaps. Work done in the sink's callbacks is therefore part of the
    // measured times.
    const auto now = std::chrono::steady_clock::now();
    sink_->OnStageTime(stage, now - last_);
    last_ = now;
  }

 private:
  StageSink* sink_;
  std::chrono::steady_clock::time_point last_;
};

// One cell per block: orientation becomes the result's map, steering guides the first oriented
// smoothing, and copy keeps the orientation as it was before background blocks were marked.
struct BlockImages {
  Image orientation, confidence, steering, copy;
  bool Allocate(int columns, int rows) {
    if (!orientation.Allocate(columns, rows) || !confidence.Allocate(columns, rows) ||
        !steering.Allocate(columns, rows) || !copy.Allocate(columns, rows))
      return false;
    // The fills give every cell a defined value, so a cell that no later stage writes reads as
    // undefined orientation with confidence 255.
    orientation.Fill(kOrientationUndefined);
    confidence.Fill(255);
    steering.Fill(kOrientationUndefined);
    copy.Fill(kOrientationUndefined);
    return true;
  }
};

// Near a singular point the block orientation is unreliable: blocks right next to one steer
// nothing, blocks a little farther take their unpatched fine orientation.
void PatchSteeringAroundPoints(BlockImages& blocks, const std::vector<BlockPoint>& points) {
  for (int r = 0; r < blocks.steering.height(); ++r) {
    for (int c = 0; c < blocks.steering.width(); ++c) {
      int nearest = 1 << 30;
      for (const BlockPoint& p : points) {
        const int d = (p.column - c) * (p.column - c) + (p.row - r) * (p.row - r);
        nearest = std::min(nearest, d);
      }
      // The distance is squared and in blocks. Below 2 means the point's own block and its four
      // edge neighbours; 2 to 5 covers the diagonal neighbours (2), two blocks straight on (4) and
      // offsets such as (2, 1) (5). Without points, nearest stays at 1 << 30 and nothing changes.
      if (nearest < 2)
        blocks.steering.at(c, r) = kOrientationUndefined;
      else if (nearest < 6)
        blocks.steering.at(c, r) = blocks.copy.at(c, r);
    }
  }
}

void ExpandBlocks(const Image& blocks, ImageView pixels) {
  const auto width = static_cast<std::size_t>(pixels.width);
  for (int y = 0; y < pixels.height; ++y) {
    std::uint8_t* out = pixels.rows[y];
    // Every row of a block row is the same: runs of the block values once, then copies.
    if (y % kBlockSize != 0) {
      std::memcpy(out, pixels.rows[y - 1], width);
      continue;
    }
    // Row 0 always takes this path, so the copy above has a previous row to read. A width that is
    // no multiple of the block size ends in a shorter run, which still reads a cell of its own;
    // the block image must therefore be sized rounding up.
    const std::uint8_t* source = blocks[y / kBlockSize];
    for (std::size_t x = 0; x < width; x += kBlockSize)
      std::memset(out + x, source[x / kBlockSize], std::min<std::size_t>(kBlockSize, width - x));
  }
}

void StoreBlockMap(const Image& blockOrientation, int fullColumns, int fullRows, ExtractionResult& result) {
  std::memset(result.map, kBackground, sizeof result.map);
  // Only whole blocks enter the map, at most kMapSize each way, and the remaining cells stay
  // background. ConvertCandidates later rejects candidates that lie beyond these sizes.
  result.mapColumns = static_cast<std::uint8_t>(std::min(fullColumns, kMapSize));
  result.mapRows = static_cast<std::uint8_t>(std::min(fullRows, kMapSize));
  for (int r = 0; r < result.mapRows; ++r)
    std::memcpy(result.map[r], blockOrientation[r], static_cast<std::size_t>(result.mapColumns));
}

void StorePoints(const std::vector<SingularPoint>& points, ExtractionResult& result) {
  // Points beyond kMaxSingularPoints are left out, the first ones in the list being kept.
  result.pointCount = static_cast<std::int32_t>(std::min<std::size_t>(points.size(), kMaxSingularPoints));
  for (int i = 0; i < result.pointCount; ++i) {
    result.pointX[i] = static_cast<std::int16_t>(points[i].x);
    result.pointY[i] = static_cast<std::int16_t>(points[i].y);
    result.pointDirection[i] = static_cast<std::int16_t>(points[i].direction);
    result.pointKind[i] = points[i].kind;
  }
}

void WhitenBackground(ImageView skeleton, ImageView orientation) {
  for (int y = 0; y < skeleton.height; ++y) {
    std::uint8_t* out = skeleton.rows[y];
    const std::uint8_t* theta = orientation.rows[y];
    // Written unconditionally so that the row vectorises.
    for (int x = 0; x < skeleton.width; ++x) out[x] = (theta[x] & kBackgroundBit) ? kValley : out[x];
  }
}

// The image pipeline: fills `result` and returns the mean foreground confidence, or -1 when
// working memory cannot be had.
// The stages share three image buffers (the caller's input and two of the same size); each
// stage's result is named where it is made, and a name holds until the next one is given
// to the same buffer.
int RunPipeline(const ExtractorState& state, ImageView input, ExtractionResult& result, StageSink* sink) {
  const int w = input.width;
  const int h = input.height;
  StageClock clock(sink);
  Image work, orientationBuffer, inputCopy;
  if (!work.Allocate(w, h) || !orientationBuffer.Allocate(w, h) || !inputCopy.Allocate(w, h)) return -1;
  // Taken before the first smoothing, since the stages below overwrite the input; the minutiae
  // filter at the end may need the original grey values.
  inputCopy.CopyFrom(input);

  // Buffer 1, the input: the grey image, then the ridges, finally the binary print.
  const ImageView grey = input;
  if (!BoxMean(grey, 1)) return -1;
  // Buffer 2: the local mean, then the normalised image.
  const ImageView normalised = work.view();
  // LocalNormalisation needs the grey image and its local mean side by side, so the mean is built
  // in a copy and buffer 1 stays usable for the later oriented smoothing.
  CopyImage(grey, normalised);
  if (!BoxMean(normalised, kNormalisationRadius) || !LocalNormalisation(grey, normalised, kNormalisationRadius))
    return -1;
  // Buffer 3: a twice-smoothed copy of the normalised image for the block estimate, then the
  // block steering per pixel, then the orientation of every pixel with its background bit.
  const ImageView orientation = orientationBuffer.view();
  const ImageView blockInput = orientation;
  CopyImage(normalised, blockInput);
  if (!BoxMean(blockInput, 1) || !BoxMean(blockInput, 1)) return -1;
  if (sink) sink->OnImage("normalised", normalised);
  clock.Lap("normalise");

  // Rounded down to count whole blocks, for the singular point search and the stored map. The
  // block images below are rounded up instead, so that ExpandBlocks has a cell for the partial
  // blocks at the right and bottom edges.
  const int fullColumns = w / kBlockSize;
  const int fullRows = h / kBlockSize;
  std::vector<BlockPoint> blockPoints;
  {
    BlockImages blocks;
    if (!blocks.Allocate((w + kBlockSize - 1) / kBlockSize, (h + kBlockSize - 1) / kBlockSize)) return -1;
    if (!BlockOrientationEstimate(blockInput, state.blockContrast, blocks.orientation, blocks.steering,
                                  blocks.confidence))
      return -1;
    // Must come before BackgroundBlocks, which marks blocks in the orientation image; the steering
    // patch near singular points wants the values from before.
    CopyImage(blocks.orientation, blocks.copy);
    BackgroundBlocks(blocks.orientation, blocks.confidence, state.blockConfidence);
    blockPoints = DetectSingularPoints(blocks.orientation, fullColumns, fullRows);
    PatchSteeringAroundPoints(blocks, blockPoints);
    // The block estimate has finished with blockInput, so its buffer can be overwritten with the
    // steering.
    const ImageView blockSteering = orientation;
    ExpandBlocks(blocks.steering, blockSteering);
    if (sink) sink->OnBlockMap(blocks.orientation);
    clock.Lap("block orientation");
    if (!OrientedSmoothing(normalised, blockSteering)) return -1;
    clock.Lap("steered smoothing");
    // Both buffers change their meaning here: the steering gives way to the orientation of each
    // pixel, and the normalised image to the confidence. Nothing after this line may expect the
    // earlier contents.
    if (!PixelOrientationEstimate(normalised, orientation, kPixelOrientationRadius, state.pixelContrast)) return -1;
    clock.Lap("pixel orientation");
    StoreBlockMap(blocks.orientation, fullColumns, fullRows, result);
  }

  // Buffer 2 now holds the confidence of every pixel's orientation.
  const ImageView confidence = work.view();
  const std::vector<SingularPoint> points = RefineSingularPoints(blockPoints, orientation, kBlockSize);
  StorePoints(points, result);
  // Adds the background bit that the density measures and WhitenBackground test, so it has to run
  // before them. The mean it returns is also used by the minutiae filter and the quality score.
  const int meanConfidence =
      ForegroundMarking(orientation, confidence, points, kForegroundRadius, state.foregroundConfidence);
  if (meanConfidence < 0) return -1;
  if (sink) sink->OnImage("orientation", orientation);
  clock.Lap("singular points and foreground");

  if (!OrientedSmoothing(grey, orientation)) return -1;
  clock.Lap("oriented smoothing");

  // Buffer 2: the binary image by window means, then the ridge density that steers the
  // binarisation of buffer 1 into ridges.
  const BinarisationWindows windows{state.smallWindow, state.mediumWindow, state.largeWindow, state.highDensity,
                                    state.lowDensity};
  const ImageView byMeans = work.view();
  const ImageView density = work.view();
  const ImageView ridges = input;
  // The calls depend on their order, which || keeps, stopping at the first failure. The binary
  // image in buffer 2 turns into border density in place, is smoothed there, and then picks the
  // window for each pixel of buffer 1. The grey values are gone afterwards.
  if (!BinariseByMeans(grey, byMeans, windows) || !BorderDensity(byMeans, orientation, kDensityRadius) ||
      !BoxMean(density, kDensityRadius) || !DensitySteeredBinarisation(ridges, density, windows))
    return -1;
  if (sink) sink->OnImage("ridges", ridges);
  clock.Lap("binarisation");

  for (int pass = 0; pass < state.steeredPasses; ++pass)
    if (!SelfSteeredSmoothing(ridges, kSteeredRadius)) return -1;
  clock.Lap("self-steered smoothing");
  // Buffer 2 keeps the density in its upper bits and takes the smoothing levels in the low three.
  const ImageView levels = work.view();
  const SmoothingLevelSettings levelSettings{state.confidenceCap, state.confidenceFloor, state.levelBase,
                                             state.levelScale};
  if (!OrientationAndLevels(ridges, orientation, levels, points, kSteeredRadius, levelSettings)) return -1;
  clock.Lap("orientation re-estimate");
  if (RepeatedSmoothing(ridges, orientation, levels) < 0) return -1;
  if (sink) sink->OnImage("smoothed", ridges);
  clock.Lap("repeated smoothing");

  const ImageView binary = input;
  // Same windows as in the first binarisation, now on the smoothed ridges. The density still comes
  // from buffer 2, whose low three bits were given to the smoothing levels: a density of 130 may
  // read as anything from 128 to 135 here.
  if (!DensitySteeredBinarisation(binary, density, windows) || !MajorityFilter(binary)) return -1;
  // Buffer 2: the binary print, thinned into the skeleton and repaired.
  const ImageView skeleton = work.view();
  // Ends the life of the density and the levels, which had their last use just above. Buffer 1
  // keeps the binary print, and that is what the caller's pixels hold on success.
  CopyImage(binary, skeleton);
  // Measured before thinning, because the border pixels counted here depend on the full ridge
  // width.
  result.ridgeDensity = RidgeDensity(skeleton, orientation);
  if (sink) sink->OnImage("binary", skeleton);
  clock.Lap("final binarisation");

  if (!ThinRidges(skeleton)) return -1;
  // Clears ridges outside the foreground before the repair steps, so that they start from a
  // skeleton without background lines.
  WhitenBackground(skeleton, orientation);
  if (sink) sink->OnImage("skeleton", skeleton);
  clock.Lap("thinning");
  JoinRidgeGaps(skeleton, orientation, kGapRadius);
  clock.Lap("gap joining");
  CleanBifurcations(skeleton, orientation, kShortBranch, kBridgeLimit);
  if (sink) sink->OnImage("repaired", skeleton);
  clock.Lap("bifurcation clean-up");

  result.count = 0;
  DetectMinutiae(skeleton, orientation, result);
  if (sink) sink->OnCandidates("detected", result);
  clock.Lap("minutiae detection");
  const MinutiaeFilterSettings filter{state.facingPairFilter != 0, state.keepInputCopy != 0, meanConfidence};
  const ImageView original = inputCopy.view();
  // The filter gets the untouched grey image only when the state asks for it; otherwise the
  // pointer is null and the matching setting is false.
  FilterMinutiae(state.keepInputCopy != 0 ? &original : nullptr, orientation, result, filter);
  CompactCandidates(result);
  if (sink) sink->OnCandidates("filtered", result);
  clock.Lap("minutiae filtering");
  return meanConfidence;
}

}  // namespace

void ConvertCandidates(const ExtractionResult& result, int width, int height, FeatureSet& set) {
  // The set's arrays must have room for every candidate that is kept, up to kMaxMinutiae.
  const int n = std::clamp(result.count, 0, kMaxMinutiae);
  std::vector<int> usable;
  usable.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const int x = result.x[i];
    const int y = result.y[i];
    // The order of the tests matters: the sign and size checks must pass before the map is
    // indexed.
    if (x < 0 || y < 0 || x >= width || y >= height) continue;
    if (x / kBlockSize >= result.mapColumns || y / kBlockSize >= result.mapRows) continue;
    if (!IsDefined(result.map[y / kBlockSize][x / kBlockSize])) continue;
    usable.push_back(i);
  }
  std::vector<int> neighbours(usable.size(), 0);
  for (std::size_t a = 0; a < usable.size(); ++a) {
    for (std::size_t b = a + 1; b < usable.size(); ++b) {
      const int dx = result.x[usable[a]] - result.x[usable[b]];
      const int dy = result.y[usable[a]] - result.y[usable[b]];
      // The root is a whole number: offsets (4, 5) give 41 and a root of 6, which counts, while
      // (5, 5) gives 50 and a root of 7, which does not.
      if (IntegerSquareRoot(dx * dx + dy * dy) < kNeighbourDistance) {
        ++neighbours[a];
        ++neighbours[b];
      }
    }
  }
  int kept = 0;
  for (std::size_t a = 0; a < usable.size(); ++a) {
    // Counts are complete before anything is dropped, so a dropped candidate still counts against
    // its neighbours. For three on one row at x = 100, 104 and 108 the counts are 1, 2 and 1, and
    // only the middle one goes.
    if (neighbours[a] >= kCrowdedConversion) continue;
    const int i = usable[a];
    CopyMinutia(result, i, set, kept++);
  }
  set.count = kept;
}

int ExtractFeatures(ExtractorState& state, int width, int height, std::uint8_t* const* rows, int scalePercent,
                    FeatureSet* featureSet, GlobalFeatures* globalFeatures, int budget, int qualityMode,
                    StageSink* sink) {
  if (width < kMinimumImageSide || width > kMaximumImageSide || height < kMinimumImageSide ||
      height > kMaximumImageSide)
    return 0;
  if (rows == nullptr || featureSet == nullptr || globalFeatures == nullptr || scalePercent != 100) return 0;
  if (featureSet->x == nullptr || featureSet->y == nullptr || featureSet->angle == nullptr ||
      featureSet->spread == nullptr || featureSet->kind == nullptr)
    return 0;

  std::unique_ptr<ExtractionResult> result(new (std::nothrow) ExtractionResult());
  if (!result) return 0;
  const ImageView input{width, height, rows};
  int meanConfidence;
  // Images report a failed allocation by returning false, while the vectors in the pipeline throw;
  // both end as -1.
  try {
    meanConfidence = RunPipeline(state, input, *result, sink);
  } catch (const std::bad_alloc&) {
    meanConfidence = -1;
  }
  if (meanConfidence < 0) return 0;

  CropOrigin origin;
  const int accepted = FillFeatures(state, *result, width, height, meanConfidence, *featureSet, *globalFeatures, budget,
                                    qualityMode, &origin);
  // Also called when nothing was cropped, with (0, 0).
  if (sink) sink->OnCrop(origin.left, origin.top);
  return accepted;
}

int FillFeatures(ExtractorState& state, const ExtractionResult& result, int width, int height, int meanConfidence,
                 FeatureSet& featureSet, GlobalFeatures& globalFeatures, int budget, int qualityMode,
                 CropOrigin* origin) {
  ConvertCandidates(result, width, height, featureSet);
  featureSet.mapColumns = result.mapColumns;
  featureSet.mapRows = result.mapRows;
  std::memcpy(featureSet.map, result.map, sizeof featureSet.map);
  globalFeatures.pointCount = result.pointCount;
  // Copies without a limit of its own: pointCount must already be within kMaxSingularPoints, as
  // StorePoints leaves it.
  for (int i = 0; i < result.pointCount; ++i) {
    globalFeatures.pointX[i] = result.pointX[i];
    globalFeatures.pointY[i] = result.pointY[i];
    globalFeatures.pointDirection[i] = result.pointDirection[i];
    globalFeatures.pointKind[i] = result.pointKind[i];
  }
  globalFeatures.ridgeDensity = result.ridgeDensity;

  // A budget of 0 means no limit: the coordinates stay those of the image and origin is not
  // written.
  if (budget != 0) {
    const CropOrigin crop = FitTemplateBudget(state, featureSet, &globalFeatures, budget);
    // Has to follow the crop, because it compares the shifted coordinates with the new map size.
    DropOutsideMap(featureSet);
    if (origin) *origin = crop;
  }
  // Scored last, so the quality describes the features that remain after cropping, as does the
  // minutia count tested below.
  globalFeatures.quality = qualityMode == kQualityMode ? QualityScore(featureSet, globalFeatures, meanConfidence) : 0;
  return featureSet.count >= state.minimumMinutiae ? 1 : 0;
}

}  // namespace engine

/*
 * Retraces the engine's steps over one image and turns the first that fails into a sentence.
 * RefusalWords calls WhyRefused only for the engine's own reject detail and an image with pixels,
 * and falls back to the detail's words when it gets an empty string back. WhyRefused tests the
 * resampled size, then the contrast, then the extraction, and stops at the first failure.
 * MeasureContrast and LowContrastWords phrase a verdict that the engine's contrast test has
 * already given; they never decide one.
 */
#include "tools/fpctl/sample_diagnosis.h"

#include <array>
#include <cmath>

#include "engine/adapter/sample_image.h"
#include "engine/extract/extract.h"
#include "engine/features/feature_set.h"
#include "tools/fpctl/outcome.h"

namespace fpctl {
namespace {

// The contrast test's own limits, for the words only (the test itself decides).
constexpr double kPeakLimit = 0.8;
constexpr int kLevelsNeeded = 5;
constexpr int kBudget = 1024;
// The one reject detail the engine gives every sample it refuses.
constexpr WINBIO_REJECT_DETAIL kEngineRefusal = 12;

}  // namespace

ContrastFigures MeasureContrast(const std::uint8_t* const* rows, int width, int height) {
  ContrastFigures figures;
  if (rows == nullptr || width <= 0 || height <= 0) return figures;
  std::array<std::uint64_t, 256> histogram{};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) ++histogram[rows[y][x]];
  std::uint64_t peak = 0;
  for (std::uint64_t count : histogram) {
    peak = std::max(peak, count);
    figures.commonLevels += count > 10 ? 1 : 0;
  }
  // The product is taken in double, so a large width times height cannot overflow int. The early
  // return above has already ruled out a zero divisor.
  figures.peakShare = static_cast<double>(peak) / (static_cast<double>(width) * height);
  return figures;
}

std::string LowContrastWords(const ContrastFigures& figures) {
  // The share is named first when both figures are bad. It is also named when five or more levels
  // are common, since "only 5 grey levels (5 needed)" would explain nothing.
  if (figures.peakShare > kPeakLimit || figures.commonLevels >= kLevelsNeeded) {
    // Rounded down, so that a share just over the limit never reads as the limit itself.
    const int percent = static_cast<int>(std::floor(figures.peakShare * 100.0));
    return "low contrast: " + std::to_string(percent) + " % of the pixels are one grey level";
  }
  return "low contrast: only " + std::to_string(figures.commonLevels) + " grey level" +
         (figures.commonLevels == 1 ? "" : "s") + " occur more than 10 times (" + std::to_string(kLevelsNeeded) +
         " needed)";
}

std::string WhyRefused(const imageio::GreyImage& image, int ppi) {
  if (image.width <= 0 || image.height <= 0) return "the image is empty";
  // The limits apply to the size at working resolution, not to the image as given: 1000 pixels at
  // 500 ppi become about 1100 at 550 and are too many.
  const int width = engine::ResampledLength(image.width, ppi, engine::kWorkingResolution);
  const int height = engine::ResampledLength(image.height, ppi, engine::kWorkingResolution);
  if (width < engine::kMinimumImageSide || height < engine::kMinimumImageSide || width > engine::kMaximumImageSide ||
      height > engine::kMaximumImageSide)
    return "the image is " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels at 550 ppi, outside 34..1024";
  engine::WorkingImage working(width, height);
  engine::ResampleImage(image.pixels.data(), image.width, image.height, ppi, working.rowTable(), width, height,
                        engine::kWorkingResolution);
  if (!engine::_AdapterCheckImageContrast(working.rowTable(), width, height))
    return LowContrastWords(MeasureContrast(working.rowTable(), width, height));
  engine::FeatureSet* set = nullptr;
  engine::GlobalFeatures* global = nullptr;
  engine::AllocateFeatureSet(&set, &global);
  if (set == nullptr || global == nullptr) return "";
  engine::ExtractorState state;
  const int accepted = engine::ExtractFeatures(state, width, height, working.rowTable(), 100, set, global, kBudget,
                                               engine::kQualityMode);
  // The count has to be read here, because the next call frees the set it lives in.
  const int found = set->count;
  engine::FreeFeatureSet(set, global);
  if (accepted == 0)
    return "too few minutiae: " + std::to_string(found) + " found, " + std::to_string(state.minimumMinutiae) +
           " needed";
  return "";
}

// `explain` matters only for the fallback; a reason found by retracing reads the same either way.
std::string RefusalWords(WINBIO_REJECT_DETAIL detail, const imageio::GreyImage& image, bool explain) {
  if (detail == kEngineRefusal && !image.pixels.empty())
    if (std::string why = WhyRefused(image); !why.empty()) return why;
  return explain ? ExplainReject(detail) : RejectWords(detail);
}

}  // namespace fpctl

// The single entry into feature extraction: one grey image in, a FeatureSet / GlobalFeatures
// pair out.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "engine/extract/budget.h"
#include "engine/features/extraction_result.h"
#include "engine/features/feature_set.h"
#include "engine/extract/image.h"

namespace engine {

inline constexpr int kMinimumImageSide = 34;
inline constexpr int kMaximumImageSide = 1024;
inline constexpr int kQualityMode = 3;

// Optional observer of one extraction, for pictures and timing. Every callback runs on the
// extracting thread while the pipeline waits; the views are valid only during the call.
class StageSink {
 public:
  virtual ~StageSink() = default;
  // A working image after a named stage: "normalised" (contrast-normalised grey),
  // "orientation" (pixel orientation, 0..119, 127 undefined, bit 7 background),
  // "ridges" (first ridge image), "smoothed" (grey image after the ridge-following smoothing),
  // "binary" (final ridge image), "skeleton" (thinned), "repaired" (skeleton after repair).
  virtual void OnImage(std::string_view /*stage*/, ImageView /*image*/) {}
  // The block map after the background blocks are marked (blockColumns x blockRows).
  virtual void OnBlockMap(ImageView /*blocks*/) {}
  // Minutia candidates: "detected" (rejected ones carry a negative angle) and "filtered".
  virtual void OnCandidates(std::string_view /*stage*/, const ExtractionResult& /*result*/) {}
  // The features were cropped: their coordinates are relative to (left, top) of the image.
  virtual void OnCrop(int /*left*/, int /*top*/) {}
  // Time spent in a named stage.
  virtual void OnStageTime(std::string_view /*stage*/, std::chrono::nanoseconds /*elapsed*/) {}
};

// Extracts the features of the width x height grey image addressed by `rows` (row y starts at
// rows[y]; the pixels are changed by the call) into the pair from AllocateFeatureSet.
// scalePercent must be 100. With budget > 0 the features are cropped so that their compact
// template fits `budget` bytes (the choices are left in state). qualityMode 3 scores the
// sample quality 0..100 (other modes leave it 0). Returns 1 when at least
// state.minimumMinutiae minutiae remain, else 0; images with a side outside 34..1024, null
// arguments, a scale other than 100 or memory exhaustion give 0 with the pair untouched.
// Re-entrant: all working memory belongs to the call.
int ExtractFeatures(ExtractorState& state, int width, int height, std::uint8_t* const* rows, int scalePercent,
                    FeatureSet* featureSet, GlobalFeatures* globalFeatures, int budget, int qualityMode,
                    StageSink* sink = nullptr);

// The part of ExtractFeatures after the image pipeline: converts the candidates, copies the map,
// the singular points and the ridge density, fits the budget (budget > 0), scores the quality
// (qualityMode 3, with the mean foreground confidence) and returns 1 when at least
// state.minimumMinutiae minutiae remain. `origin` (may be null) receives the crop.
int FillFeatures(ExtractorState& state, const ExtractionResult& result, int width, int height, int meanConfidence,
                 FeatureSet& featureSet, GlobalFeatures& globalFeatures, int budget, int qualityMode,
                 CropOrigin* origin = nullptr);

// The conversion into the FeatureSet: keeps, in order, the candidates inside the image and in a
// block of the result's map with a defined orientation that have fewer than two other such
// candidates closer than 7 pixels.
void ConvertCandidates(const ExtractionResult& result, int width, int height, FeatureSet& featureSet);

}  // namespace engine

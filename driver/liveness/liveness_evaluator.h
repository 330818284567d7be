// Fake-finger detection: the evaluator each sensor-family object owns. It loads
// the built-in network model at construction and judges a compensated frame.
//
// The frame compensation keeps its own scratch memory; the evaluator holds only
// its model.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "driver/liveness/liveness_model.h"

namespace driver {

class LivenessEvaluator {
 public:
  // Score thresholds by security level 0..5; the driver judges at level 2.
  static constexpr std::array<float, 6> kThresholds{0.0f, 38.0f, 48.0f, 50.0f, 54.0f, 58.0f};
  static constexpr std::int32_t kDriverLevel = 2;
  // The network sees at most this many columns and rows of the frame's top-left corner.
  static constexpr std::int32_t kMaxInputWidth = 128;
  static constexpr std::int32_t kMaxInputHeight = 160;

  // Loads the model built into the driver.
  LivenessEvaluator();
  // Loads another model text enciphered with another key (tools and tests).
  LivenessEvaluator(std::string_view modelText, const ModelKey& key);
  // Uses a model that is already parsed (tools and tests).
  explicit LivenessEvaluator(LivenessModel model);
  ~LivenessEvaluator();
  LivenessEvaluator(const LivenessEvaluator&) = delete;
  LivenessEvaluator& operator=(const LivenessEvaluator&) = delete;

  // True when a usable network model was loaded.
  bool ModelLoaded() const;
  const LivenessModel& Model() const { return model_; }

  // Judges an 8-bit image (row stride = width) at a security level 0..5 (clamped):
  // 1 live, 0 fake. `score10` (optional) receives the score times ten, truncated.
  int GetLFDResult(const std::uint8_t* image, std::int32_t width, std::int32_t height, std::int32_t level,
                   std::int32_t* score10) const;

  // The score 0..100 (50 x (mean of the network's first final plane + 1)); 0 without a
  // usable model, for an image too small to crop, or when the network gives no number.
  float Score(const std::uint8_t* image, std::int32_t width, std::int32_t height) const;

 private:
  LivenessModel model_;
};

}  // namespace driver

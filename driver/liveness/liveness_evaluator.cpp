/*
 * Turns a grey image into a live or fake verdict. The constructors fill the model once, and the
 * const judging methods then only read it. An image is cropped to the network's input size,
 * inverted and scaled to 0..1, run through the network, and the mean of the first output plane
 * becomes the score that is compared with the level's threshold.
 */
#include "driver/liveness/liveness_evaluator.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "driver/diag/log.h"
#include "driver/liveness/liveness_network.h"

namespace driver {

// The load result can be dropped: a failed load leaves type 0, which ModelLoaded and Score both
// test for.
LivenessEvaluator::LivenessEvaluator() {
  LoadLivenessModel(BuiltInModelText(), model_);
}

LivenessEvaluator::LivenessEvaluator(std::string_view modelText, const ModelKey& key) {
  LoadLivenessModel(modelText, key, model_);
}

LivenessEvaluator::LivenessEvaluator(LivenessModel model) : model_(std::move(model)) {}

LivenessEvaluator::~LivenessEvaluator() = default;

bool LivenessEvaluator::ModelLoaded() const {
  return model_.type == 7;
}

float LivenessEvaluator::Score(const std::uint8_t* image, std::int32_t width, std::int32_t height) const {
  if (model_.type != 7 || image == nullptr) return 0.0f;
  // The top-left corner, whole multiples of 8 samples, at most 128 x 160.
  std::int32_t cw = std::min(width / 8 * 8, kMaxInputWidth);
  std::int32_t ch = std::min(height / 8 * 8, kMaxInputHeight);
  if (cw < 1 || ch < 1) return 0.0f;
  std::vector<float> plane(std::size_t(cw) * ch);
  // Rows are read with the full image width as stride but packed at the cropped width. Black (0)
  // becomes 1.0 and white (255) 0.0.
  for (std::int32_t y = 0; y < ch; ++y)
    for (std::int32_t x = 0; x < cw; ++x)
      plane[std::size_t(y) * cw + x] = 1.0f - float(image[std::size_t(y) * width + x]) / 255.0f;
  std::vector<float> planes;
  if (!EvaluateNetwork(plane, cw, ch, model_, planes)) return 0.0f;
  const std::size_t n = std::size_t(cw) * ch;
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += planes[i];
  const float m = float(sum / double(n));
  // A network that gives no number (weights that overflow) judges nothing live.
  if (!std::isfinite(m)) return 0.0f;
  // A mean of -1 gives 0, 0 gives 50 and 1 gives 100.
  return (m + 1.0f) * 50.0f;
}

int LivenessEvaluator::GetLFDResult(const std::uint8_t* image, std::int32_t width, std::int32_t height,
                                    std::int32_t level, std::int32_t* score10) const {
  WriteLog("[%s(%d)] IN\n", __func__, __LINE__);
  const float score = Score(image, width, height);
  // The clamp keeps the float within int32 range, outside which the cast would be undefined.
  if (score10) *score10 = std::int32_t(std::clamp(score * 10.0f, -2.0e9f, 2.0e9f));
  const float threshold = kThresholds[std::size_t(std::clamp(level, 0, 5))];
  // A score equal to the threshold counts as live.
  if (threshold > score) {
    WriteLog("[%s(%d)]LFD: %.1f Fake!\n", __func__, __LINE__, double(score));
    return 0;
  }
  WriteLog("[%s(%d)]LFD: %.1f Live!\n", __func__, __LINE__, double(score));
  return 1;
}

}  // namespace driver

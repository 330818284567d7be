// Fake-finger detection: the evaluator each sensor-family object owns. It loads
// the built-in network model at construction and judges a compensated frame.
#pragma once

#include <cstdint>

namespace driver {

class LivenessEvaluator {
 public:
  LivenessEvaluator();
  ~LivenessEvaluator();
  LivenessEvaluator(const LivenessEvaluator&) = delete;
  LivenessEvaluator& operator=(const LivenessEvaluator&) = delete;

  // True when a usable network model was loaded.
  bool ModelLoaded() const;

  // Judges an 8-bit image (row stride = width) at a security level 0..5:
  // 1 live, 0 fake. `score10` (optional) receives the score times ten, truncated.
  int GetLFDResult(const std::uint8_t* image, std::int32_t width, std::int32_t height, std::int32_t level,
                   std::int32_t* score10) const;
};

}  // namespace driver

#include "driver/liveness/liveness_evaluator.h"

namespace driver {

// Placeholder until the network model is built in: no model is loaded and every
// finger is judged live with the full score.
LivenessEvaluator::LivenessEvaluator() = default;
LivenessEvaluator::~LivenessEvaluator() = default;

bool LivenessEvaluator::ModelLoaded() const { return false; }

int LivenessEvaluator::GetLFDResult(const std::uint8_t*, std::int32_t, std::int32_t, std::int32_t,
                                    std::int32_t* score10) const {
  if (score10) *score10 = 1000;
  return 1;
}

}  // namespace driver

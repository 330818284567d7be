// A slowly updated picture of the empty sensor. Pixels brighter than the
// model pull it up quickly; much darker ones (a finger, or what a finger left
// on the prism) barely or not at all.
#pragma once

#include <cstdint>
#include <vector>

#include "driver/sensor/image.h"

namespace driver {

class BackgroundModel {
 public:
  // Updates the model from a preprocessed empty-sensor frame, then replaces
  // the frame's pixels with the model's grey levels.
  void Update(GrayImage& frame);

  bool present() const { return present_; }
  int counter() const { return counter_; }
  float modelMean() const { return modelMean_; }
  // 256 x grey level per pixel; empty until the first update.
  const std::vector<std::int32_t>& model() const { return model_; }

 private:
  std::vector<std::int32_t> model_;
  int width_ = 0, height_ = 0;
  bool present_ = false;
  int counter_ = 1;
  float previousMean_ = 0.0f;
  float modelMean_ = 0.0f;
};

}  // namespace driver

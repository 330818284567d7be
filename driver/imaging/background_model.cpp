/*
 * Keeps a running per-pixel estimate of the empty sensor and writes it back over the frame passed
 * in. The change in mean brightness sets a small budget of blends, while the first frame, or one
 * of another size, replaces the model outright. Levels are held times 256 so that small steps can
 * add up.
 */
#include "driver/imaging/background_model.h"

#include <algorithm>

namespace driver {

namespace {

// Weight of 64 with which a pixel d levels off the model enters it.
int UpdateWeight(int d) {
  // The pieces meet without a jump: 32 at d = 0, 16 at -16, 0 at -48.
  if (d >= 0) return std::min(d + 32, 64);
  if (d >= -16) return d + 32;
  if (d >= -48) return (d + 32) / 2 + 8;
  return 0;
}

template <class T>
float Mean(const T* values, std::size_t count) {
  if (count == 0) return 0.0f;
  double sum = 0.0;
  for (std::size_t i = 0; i < count; ++i) sum += static_cast<double>(values[i]);
  return static_cast<float>(sum / static_cast<double>(count));
}

}  // namespace

void BackgroundModel::Update(GrayImage& frame) {
  const std::size_t count = frame.size();
  if (count == 0) return;
  const float m = Mean(frame.data(), count);
  // A brightening background lets a few updates through; a darkening one none.
  if (m > previousMean_) {
    // A fall of up to 4 levels reaches neither branch and leaves the budget as it was.
    counter_ = modelMean_ - m < 4.0f ? 5 : 0;
  } else if (m < previousMean_ - 4.0f) {
    counter_ = 0;
  }
  std::uint8_t* pixels = frame.data();
  if (!present_ || width_ != frame.width() || height_ != frame.height()) {
    model_.resize(count);
    for (std::size_t i = 0; i < count; ++i) model_[i] = 256 * pixels[i];
    width_ = frame.width();
    height_ = frame.height();
    present_ = true;
  } else if (counter_-- > 0) {
    for (std::size_t i = 0; i < count; ++i) {
      const int c = pixels[i];
      const std::int64_t model = model_[i];
      const int e = UpdateWeight(c - static_cast<int>(model / 256));
      // Model level 100 and pixel 110 give e = 42 and next = 27280, shown as 106.
      const std::int64_t next = (256LL * c * e + model * (64 - e) + 32) / 64;
      model_[i] = static_cast<std::int32_t>(std::clamp<std::int64_t>(next, 0, 65536));
    }
  }
  modelMean_ = Mean(model_.data(), count) / 256.0f;
  previousMean_ = m;
  for (std::size_t i = 0; i < count; ++i) pixels[i] = static_cast<std::uint8_t>(std::min(model_[i] / 256, 255));
}

}  // namespace driver

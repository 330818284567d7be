// A liveness model into the driver's loader: the first byte chooses the road —
// deciphered layer bytes into the layout parser, or model text through base64,
// the cipher with the built-in key and the parser. A parsed network small enough
// to run quickly then judges a fixed image, so hostile dimensions, strides and
// plane counts reach the evaluator too.
#include <cstdint>
#include <string_view>
#include <vector>

#include "driver/liveness/liveness_evaluator.h"
#include "driver/liveness/liveness_model.h"

namespace {

constexpr std::size_t kMaxWeights = 20000;
constexpr std::size_t kMaxLayers = 12;

bool SmallEnough(const driver::LivenessModel& model) {
  if (model.layers.size() > kMaxLayers) return false;
  std::size_t weights = 0;
  for (const auto& layer : model.layers) weights += layer.floatWeights.size() + layer.intWeights.size();
  return weights <= kMaxWeights;
}

const std::vector<std::uint8_t>& Image() {
  static const std::vector<std::uint8_t> image = [] {
    std::vector<std::uint8_t> pixels(40 * 48);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>((i * 37) ^ (i / 40 * 11));
    return pixels;
  }();
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // An exact-size copy, so that a read past the model's end is caught.
  const std::vector<std::uint8_t> body(data + 1, data + size);
  driver::LivenessModel model;
  if (data[0] % 2 == 0) {
    driver::ParseLivenessModel(body.data(), body.size(), model);
  } else {
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    driver::LoadLivenessModel(text, model);
  }
  if (model.type == 7 && SmallEnough(model)) {
    const driver::LivenessEvaluator evaluator(std::move(model));
    std::int32_t score10 = 0;
    evaluator.GetLFDResult(Image().data(), 40, 48, data[0] % 7 - 1, &score10);
  }
  return 0;
}

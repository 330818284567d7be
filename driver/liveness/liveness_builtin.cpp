// The model text and key built into the driver.
#include <algorithm>
#include <iterator>

#include "driver/liveness/liveness_model.h"
#include "driver/liveness/liveness_model_text.h"

namespace driver {

bool LoadLivenessModel(std::string_view text, LivenessModel& model) {
  return LoadLivenessModel(text, BuiltInModelKey(), model);
}

// Joins the generated string pieces in index order into one base64 text. The 128 bytes reserved
// per piece is only a capacity hint, so a longer piece just makes the string grow.
std::string BuiltInModelText() {
  std::string text;
  text.reserve(kLivenessModelStringCount * 128);
  for (std::size_t i = 0; i < kLivenessModelStringCount; ++i) text += kLivenessModelStrings[i];
  return text;
}

// Filled on the first call and kept for the life of the program, so callers may hold the
// reference.
const ModelKey& BuiltInModelKey() {
  static const ModelKey key = [] {
    ModelKey k;
    std::copy(std::begin(kLivenessModelKey), std::end(kLivenessModelKey), k.key.begin());
    std::copy(std::begin(kLivenessModelCounter), std::end(kLivenessModelCounter), k.counter.begin());
    return k;
  }();
  return key;
}

}  // namespace driver

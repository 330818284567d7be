// The images the simulated sensors show: impressions of generated fingers, and casts of
// them in the generator's materials.
#include <map>
#include <memory>
#include <mutex>

#include "sim/fingers/synth.h"
#include "sim/sensors/family_a_sensor.h"
#include "sim/sensors/family_b_sensor.h"

namespace sim {

namespace {

// The master fingers of one set, made once each and shared by the touches that show them.
class Masters {
 public:
  explicit Masters(std::uint64_t seed) : seed_(seed) {}
  std::shared_ptr<const MasterFinger> Get(int finger) {
    std::lock_guard lock(mutex_);
    auto& slot = byFinger_[finger];
    if (!slot) slot = std::make_shared<const MasterFinger>(MakeMaster(seed_, finger));
    return slot;
  }

 private:
  std::uint64_t seed_;
  std::mutex mutex_;
  std::map<int, std::shared_ptr<const MasterFinger>> byFinger_;
};

ImpressionOptions Sized(int width, int height) {
  ImpressionOptions options;
  options.width = width;
  options.height = height;
  return options;
}

}  // namespace

ImageSource GeneratedFingerprints(std::uint64_t seed) {
  return GeneratedFingerprints(seed, kImageWidth, kImageHeight);
}

ImageSource GeneratedFingerprints(std::uint64_t seed, int width, int height) {
  auto masters = std::make_shared<Masters>(seed);
  return [masters, width, height](int finger, int impression, bool fake) {
    const auto master = masters->Get(finger);
    Impression touch = fake ? MakeFake(*master, impression, SpoofMaterial::Gelatine, Sized(width, height))
                            : MakeImpression(*master, impression, Sized(width, height));
    return std::move(touch.image.pixels);
  };
}

CastSource GeneratedCasts(std::uint64_t seed, int width, int height) {
  auto masters = std::make_shared<Masters>(seed);
  return [masters, width, height](int finger, int impression, SpoofMaterial material) {
    Impression cast = MakeFake(*masters->Get(finger), impression, material, Sized(width, height));
    return std::move(cast.image.pixels);
  };
}

}  // namespace sim

// The images a simulated family B sensor shows: impressions of generated fingers.
#include <map>
#include <memory>
#include <mutex>

#include "sim/fingers/synth.h"
#include "sim/sensors/family_b_sensor.h"

namespace sim {

ImageSource GeneratedFingerprints(std::uint64_t seed) {
  return GeneratedFingerprints(seed, kImageWidth, kImageHeight);
}

ImageSource GeneratedFingerprints(std::uint64_t seed, int width, int height) {
  struct Masters {
    std::mutex mutex;
    std::map<int, std::shared_ptr<const MasterFinger>> byFinger;
  };
  auto masters = std::make_shared<Masters>();
  return [seed, masters, width, height](int finger, int impression, bool fake) {
    std::shared_ptr<const MasterFinger> master;
    {
      std::lock_guard lock(masters->mutex);
      auto& slot = masters->byFinger[finger];
      if (!slot) slot = std::make_shared<const MasterFinger>(MakeMaster(seed, finger));
      master = slot;
    }
    ImpressionOptions options;
    options.width = width;
    options.height = height;
    Impression touch = fake ? MakeFake(*master, impression, SpoofMaterial::Gelatine, options)
                            : MakeImpression(*master, impression, options);
    return std::move(touch.image.pixels);
  };
}

}  // namespace sim

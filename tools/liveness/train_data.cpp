#include "tools/liveness/train_data.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "driver/liveness/liveness_evaluator.h"
#include "sim/fingers/synth.h"
#include "tools/imageio/imageio.h"

namespace liveness {

Sample CropAsDriver(const std::uint8_t* frame, int width, int height) {
  Sample s;
  s.width = std::min(width / 8 * 8, int(driver::LivenessEvaluator::kMaxInputWidth));
  s.height = std::min(height / 8 * 8, int(driver::LivenessEvaluator::kMaxInputHeight));
  s.width = std::max(s.width, 0);
  s.height = std::max(s.height, 0);
  s.pixels.resize(std::size_t(s.width) * s.height);
  for (int y = 0; y < s.height; ++y)
    std::copy_n(frame + std::size_t(y) * width, s.width, s.pixels.begin() + std::ptrdiff_t(y) * s.width);
  return s;
}

Plane InputPlane(const Sample& sample) {
  Plane p;
  p.width = sample.width;
  p.height = sample.height;
  p.values.resize(sample.pixels.size());
  for (std::size_t i = 0; i < sample.pixels.size(); ++i) p.values[i] = 1.0f - float(sample.pixels[i]) / 255.0f;
  return p;
}

bool LoadFolder(const std::string& dir, bool live, std::vector<Sample>& out, std::string& error) {
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.is_regular_file()) files.push_back(entry.path());
  if (ec) {
    error = dir + ": " + ec.message();
    return false;
  }
  std::sort(files.begin(), files.end());
  int group = int(out.size()) + 1;
  for (const auto& path : files) {
    imageio::GreyImage image;
    std::string why;
    if (!imageio::ReadImage(path.string(), image, why)) continue;  // not an image: skipped
    Sample s = CropAsDriver(image.pixels.data(), image.width, image.height);
    if (s.width < 8 || s.height < 8) continue;
    s.live = live;
    s.group = live ? group++ : -(group++);
    s.tag = live ? "live" : "fake";
    s.source = path.string();
    out.push_back(std::move(s));
  }
  return true;
}

std::vector<Sample> GenerateSamples(std::uint64_t seed, int first, int count, int liveCount, int fakeCount,
                                    int threads) {
  const sim::SpoofMaterial materials[] = {sim::SpoofMaterial::Gelatine, sim::SpoofMaterial::Silicone,
                                          sim::SpoofMaterial::Latex, sim::SpoofMaterial::Glue};
  std::vector<std::vector<Sample>> perFinger(std::size_t(std::max(count, 0)));
  std::atomic<int> next{0};
  auto work = [&] {
    for (int k; (k = next++) < count;) {
      const int finger = first + k;
      const sim::MasterFinger master = sim::MakeMaster(seed, finger);
      sim::ImpressionOptions options;
      options.width = kFrameWidth;
      options.height = kFrameHeight;
      auto add = [&](const sim::Impression& imp, const std::string& tag) {
        Sample s = CropAsDriver(imp.image.pixels.data(), imp.image.width, imp.image.height);
        s.live = !imp.fake;
        s.group = finger;
        s.tag = tag;
        s.source = "finger " + std::to_string(finger) + " impression " + std::to_string(imp.impression) + " " + tag;
        perFinger[std::size_t(k)].push_back(std::move(s));
      };
      for (int i = 1; i <= liveCount; ++i) add(sim::MakeImpression(master, i, options), "live");
      for (int i = 0; i < fakeCount; ++i) {
        // Materials rotate with the finger so every impression number meets every material.
        const sim::SpoofMaterial m = materials[(i + finger) % 4];
        add(sim::MakeFake(master, liveCount + 1 + i, m, options), sim::MaterialName(m));
      }
    }
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < std::max(threads, 1); ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  std::vector<Sample> all;
  for (auto& f : perFinger)
    for (auto& s : f) all.push_back(std::move(s));
  return all;
}

}  // namespace liveness

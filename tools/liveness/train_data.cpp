/*
 * Builds the labelled samples for training, from image folders or straight from the finger
 * generator, and keeps them in a cache file. Both sources pass their images through CropAsDriver,
 * so the samples have the size limits of the driver's evaluator. A sample's group number ties
 * together frames that must not be separated by the hold-out split. InputPlane turns a sample into
 * the values a network takes in. SaveSamples and LoadSamples share one binary layout and must be
 * changed together.
 */
#include "tools/liveness/train_data.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "driver/liveness/liveness_evaluator.h"
#include "sim/fingers/synth.h"
#include "tools/imageio/imageio.h"

namespace liveness {

// Sizes are rounded down to a multiple of 8 before the driver's limits apply, so a 100 x 90 image
// becomes 96 x 88, and a side under 8 becomes 0. Rows are read with the full `width` as stride but
// stored without gaps, so `pixels` holds exactly width * height bytes.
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

// Grey is inverted and scaled to 0..1: black (0) becomes 1.0 and white (255) becomes 0.0, so dark
// ridges carry the high values.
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
  // If the folder cannot be opened, the iterator equals the end and the loop does not run; the
  // error code then tells this from an empty folder.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.is_regular_file()) files.push_back(entry.path());
  if (ec) {
    error = dir + ": " + ec.message();
    return false;
  }
  // Directory order is unspecified. Sorting keeps the group numbers, and with them the hold-out
  // split, the same from run to run.
  std::sort(files.begin(), files.end());
  // Each file becomes its own group, negative for fakes: after 10 live samples the fakes start at
  // -11. Skipped files use up no number, and a folder without a usable image still returns true.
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
    // A thread claims a finger by raising the shared counter and writes only to that finger's
    // slot, so the result does not depend on the number of threads.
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
      // The skin condition goes into the tag, so errors can be reported for dry, wet and normal
      // fingers separately. The tags keep "live" at the front, which the printed report relies on.
      for (int i = 1; i <= liveCount; ++i) {
        const sim::Impression imp = sim::MakeImpression(master, i, options);
        add(imp, imp.skin == sim::SkinCondition::Dry   ? "live dry"
                 : imp.skin == sim::SkinCondition::Wet ? "live wet"
                                                       : "live normal");
      }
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
  // Joining the slots in finger order must wait until the threads have finished.
  std::vector<Sample> all;
  for (auto& f : perFinger)
    for (auto& s : f) all.push_back(std::move(s));
  return all;
}

}  // namespace liveness

namespace liveness {

namespace {
// Checked first on loading. A change to the layout below needs a new tag, or old caches would be
// read wrongly.
constexpr char kCacheTag[8] = {'L', 'V', 'C', 'A', 'C', 'H', 'E', '1'};

// Written in the machine's own byte order, so a cache is meant for the same kind of machine.
void PutInt(std::ostream& out, std::int32_t v) {
  out.write(reinterpret_cast<const char*>(&v), 4);
}
bool GetInt(std::istream& in, std::int32_t& v) {
  return bool(in.read(reinterpret_cast<char*>(&v), 4));
}
}  // namespace

bool SaveSamples(const std::string& path, const std::vector<Sample>& samples) {
  std::ofstream out(path, std::ios::binary);
  out.write(kCacheTag, 8);
  PutInt(out, std::int32_t(samples.size()));
  // Each sample is six integers, then tag, source and pixels. The pixel count is not stored,
  // because the loader works it out as width * height; `pixels` must have that size or the samples
  // after it would be misread.
  for (const Sample& s : samples) {
    for (std::int32_t v :
         {s.width, s.height, std::int32_t(s.live), s.group, std::int32_t(s.tag.size()), std::int32_t(s.source.size())})
      PutInt(out, v);
    out << s.tag << s.source;
    out.write(reinterpret_cast<const char*>(s.pixels.data()), std::streamsize(s.pixels.size()));
  }
  return bool(out.flush());
}

// Returns false for a missing file, a wrong tag, a size out of range or a file that ends early.
// `samples` may then hold the part already read, so callers must not use it after a failure.
bool LoadSamples(const std::string& path, std::vector<Sample>& samples) {
  std::ifstream in(path, std::ios::binary);
  char tag[8] = {};
  std::int32_t count = 0;
  if (!in.read(tag, 8) || !std::equal(tag, tag + 8, kCacheTag) || !GetInt(in, count) || count < 0) return false;
  samples.clear();
  for (std::int32_t k = 0; k < count; ++k) {
    Sample s;
    std::int32_t live = 0, tagSize = 0, sourceSize = 0;
    // The sizes are checked before they are used to allocate: a negative one would turn into a
    // huge unsigned size, and 4096 x 4096 limits one sample to 16 MiB of pixels.
    if (!GetInt(in, s.width) || !GetInt(in, s.height) || !GetInt(in, live) || !GetInt(in, s.group) ||
        !GetInt(in, tagSize) || !GetInt(in, sourceSize) || s.width < 0 || s.height < 0 || s.width > 4096 ||
        s.height > 4096 || tagSize < 0 || tagSize > 256 || sourceSize < 0 || sourceSize > 4096)
      return false;
    s.live = live != 0;
    s.tag.resize(std::size_t(tagSize));
    s.source.resize(std::size_t(sourceSize));
    s.pixels.resize(std::size_t(s.width) * std::size_t(s.height));
    if (!in.read(s.tag.data(), tagSize) || !in.read(s.source.data(), sourceSize) ||
        !in.read(reinterpret_cast<char*>(s.pixels.data()), std::streamsize(s.pixels.size())))
      return false;
    samples.push_back(std::move(s));
  }
  return true;
}

}  // namespace liveness

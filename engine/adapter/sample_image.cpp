#include "engine/adapter/sample_image.h"

#include <algorithm>
#include <array>

namespace engine {

WorkingImage::WorkingImage(int w, int h)
    : width(w > 0 ? w : 0),
      height(h > 0 ? h : 0),
      pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0),
      rows(static_cast<std::size_t>(height), nullptr) {
  for (int y = 0; y < height; ++y)
    rows[static_cast<std::size_t>(y)] = pixels.data() + static_cast<std::size_t>(y) * width;
}

WorkingImage::WorkingImage(const WorkingImage& other) : WorkingImage(other.width, other.height) {
  std::copy(other.pixels.begin(), other.pixels.end(), pixels.begin());
}

WorkingImage& WorkingImage::operator=(const WorkingImage& other) {
  if (this != &other) *this = WorkingImage(other);
  return *this;
}

int ResampledLength(int sourceLength, int sourceResolution, int targetResolution) {
  if (sourceLength <= 0 || sourceResolution <= 0 || targetResolution <= 0) return 0;
  return static_cast<int>(static_cast<long long>(sourceLength) * targetResolution / sourceResolution);
}

namespace {

// Source index and left/upper weight (out of 1024) of each target index.
struct Taps {
  std::vector<int> pos;
  std::vector<int> weight;
};

Taps MakeTaps(int count, int sourceResolution, int targetResolution) {
  Taps taps;
  taps.pos.resize(static_cast<std::size_t>(count));
  taps.weight.resize(static_cast<std::size_t>(count));
  for (int k = 0; k < count; ++k) {
    const long long scaled = static_cast<long long>(k) * sourceResolution;
    taps.pos[static_cast<std::size_t>(k)] = static_cast<int>(scaled / targetResolution);
    const int frac = static_cast<int>((scaled * 1024 / targetResolution) % 1024);
    taps.weight[static_cast<std::size_t>(k)] = 1024 - frac;
  }
  return taps;
}

inline std::uint8_t Blend(int w, int a, int b) {
  return static_cast<std::uint8_t>((w * a + (1024 - w) * b + 512) >> 10);
}

}  // namespace

void ResampleImage(const std::uint8_t* source, int sourceWidth, int sourceHeight, int sourceResolution,
                   std::uint8_t* const* targetRows, int targetWidth, int targetHeight, int targetResolution) {
  if (source == nullptr || targetRows == nullptr || sourceWidth <= 0 || sourceHeight <= 0 || targetWidth <= 0 ||
      targetHeight <= 0 || sourceResolution <= 0 || targetResolution <= 0) {
    return;
  }
  const Taps taps = MakeTaps(std::max(targetWidth, targetHeight), sourceResolution, targetResolution);

  // Horizontal pass into a temporary image of targetWidth x sourceHeight.
  std::vector<std::uint8_t> temp(static_cast<std::size_t>(targetWidth) * sourceHeight);
  for (int y = 0; y < sourceHeight; ++y) {
    const std::uint8_t* s = source + static_cast<std::size_t>(y) * sourceWidth;
    std::uint8_t* t = temp.data() + static_cast<std::size_t>(y) * targetWidth;
    for (int k = 0; k < targetWidth; ++k) {
      const int pos = std::min(taps.pos[static_cast<std::size_t>(k)], sourceWidth - 1);
      t[k] = pos >= sourceWidth - 1 ? s[pos] : Blend(taps.weight[static_cast<std::size_t>(k)], s[pos], s[pos + 1]);
    }
  }

  // Vertical pass from the temporary rows into the target rows.
  for (int k = 0; k < targetHeight; ++k) {
    const int pos = std::min(taps.pos[static_cast<std::size_t>(k)], sourceHeight - 1);
    const std::uint8_t* upper = temp.data() + static_cast<std::size_t>(pos) * targetWidth;
    std::uint8_t* out = targetRows[k];
    if (pos >= sourceHeight - 1) {
      std::copy(upper, upper + targetWidth, out);
      continue;
    }
    const std::uint8_t* lower = upper + targetWidth;
    const int w = taps.weight[static_cast<std::size_t>(k)];
    for (int x = 0; x < targetWidth; ++x) out[x] = Blend(w, upper[x], lower[x]);
  }
}

WorkingImage ResampleTo550(const std::uint8_t* source, int width, int height) {
  WorkingImage image(ResampledLength(width), ResampledLength(height));
  ResampleImage(source, width, height, kSampleResolution, image.rowTable(), image.width, image.height,
                kWorkingResolution);
  return image;
}

bool _AdapterCheckImageContrast(const std::uint8_t* const* rows, int width, int height) {
  if (rows == nullptr || width <= 0 || height <= 0) return false;
  std::array<std::uint32_t, 256> histogram{};
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = rows[y];
    for (int x = 0; x < width; ++x) ++histogram[row[x]];
  }
  int levels = 0;
  std::uint32_t peak = 0;
  for (std::uint32_t count : histogram) {
    if (count > 10) ++levels;
    peak = std::max(peak, count);
  }
  const float pixelCount = static_cast<float>(static_cast<long long>(width) * height);
  return levels >= 5 && static_cast<float>(peak) <= 0.8f * pixelCount;
}

}  // namespace engine

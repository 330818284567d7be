#include "tools/fpctl/record_features.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/adapter/sample_image.h"
#include "engine/extract/extract.h"
#include "tools/fpctl/minutia_quality.h"

namespace fpctl {
namespace {

constexpr double kPi = 3.14159265358979323846;
// A block takes its orientation from minutiae within this distance of its centre (pixels at
// 550 ppi, about four ridges), weighted by a Gaussian of this width.
constexpr double kReach = 64.0;
constexpr double kWeightWidth = 24.0;
// Below this agreement of the directions (length of the mean doubled-angle vector) the
// orientation is undefined.
constexpr double kLeastCoherence = 0.3;

int Scaled(int value, int ppi) {
  return static_cast<int>((static_cast<long long>(value) * engine::kWorkingResolution + ppi / 2) / ppi);
}

}  // namespace

bool LooksLikeMinutiaeRecord(const std::vector<std::uint8_t>& bytes) {
  return bytes.size() >= 8 && std::memcmp(bytes.data(), "FMR\0", 4) == 0;
}

void OrientationMapFromMinutiae(engine::FeatureSet& f, int width, int height) {
  const int columns = std::clamp((width + engine::kBlockSize - 1) / engine::kBlockSize, 0, engine::kMapSize);
  const int rows = std::clamp((height + engine::kBlockSize - 1) / engine::kBlockSize, 0, engine::kMapSize);
  std::memset(f.map, engine::kBackground, sizeof f.map);
  f.mapColumns = static_cast<std::uint8_t>(columns);
  f.mapRows = static_cast<std::uint8_t>(rows);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) {
      const double cx = c * engine::kBlockSize + engine::kBlockSize / 2.0;
      const double cy = r * engine::kBlockSize + engine::kBlockSize / 2.0;
      double sx = 0, sy = 0, total = 0;
      for (int i = 0; i < f.count; ++i) {
        const double d = std::hypot(f.x[i] - cx, f.y[i] - cy);
        if (d > kReach) continue;
        const double w = std::exp(-d * d / (2 * kWeightWidth * kWeightWidth));
        // The map measures clockwise on the image (y down); a minutia's angle counter-clockwise
        // with y up: the same line at the negated angle. Doubled, a ridge's two senses agree.
        const double doubled = -2.0 * f.angle[i] * kPi / 180.0;
        sx += w * std::cos(doubled);
        sy += w * std::sin(doubled);
        total += w;
      }
      if (total == 0) continue;
      if (std::hypot(sx, sy) < kLeastCoherence * total) {
        f.map[r][c] = engine::kOrientationUndefined;
        continue;
      }
      double degrees = std::atan2(sy, sx) * 90.0 / kPi;  // half the doubled angle
      if (degrees < 0) degrees += 180.0;
      const int unit = static_cast<int>(std::lround(degrees / 1.5)) % engine::kOrientationUnits;
      f.map[r][c] = static_cast<std::uint8_t>(unit);
    }
}

void ViewFeatures(const interchange::FingerView& view, int xPpi, int yPpi, int width, int height, FeaturePair& pair) {
  engine::FeatureSet& f = pair.set();
  engine::GlobalFeatures& g = pair.global();
  int n = 0, right = 0, bottom = 0;
  for (const auto& m : view.minutiae) {
    const int x = Scaled(m.x, xPpi), y = Scaled(m.y, yPpi);
    if (x >= engine::kMaximumImageSide || y >= engine::kMaximumImageSide || n >= engine::kMaxMinutiae) continue;
    f.x[n] = static_cast<std::int16_t>(x);
    f.y[n] = static_cast<std::int16_t>(y);
    f.angle[n] = static_cast<std::int16_t>(m.angleDegrees % 360);
    f.kind[n] = m.type == interchange::MinutiaType::kBifurcation ? engine::kBifurcation : engine::kRidgeEnding;
    f.spread[n] = static_cast<std::uint8_t>(SpreadFromQuality(m.quality));
    right = std::max(right, x + 1);
    bottom = std::max(bottom, y + 1);
    ++n;
  }
  f.count = n;
  // The map spans the stated image, or the minutiae with room for one more block of reach.
  const int mapWidth = width > 0 ? Scaled(width, xPpi) : right + engine::kBlockSize;
  const int mapHeight = height > 0 ? Scaled(height, yPpi) : bottom + engine::kBlockSize;
  OrientationMapFromMinutiae(f, mapWidth, mapHeight);
  g = engine::GlobalFeatures{};
  g.quality = std::min<std::uint8_t>(view.quality, 100);
}

bool FeaturesFromRecord(const std::vector<std::uint8_t>& bytes, std::vector<FeaturePair>& entries, std::string& error) {
  entries.clear();
  interchange::MinutiaeRecord record;
  interchange::RecordFormat format{};
  if (!interchange::DecodeMinutiaeRecord(bytes.data(), bytes.size(), record, format, error)) return false;
  if (record.xResolution == 0 || record.yResolution == 0) {
    error = "the minutiae record states no resolution";
    return false;
  }
  const int xPpi = interchange::PixelsPerInch(record.xResolution);
  const int yPpi = interchange::PixelsPerInch(record.yResolution);
  for (const auto& view : record.views) {
    if (view.minutiae.empty()) continue;
    FeaturePair pair;
    if (!pair.ok()) {
      error = "out of memory";
      return false;
    }
    ViewFeatures(view, xPpi, yPpi, record.width, record.height, pair);
    if (pair.set().count == 0) continue;
    entries.push_back(std::move(pair));
  }
  if (entries.empty()) {
    error = "the minutiae record holds no minutiae";
    return false;
  }
  return true;
}

}  // namespace fpctl

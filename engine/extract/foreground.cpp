#include "engine/extract/foreground.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/extract/vector_dispatch.h"
#include "engine/extract/window_sums.h"
#include "engine/features/feature_set.h"

namespace engine {

namespace {

// columns[x] += (entering[x] < bound) - (leaving[x] < bound); either row may be null.
FP_EXTRACT_WIDE_VECTORS
void SlideCounts(std::int32_t* columns, const std::uint8_t* entering, const std::uint8_t* leaving, int width,
                 int bound) {
  if (entering)
    for (int x = 0; x < width; ++x) columns[x] += entering[x] < bound ? 1 : 0;
  if (leaving)
    for (int x = 0; x < width; ++x) columns[x] -= leaving[x] < bound ? 1 : 0;
}

// A row without singular points in reach: pixels whose window holds more than `needed`
// confident pixels are foreground (their confidence summed and counted), the others get the
// background bit.
FP_EXTRACT_WIDE_VECTORS
void MarkRow(const std::int32_t* window, std::int32_t needed, const std::uint8_t* conf, int width, std::uint8_t* out,
             std::int64_t& total, std::int64_t& foreground) {
  std::int32_t sum = 0, count = 0;  // at most 255 * width and width: far inside 32 bits
  for (int x = 0; x < width; ++x) {
    const bool inside = window[x] > needed;
    sum += inside ? conf[x] : 0;
    count += inside ? 1 : 0;
    out[x] = static_cast<std::uint8_t>(out[x] | (inside ? 0 : kBackgroundBit));
  }
  total += sum;
  foreground += count;
}

}  // namespace

int ForegroundMarking(ImageView orientation, ImageView confidence, std::span<const SingularPoint> points, int radius,
                      int bound) {
  const int width = confidence.width;
  const int height = confidence.height;
  if (orientation.width != width || orientation.height != height) return -1;
  const int needed = (2 * radius + 1) * (2 * radius + 1) / 2;  // strictly more than this many
  PaddedRow columns;
  std::vector<std::int32_t> window;
  std::vector<SingularPoint> rowPoints;
  try {
    window.assign(static_cast<std::size_t>(std::max(width, 0)), 0);
    rowPoints.reserve(points.size());
  } catch (...) {
    return -1;
  }
  if (!columns.Allocate(std::max(width, 0), radius)) return -1;
  for (int v = 0; v < std::min(radius, height); ++v)
    SlideCounts(columns.data(), confidence.rows[v], nullptr, width, bound);

  std::int64_t total = 0;
  std::int64_t foreground = 0;
  const int nearSquared = radius * radius;
  for (int y = 0; y < height; ++y) {
    SlideCounts(columns.data(), y + radius < height ? confidence.rows[y + radius] : nullptr,
                y - radius - 1 >= 0 ? confidence.rows[y - radius - 1] : nullptr, width, bound);
    columns.WindowSums(window.data());
    const std::uint8_t* conf = confidence.rows[y];
    std::uint8_t* out = orientation.rows[y];
    // Only points within reach of this row need to be tried.
    rowPoints.clear();
    for (const SingularPoint& p : points)
      if ((p.y - y) * (p.y - y) < nearSquared) rowPoints.push_back(p);
    if (rowPoints.empty()) {
      MarkRow(window.data(), needed, conf, width, out, total, foreground);
      continue;
    }
    for (int x = 0; x < width; ++x) {
      bool isForeground = window[x] > needed;
      if (!isForeground)
        for (const SingularPoint& p : rowPoints) {
          const int dx = p.x - x, dy = p.y - y;
          if (dx * dx + dy * dy < nearSquared) {
            isForeground = true;
            break;
          }
        }
      if (isForeground) {
        total += conf[x];
        ++foreground;
      } else {
        out[x] |= kBackgroundBit;
      }
    }
  }
  return foreground == 0 ? 255 : static_cast<int>(total / foreground);
}

}  // namespace engine

#include "engine/extract/foreground.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/features/feature_set.h"

namespace engine {

int ForegroundMarking(ImageView orientation, ImageView confidence, std::span<const SingularPoint> points, int radius,
                      int bound) {
  const int width = confidence.width;
  const int height = confidence.height;
  if (orientation.width != width || orientation.height != height) return -1;
  const int needed = (2 * radius + 1) * (2 * radius + 1) / 2;  // strictly more than this many
  std::vector<std::int32_t> columns;
  try {
    columns.assign(static_cast<std::size_t>(std::max(width, 0)), 0);
  } catch (...) {
    return -1;
  }
  auto addRow = [&](int v, int sign) {
    const std::uint8_t* row = confidence.rows[v];
    for (int x = 0; x < width; ++x) columns[x] += sign * (row[x] < bound);
  };
  for (int v = 0; v < std::min(radius, height); ++v) addRow(v, +1);

  std::vector<SingularPoint> rowPoints;
  try {
    rowPoints.reserve(points.size());
  } catch (...) {
    return -1;
  }
  std::int64_t total = 0;
  std::int64_t foreground = 0;
  const int nearSquared = radius * radius;
  for (int y = 0; y < height; ++y) {
    if (y + radius < height) addRow(y + radius, +1);
    if (y - radius - 1 >= 0) addRow(y - radius - 1, -1);
    // Only points within reach of this row need to be tried.
    rowPoints.clear();
    for (const SingularPoint& p : points)
      if ((p.y - y) * (p.y - y) < nearSquared) rowPoints.push_back(p);
    std::int32_t window = 0;
    for (int x = 0; x < std::min(radius, width); ++x) window += columns[x];
    const std::uint8_t* conf = confidence.rows[y];
    std::uint8_t* out = orientation.rows[y];
    for (int x = 0; x < width; ++x) {
      if (x + radius < width) window += columns[x + radius];
      if (x - radius - 1 >= 0) window -= columns[x - radius - 1];
      bool isForeground = window > needed;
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

// Computes the constant tables of the extractor from their defining rules. Used by the table
// generator beside it and by the tests that check the stored tables against these rules;
// the extractor itself only uses the stored tables (it runs without floating point).
#pragma once

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>
#include <vector>

namespace engine::tablegen {

struct KernelTap {
  int dy;
  int dx;
  int weight;
};

struct KernelRow {
  int centre = 0;
  std::vector<KernelTap> taps;  // dy <= 0 side (dx < 0 when dy == 0), sorted by dy then dx
  bool symmetric = true;        // whether every pixel and its mirror got the same count
};

// One row of the smoothing kernel: an 11 x 1 pixel rectangle along orientation theta (in
// units of 1.5 degrees, clockwise with y down), each of its 11 unit squares sampled at
// 101 x 101 points, every point rounded to its nearest pixel and counted there.
inline KernelRow SampleKernelRow(int theta) {
  const double radians = theta * 1.5 * M_PI / 180.0;
  const double c = std::cos(radians);
  const double s = std::sin(radians);
  std::map<std::pair<int, int>, int> counts;  // (dy, dx) -> sample points
  for (int t = -5; t <= 5; ++t) {
    for (int i = 0; i <= 100; ++i) {
      const double a = t + (i - 50) / 101.0;
      for (int j = 0; j <= 100; ++j) {
        const double q = (j - 50) / 101.0;
        const double dx = a * c - q * s;
        const double dy = a * s + q * c;
        ++counts[{static_cast<int>(std::lround(dy)), static_cast<int>(std::lround(dx))}];
      }
    }
  }
  KernelRow row;
  for (const auto& [offset, count] : counts) {
    const auto [dy, dx] = offset;
    if (dy == 0 && dx == 0) {
      row.centre = count;
      continue;
    }
    if (dy > 0 || (dy == 0 && dx > 0)) continue;
    const auto mirror = counts.find({-dy, -dx});
    if (mirror == counts.end() || mirror->second != count) row.symmetric = false;
    row.taps.push_back({dy, dx, count});
  }
  std::sort(row.taps.begin(), row.taps.end(),
            [](const KernelTap& l, const KernelTap& r) { return l.dy != r.dy ? l.dy < r.dy : l.dx < r.dx; });
  return row;
}

// atan2(dy, dx) in whole degrees, rounded to nearest, with (0, 0) giving 90.
inline int AngleTableEntry(int dy, int dx) {
  if (dy == 0 && dx == 0) return 90;
  return static_cast<int>(std::lround(std::atan2(static_cast<double>(dy), static_cast<double>(dx)) * 180.0 / M_PI));
}

}  // namespace engine::tablegen

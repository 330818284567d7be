// Smooth random fields for blotches, dryness and pressure variation: random values on a
// coarse grid, interpolated with a smooth step. Values lie in [0, 1].
#pragma once

#include <cmath>
#include <vector>

#include "sim/fingers/random.h"

namespace sim {

class ValueNoise {
 public:
  ValueNoise(Rng& rng, int width, int height, double cell) : cell_(cell) {
    cols_ = static_cast<int>(width / cell) + 3;
    rows_ = static_cast<int>(height / cell) + 3;
    values_.resize(static_cast<std::size_t>(cols_) * rows_);
    for (auto& v : values_) v = static_cast<float>(rng.uniform());
  }
  // (x, y) from -cell .. width + cell.
  float at(double x, double y) const {
    double gx = x / cell_ + 1, gy = y / cell_ + 1;
    gx = std::fmin(std::fmax(gx, 0.0), cols_ - 1.001);
    gy = std::fmin(std::fmax(gy, 0.0), rows_ - 1.001);
    const int ix = static_cast<int>(gx), iy = static_cast<int>(gy);
    double fx = gx - ix, fy = gy - iy;
    fx = fx * fx * (3 - 2 * fx);
    fy = fy * fy * (3 - 2 * fy);
    const float* r0 = &values_[static_cast<std::size_t>(iy) * cols_ + ix];
    const float* r1 = r0 + cols_;
    const double top = r0[0] + (r0[1] - r0[0]) * fx;
    const double bottom = r1[0] + (r1[1] - r1[0]) * fx;
    return static_cast<float>(top + (bottom - top) * fy);
  }

 private:
  double cell_;
  int cols_ = 0, rows_ = 0;
  std::vector<float> values_;
};

}  // namespace sim

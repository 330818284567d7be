// Shared helpers of the generator tests: cached masters and simple image measurements.
#pragma once

#include <cmath>
#include <map>
#include <mutex>
#include <utility>

#include "sim/fingers/synth.h"

namespace sim_test {

constexpr double kPi = 3.14159265358979323846;

// Masters take a while to grow; every test of the program shares them.
inline const sim::MasterFinger& Master(std::uint64_t seed, int finger) {
  static std::map<std::pair<std::uint64_t, int>, sim::MasterFinger> cache;
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  auto it = cache.find({seed, finger});
  if (it == cache.end()) it = cache.emplace(std::make_pair(seed, finger), sim::MakeMaster(seed, finger)).first;
  return it->second;
}

inline sim::ImpressionOptions Clean() {
  sim::ImpressionOptions o;
  o.noise = false;
  o.distortion = false;
  o.displacement = false;
  o.partialContact = false;
  o.pores = false;
  o.skin = sim::SkinCondition::Normal;
  return o;
}

// Smallest difference of two orientations (radians modulo pi).
inline double OrientationGap(double a, double b) {
  double d = std::fmod(std::abs(a - b), kPi);
  return std::min(d, kPi - d);
}

// Smallest difference of two directions in degrees.
inline int AngleGap(int a, int b) {
  const int d = ((a - b) % 360 + 360) % 360;
  return std::min(d, 360 - d);
}

// Poincare index of an orientation function (image convention, y down) around a circle:
// +0.5 at a core, -0.5 at a delta. Path and angles are both taken with y down.
template <class Orientation>
double PoincareIndex(Orientation orientation, double cx, double cy, double radius) {
  const int steps = 64;
  double total = 0;
  double prev = orientation(cx + radius, cy);
  for (int k = 1; k <= steps; ++k) {
    const double a = 2 * kPi * k / steps;
    const double cur = orientation(cx + radius * std::cos(a), cy + radius * std::sin(a));
    double d = cur - prev;
    while (d > kPi / 2) d -= kPi;
    while (d < -kPi / 2) d += kPi;
    total += d;
    prev = cur;
  }
  return total / (2 * kPi);
}

}  // namespace sim_test

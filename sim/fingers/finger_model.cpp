/*
 * Draws the geometry of a synthetic finger from a random generator, then evaluates it point by
 * point. ChooseOutline has to run before ChooseFlow, which places the singular points relative to
 * the outline's centre and size; ChoosePeriod depends on neither. The filled structs keep no
 * generator, so depth(), orientation() and period() depend only on their stored fields and on x
 * and y. The Choose functions advance the Rng they are given, so the order of the calls, and of
 * the draws inside them, decides what a seed produces.
 */
#include "sim/fingers/finger_model.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {
constexpr double kPi = 3.14159265358979323846;

double WrapPi(double a) {  // into [0, pi)
  a = std::fmod(a, kPi);
  if (a < 0) a += kPi;
  // Adding kPi to a tiny negative such as -1e-20 rounds to kPi itself, which would break the
  // half-open range; this brings it back to 0.
  if (a >= kPi) a -= kPi;
  return a;
}

AngleCorrection RandomCorrection(Rng& rng, double spread) {
  AngleCorrection c;
  for (auto& n : c.node) n = rng.uniform(-spread, spread);
  return c;
}
}  // namespace

bool FingerOutline::inside(double x, double y) const {
  return depth(x, y) >= 0;
}

// The radius r is 1 on the outline, so the result is 0 there and grows to the smaller semi-axis of
// the half in question at the centre. halfWidth, top and bottom must be non-zero, so a
// default-constructed outline cannot be used.
double FingerOutline::depth(double x, double y) const {
  const double u = (x - cx) / halfWidth;
  double v;
  double r;
  if (y < cy) {
    v = (cy - y) / top;
    r = std::sqrt(u * u + v * v);
  } else {
    // Squarer lower part: a superellipse of exponent 4.
    v = (y - cy) / bottom;
    r = std::pow(std::pow(std::abs(u), 4.0) + std::pow(v, 4.0), 0.25);
  }
  // Scale the radial defect to pixels with the smaller semi-axis.
  return (1.0 - r) * std::min(halfWidth, y < cy ? top : bottom);
}

double AngleCorrection::operator()(double angle) const {
  // angle in (-pi, pi]; nodes at -pi + k * pi / 4, periodic.
  const double t = (angle + kPi) / (kPi / 4);
  int k = static_cast<int>(std::floor(t));
  const double f = t - k;
  // An angle of pi gives t = 8 and k = 8, which wraps to node 0, the node for -pi. The double
  // modulo also keeps the index non-negative for angles below -pi.
  k = ((k % 8) + 8) % 8;
  return node[k] * (1 - f) + node[(k + 1) % 8] * f;
}

double FlowModel::orientation(double x, double y) const {
  if (pattern == PatternClass::Arch) {
    const double u = (x - archX) / archWidth;
    const double e = std::exp(-u * u);
    const double gx = archHeight * e * (-2.0 * u / archWidth);
    const double gy = 1.0;
    // The ridge runs along the level line: perpendicular to the gradient.
    return WrapPi(std::atan2(-gx, gy));
  }
  // Zero-pole model in y-up coordinates.
  double theta = baseAngle;
  // One turn around a delta changes theta by -pi and one around a core by +pi. The 2 pi jump of
  // atan2 is therefore halved to pi, which WrapPi removes, and the periodic corrections add no
  // seam of their own.
  for (std::size_t i = 0; i < deltas.size(); ++i) {
    const double a = std::atan2(-(y - deltas[i].y), x - deltas[i].x);
    theta -= 0.5 * (a + deltaCorrections[i](a));
  }
  for (std::size_t i = 0; i < cores.size(); ++i) {
    const double a = std::atan2(-(y - cores[i].y), x - cores[i].x);
    theta += 0.5 * (a + coreCorrections[i](a));
  }
  // The negation turns the y-up angle into the y-down image convention.
  return WrapPi(-theta);
}

double PeriodModel::period(double x, double y) const {
  double p = base;
  for (const auto& w : waves) p += w.amplitude * std::cos(w.kx * x + w.ky * y + w.phase);
  // Three waves of amplitude 0.35 around a base of 8.0 could reach 6.95, and around 9.2 could
  // reach 10.25, so the clamp does take effect.
  return std::clamp(p, 7.4, 10.0);
}

FingerOutline ChooseOutline(Rng& rng, int canvasWidth, int canvasHeight) {
  FingerOutline o;
  o.cx = canvasWidth / 2.0 + rng.uniform(-6, 6);
  o.cy = canvasHeight * 0.46 + rng.uniform(-8, 8);
  o.halfWidth = rng.uniform(0.36, 0.42) * canvasWidth;
  o.top = rng.uniform(0.36, 0.42) * canvasHeight;
  o.bottom = rng.uniform(0.44, 0.52) * canvasHeight;
  return o;
}

FlowModel ChooseFlow(Rng& rng, const FingerOutline& o) {
  FlowModel f;
  const double r = rng.uniform();
  // Rough natural frequencies: loops most common, then whorls, then arches.
  if (r < 0.07)
    f.pattern = PatternClass::Arch;
  else if (r < 0.14)
    f.pattern = PatternClass::TentedArch;
  else if (r < 0.47)
    f.pattern = PatternClass::LeftLoop;
  else if (r < 0.80)
    f.pattern = PatternClass::RightLoop;
  else
    f.pattern = PatternClass::Whorl;

  const double w = o.halfWidth;
  const double cx = o.cx + rng.uniform(-0.12, 0.12) * w;
  const double cy = o.cy + rng.uniform(-0.15, 0.10) * o.top;
  f.baseAngle = rng.uniform(-0.08, 0.08);
  switch (f.pattern) {
    case PatternClass::Arch:
      f.archX = cx;
      f.archWidth = rng.uniform(0.4, 0.6) * w;
      f.archHeight = rng.uniform(0.5, 0.9) * w;
      break;
    case PatternClass::TentedArch: {
      f.cores.push_back({cx, cy});
      f.deltas.push_back({cx + rng.uniform(-8, 8), cy + rng.uniform(45, 80)});
      break;
    }
    case PatternClass::LeftLoop:
    case PatternClass::RightLoop: {
      // The delta lies on the side of larger x for a left loop and of smaller x for a right loop;
      // the core shifts slightly the other way.
      const double side = f.pattern == PatternClass::LeftLoop ? 1.0 : -1.0;
      f.cores.push_back({cx - side * rng.uniform(0.0, 0.15) * w, cy});
      f.deltas.push_back({cx + side * rng.uniform(0.45, 0.75) * w, cy + rng.uniform(0.45, 0.75) * w});
      break;
    }
    case PatternClass::Whorl: {
      const double tilt = rng.uniform(-12, 12);
      const double gap = rng.uniform(10, 30);
      f.cores.push_back({cx - tilt / 2, cy - gap / 2});
      f.cores.push_back({cx + tilt / 2, cy + gap / 2});
      const double dy = rng.uniform(0.5, 0.8) * w;
      f.deltas.push_back({cx - rng.uniform(0.55, 0.8) * w, cy + dy + rng.uniform(-15, 15)});
      f.deltas.push_back({cx + rng.uniform(0.55, 0.8) * w, cy + dy + rng.uniform(-15, 15)});
      break;
    }
  }
  // orientation() indexes the corrections by the position of their point, so both lists must stay
  // as long as cores and deltas. A plain arch has no points and draws nothing here.
  for (std::size_t i = 0; i < f.cores.size(); ++i) f.coreCorrections.push_back(RandomCorrection(rng, 0.25));
  for (std::size_t i = 0; i < f.deltas.size(); ++i) f.deltaCorrections.push_back(RandomCorrection(rng, 0.15));
  return f;
}

PeriodModel ChoosePeriod(Rng& rng) {
  PeriodModel p;
  p.base = rng.uniform(8.0, 9.2);
  for (int i = 0; i < 3; ++i) {
    const double wavelength = rng.uniform(120, 400);
    const double dir = rng.uniform(0, kPi);
    const double k = 2 * kPi / wavelength;
    // A braced list is evaluated left to right, which fixes the order of these draws. As ordinary
    // function arguments their order would be unspecified, and a seed could give different waves
    // on another compiler.
    p.waves.push_back({k * std::cos(dir), k * std::sin(dir), rng.uniform(0, 2 * kPi), rng.uniform(0.15, 0.35)});
  }
  return p;
}

}  // namespace sim

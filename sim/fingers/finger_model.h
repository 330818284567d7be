// The shape of a master finger: pad outline, pattern class with its singular points,
// the ridge orientation field (zero-pole model with per-point angle corrections) and
// the ridge period field.
#pragma once

#include <array>
#include <vector>

#include "sim/fingers/random.h"
#include "sim/fingers/synth.h"

namespace sim {

// Finger pad outline: an upper half ellipse over a squarer lower part.
struct FingerOutline {
  double cx = 0, cy = 0;
  double halfWidth = 0;
  double top = 0;     // distance from the centre to the fingertip
  double bottom = 0;  // distance from the centre to the lower end
  bool inside(double x, double y) const;
  // Signed distance estimate in pixels: positive inside, negative outside.
  double depth(double x, double y) const;
};

// Angle correction of one singular point: the argument a of (z - point) is replaced by
// a + corr(a), corr piecewise linear over eight nodes around the circle.
struct AngleCorrection {
  std::array<double, 8> node{};
  double operator()(double angle) const;
};

struct FlowModel {
  PatternClass pattern = PatternClass::Arch;
  std::vector<Point> cores, deltas;
  std::vector<AngleCorrection> coreCorrections, deltaCorrections;
  double baseAngle = 0;  // orientation far from the singular points (y up, radians)
  // Arch: ridges are the level lines of y + archHeight * exp(-((x - archX) / archWidth)^2).
  double archHeight = 0, archWidth = 1, archX = 0;
  // Ridge direction at (x, y): radians in [0, pi), image convention (cos t, sin t), y down.
  double orientation(double x, double y) const;
};

struct PeriodModel {
  double base = 9;
  struct Wave {
    double kx, ky, phase, amplitude;
  };
  std::vector<Wave> waves;
  double period(double x, double y) const;  // always within 7.4 .. 10.0
};

FingerOutline ChooseOutline(Rng& rng, int canvasWidth, int canvasHeight);
FlowModel ChooseFlow(Rng& rng, const FingerOutline& outline);
PeriodModel ChoosePeriod(Rng& rng);

}  // namespace sim

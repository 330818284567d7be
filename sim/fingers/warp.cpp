#include "sim/fingers/warp.h"

#include <cmath>

namespace sim {

namespace {
// Counter-clockwise on screen with y downwards.
Point Rotate(Point v, double c, double s) {
  return {v.x * c + v.y * s, -v.x * s + v.y * c};
}

double SmoothStep(double a, double b, double x) {
  if (x <= a) return 0;
  if (x >= b) return 1;
  const double t = (x - a) / (b - a);
  return t * t * (3 - 2 * t);
}
}  // namespace

void Warp::prepare() {
  cosR_ = std::cos(rotation);
  sinR_ = std::sin(rotation);
  cosT_ = std::cos(twist);
  sinT_ = std::sin(twist);
}

Point Warp::toMaster(Point q) const {
  const Point u = Rotate({q.x - imageCentre.x, q.y - imageCentre.y}, cosR_, -sinR_);
  const double r2 = u.x * u.x + u.y * u.y;
  if (r2 <= inner * inner) return {masterCentre.x + u.x, masterCentre.y + u.y};
  const double s = SmoothStep(inner, outer, std::sqrt(r2));
  const Point t = Rotate(u, cosT_, sinT_);
  return {masterCentre.x + u.x + s * (t.x + shiftX - u.x), masterCentre.y + u.y + s * (t.y + shiftY - u.y)};
}

Point Warp::toImage(Point p) const {
  // Undo the elastic part by fixed-point iteration (a contraction for the small
  // distortions used), then the rigid part exactly.
  const Point target{p.x - masterCentre.x, p.y - masterCentre.y};
  Point u = target;
  for (int i = 0; i < 40; ++i) {
    const double s = SmoothStep(inner, outer, std::hypot(u.x, u.y));
    const Point t = Rotate(u, cosT_, sinT_);
    const Point next{target.x - s * (t.x + shiftX - u.x), target.y - s * (t.y + shiftY - u.y)};
    const double change = std::abs(next.x - u.x) + std::abs(next.y - u.y);
    u = next;
    if (change < 1e-6) break;
  }
  const Point v = Rotate(u, cosR_, sinR_);
  return {imageCentre.x + v.x, imageCentre.y + v.y};
}

Point Warp::directionToImage(Point master, Point d) const {
  // Jacobian of toMaster at the image point, inverted.
  const Point q = toImage(master);
  const double h = 0.5;
  const Point px1 = toMaster({q.x + h, q.y}), px0 = toMaster({q.x - h, q.y});
  const Point py1 = toMaster({q.x, q.y + h}), py0 = toMaster({q.x, q.y - h});
  const double a = (px1.x - px0.x) / (2 * h), b = (py1.x - py0.x) / (2 * h);
  const double c = (px1.y - px0.y) / (2 * h), e = (py1.y - py0.y) / (2 * h);
  const double det = a * e - b * c;
  return {(e * d.x - b * d.y) / det, (-c * d.x + a * d.y) / det};
}

}  // namespace sim

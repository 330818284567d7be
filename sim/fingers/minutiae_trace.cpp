#include "sim/fingers/minutiae_trace.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {
// Neighbours clockwise on screen, starting east.
constexpr int kDx[8] = {1, 1, 0, -1, -1, -1, 0, 1};
constexpr int kDy[8] = {0, 1, 1, 1, 0, -1, -1, -1};

constexpr int kTraceSteps = 12;
constexpr int kMinBranch = 7;      // shorter branches or ridges make the minutia spurious
constexpr double kMinSpacing = 7;  // closer minutiae are dropped in pairs
constexpr double kBreakGap = 14;   // facing endings this close are one broken ridge
constexpr int kFacingTolerance = 40;

struct Trace {
  int steps = 0;
  int x = 0, y = 0;      // where the trace stopped
  bool blocked = false;  // stopped at another minutia or a dead end before kTraceSteps
};

class Skeleton {
 public:
  Skeleton(std::vector<std::uint8_t> pixels, int w, int h) : p_(std::move(pixels)), w_(w), h_(h) {}
  bool on(int x, int y) const {
    return x >= 0 && y >= 0 && x < w_ && y < h_ && p_[static_cast<std::size_t>(y) * w_ + x];
  }
  int crossing(int x, int y) const {
    int changes = 0;
    for (int k = 0; k < 8; ++k) changes += on(x + kDx[k], y + kDy[k]) != on(x + kDx[(k + 1) % 8], y + kDy[(k + 1) % 8]);
    return changes / 2;
  }

  // Follows the skeleton from (x, y), already marked in `visited`, for up to kTraceSteps;
  // (fromX, fromY) is the pixel the trace came from. Of the open neighbours the one
  // farthest from the previous pixel is taken and the others are marked, so staircases
  // and corners are neither walked twice nor mistaken for dead ends.
  Trace follow(int x, int y, std::vector<int>& visited, int fromX, int fromY) const {
    Trace t;
    t.x = x;
    t.y = y;
    for (t.steps = 0; t.steps < kTraceSteps; ++t.steps) {
      int best = -1, bestDist = -1;
      for (int k = 0; k < 8; ++k) {
        const int nx = x + kDx[k], ny = y + kDy[k];
        if (!on(nx, ny) || Seen(visited, nx, ny)) continue;
        // A neighbouring end or fork is always taken, so no trace slips past a minutia.
        const int dist = crossing(nx, ny) != 2 ? 1000 : (nx - fromX) * (nx - fromX) + (ny - fromY) * (ny - fromY);
        if (dist > bestDist) {
          best = k;
          bestDist = dist;
        }
      }
      if (best < 0) {
        t.blocked = true;
        return t;
      }
      for (int k = 0; k < 8; ++k) {
        const int nx = x + kDx[k], ny = y + kDy[k];
        if (on(nx, ny) && !Seen(visited, nx, ny)) visited.push_back(ny * w_ + nx);
      }
      fromX = x;
      fromY = y;
      x += kDx[best];
      y += kDy[best];
      t.x = x;
      t.y = y;
      if (crossing(x, y) != 2) {
        t.blocked = true;
        ++t.steps;
        return t;
      }
    }
    return t;
  }

 private:
  bool Seen(const std::vector<int>& visited, int x, int y) const {
    return std::find(visited.begin(), visited.end(), y * w_ + x) != visited.end();
  }
  std::vector<std::uint8_t> p_;
  int w_, h_;
};

}  // namespace

int DirectionDegrees(double vx, double vy) {
  double a = std::atan2(-vy, vx) * 180.0 / 3.14159265358979323846;
  int d = static_cast<int>(std::lround(a));
  d %= 360;
  if (d < 0) d += 360;
  return d;
}

void ThinRidges(std::vector<std::uint8_t>& img, int w, int h) {
  // Zhang-Suen thinning.
  auto at = [&](int x, int y) -> int {
    return (x >= 0 && y >= 0 && x < w && y < h) ? img[static_cast<std::size_t>(y) * w + x] : 0;
  };
  std::vector<std::size_t> remove;
  bool changed = true;
  while (changed) {
    changed = false;
    for (int pass = 0; pass < 2; ++pass) {
      remove.clear();
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          if (!img[static_cast<std::size_t>(y) * w + x]) continue;
          const int p2 = at(x, y - 1), p3 = at(x + 1, y - 1), p4 = at(x + 1, y), p5 = at(x + 1, y + 1);
          const int p6 = at(x, y + 1), p7 = at(x - 1, y + 1), p8 = at(x - 1, y), p9 = at(x - 1, y - 1);
          const int b = p2 + p3 + p4 + p5 + p6 + p7 + p8 + p9;
          if (b < 2 || b > 6) continue;
          const int seq[9] = {p2, p3, p4, p5, p6, p7, p8, p9, p2};
          int a = 0;
          for (int k = 0; k < 8; ++k) a += (seq[k] == 0 && seq[k + 1] == 1);
          if (a != 1) continue;
          if (pass == 0 ? (p2 * p4 * p6 != 0 || p4 * p6 * p8 != 0) : (p2 * p4 * p8 != 0 || p2 * p6 * p8 != 0)) continue;
          remove.push_back(static_cast<std::size_t>(y) * w + x);
        }
      }
      for (auto i : remove) img[i] = 0;
      if (!remove.empty()) changed = true;
    }
  }
}

int CrossingNumber(const std::vector<std::uint8_t>& skeleton, int width, int height, int x, int y) {
  Skeleton s(skeleton, width, height);
  return s.crossing(x, y);
}

std::vector<Minutia> FindMinutiae(const std::vector<float>& ridges, const std::vector<std::uint8_t>& usable, int w,
                                  int h) {
  std::vector<std::uint8_t> bin(ridges.size());
  for (std::size_t i = 0; i < ridges.size(); ++i) bin[i] = ridges[i] > 0.0f;
  ThinRidges(bin, w, h);
  const Skeleton s(bin, w, h);

  std::vector<Minutia> found;
  for (int y = 1; y + 1 < h; ++y) {
    for (int x = 1; x + 1 < w; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      if (!bin[i] || !usable[i]) continue;
      const int cn = s.crossing(x, y);
      if (cn == 1) {
        std::vector<int> visited{y * w + x};
        const Trace t = s.follow(x, y, visited, x, y);
        if (t.steps < kMinBranch) continue;
        found.push_back({double(x), double(y), DirectionDegrees(x - t.x, y - t.y), kEnding});
      } else if (cn == 3) {
        // The three branches start at the first skeleton pixel of each run of neighbours.
        std::vector<int> visited{y * w + x};
        std::vector<std::pair<int, int>> starts;
        for (int k = 0; k < 8; ++k) {
          const int nx = x + kDx[k], ny = y + kDy[k];
          if (!s.on(nx, ny)) continue;
          visited.push_back(ny * w + nx);
          const int pk = (k + 7) % 8;
          if (!s.on(x + kDx[pk], y + kDy[pk])) starts.push_back({nx, ny});
        }
        if (starts.size() != 3) continue;
        double vx[3], vy[3];
        bool ok = true;
        for (int b = 0; b < 3 && ok; ++b) {
          const Trace t = s.follow(starts[b].first, starts[b].second, visited, x, y);
          if (t.steps + 1 < kMinBranch) ok = false;
          const double dx = x - t.x, dy = y - t.y;
          const double n = std::hypot(dx, dy);
          if (n < 1e-9) ok = false;
          vx[b] = dx / std::max(n, 1e-9);
          vy[b] = dy / std::max(n, 1e-9);
        }
        if (!ok) continue;
        // The pair of branches enclosing the smallest angle.
        int bestA = 0, bestB = 1;
        double bestDot = -2;
        for (int a = 0; a < 3; ++a) {
          for (int b = a + 1; b < 3; ++b) {
            const double dot = vx[a] * vx[b] + vy[a] * vy[b];
            if (dot > bestDot) {
              bestDot = dot;
              bestA = a;
              bestB = b;
            }
          }
        }
        found.push_back(
            {double(x), double(y), DirectionDegrees(vx[bestA] + vx[bestB], vy[bestA] + vy[bestB]), kBifurcation});
      }
    }
  }

  // Close pairs are breaks, bridges or spurs rather than real minutiae: drop both.
  std::vector<bool> drop(found.size(), false);
  for (std::size_t a = 0; a < found.size(); ++a)
    for (std::size_t b = a + 1; b < found.size(); ++b) {
      const double d = std::hypot(found[a].x - found[b].x, found[a].y - found[b].y);
      const int turn = std::abs(((found[a].angle - found[b].angle) % 360 + 360) % 360 - 180);
      const bool facing = found[a].kind == kEnding && found[b].kind == kEnding && turn <= kFacingTolerance;
      if (d < kMinSpacing || (facing && d < kBreakGap)) drop[a] = drop[b] = true;
    }
  std::vector<Minutia> kept;
  for (std::size_t a = 0; a < found.size(); ++a)
    if (!drop[a]) kept.push_back(found[a]);
  return kept;
}

}  // namespace sim

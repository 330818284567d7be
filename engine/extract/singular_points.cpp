#include "engine/extract/singular_points.h"

#include <algorithm>
#include <cstdlib>

#include "engine/extract/extract_parameters.h"
#include "engine/features/feature_set.h"
#include "engine/extract/tables.h"
#include "engine/extract/vector_dispatch.h"

namespace engine {
namespace {

// Difference of two orientations folded to 0..60 (orientation is modulo 120).
inline int FoldedDifference(int a, int b) {
  const int d = std::abs(a - b);
  return d > 60 ? 120 - d : d;
}

constexpr int kInnerRing[8][2] = {{-1, -1}, {-1, 0}, {-1, 1}, {0, 1}, {1, 1}, {1, 0}, {1, -1}, {0, -1}};
constexpr int kOuterRing[12][2] = {{-2, -1}, {-2, 0}, {-2, 1}, {-1, 2}, {0, 2},  {1, 2},
                                   {2, 1},   {2, 0},  {2, -1}, {1, -2}, {0, -2}, {-1, -2}};

// Orientation of the ray that arrives at the centre from direction w (degrees).
inline int RayOrientation(int w) {
  const int u = w * 120 / 180;
  return u < 120 ? 120 - u : 240 - u;
}

// Mean folded difference between the orientation along the line from (px, py) to (cx, cy),
// centre excluded, and the ray orientation A; 60 when no pixel of the line is inside the image.
int RayScore(ImageView orientation, int cx, int cy, int px, int py, int rayOrientation) {
  const int ddx = cx - px;
  const int ddy = cy - py;
  const bool alongX = std::abs(ddx) >= std::abs(ddy);
  const int longer = alongX ? ddx : ddy;
  const int shorter = alongX ? ddy : ddx;
  const int steps = std::abs(longer);
  const int stepLong = longer > 0 ? 1 : -1;
  const int increment = steps == 0 ? 0 : 100 * shorter / steps;
  int along = alongX ? px : py;
  int across = alongX ? py : px;
  int accumulator = 0;
  int sum = 0, count = 0;
  for (int i = 0; i < steps; ++i) {
    const int x = alongX ? along : across;
    const int y = alongX ? across : along;
    if (x >= 0 && x < orientation.width && y >= 0 && y < orientation.height) {
      sum += FoldedDifference(orientation.rows[y][x] & 0x7F, rayOrientation);
      ++count;
    }
    along += stepLong;
    accumulator += increment;
    if (accumulator >= 51) {
      ++across;
      accumulator -= 100;
    } else if (accumulator <= -50) {
      --across;
      accumulator += 100;
    }
  }
  return count == 0 ? 60 : sum / count;
}

// OrientationVariance of the pixels x0..x0+n-1 of row y, whose 5 x 5 windows lie inside the
// image, in one loop without branches that vectorises.
FP_EXTRACT_WIDE_VECTORS
void InsideVariances(ImageView orientation, int x0, int y, int n, int* variance) {
  const std::uint8_t* rows[5];
  for (int k = 0; k < 5; ++k) rows[k] = orientation.rows[y - 2 + k] + x0;
  for (int i = 0; i < n; ++i) {
    const int centre = rows[2][i];
    int sum = 0;
    for (int k = 0; k < 5; ++k)
      for (int d = -2; d <= 2; ++d) {
        const int o = rows[k][i + d];
        sum += o != kOrientationUndefined ? FoldedDifference(o, centre) : 0;
      }
    variance[i] = centre == kOrientationUndefined ? 0 : sum;
  }
}

// Moves `best` to the pixel of strictly larger variance among the pixels of the box.
void PeakSearch(ImageView orientation, int left, int top, int right, int bottom, int& bestX, int& bestY,
                int& bestVariance) {
  left = std::max(left, 0);
  top = std::max(top, 0);
  right = std::min(right, orientation.width - 1);
  bottom = std::min(bottom, orientation.height - 1);
  auto consider = [&](int x, int y, int v) {
    if (v > bestVariance) {
      bestVariance = v;
      bestX = x;
      bestY = y;
    }
  };
  constexpr int kChunk = 64;
  int variance[kChunk];
  for (int y = top; y <= bottom; ++y) {
    // Windows wholly inside the image go by chunks through the vectorised loop, in order.
    const bool insideRows = y >= 2 && y <= orientation.height - 3;
    const int from = insideRows ? std::max(left, 2) : right + 1;
    const int to = insideRows ? std::min(right, orientation.width - 3) : right;
    int x = left;
    for (; x < std::min(from, right + 1); ++x) consider(x, y, OrientationVariance(orientation, x, y));
    while (x <= to) {
      const int n = std::min(kChunk, to - x + 1);
      InsideVariances(orientation, x, y, n, variance);
      for (int i = 0; i < n; ++i) consider(x + i, y, variance[i]);
      x += n;
    }
    for (; x <= right; ++x) consider(x, y, OrientationVariance(orientation, x, y));
  }
}

}  // namespace

int VectorAngle(int x1, int y1, int x2, int y2) {
  int ax = std::abs(x2 - x1);
  int ay = std::abs(y2 - y1);
  while (ax >= kVectorAngleTableSize || ay >= kVectorAngleTableSize) {
    ax >>= 1;
    ay >>= 1;
  }
  int f = VectorAngleTable[ay][ax];
  if (x2 - x1 <= 0)
    f = (y2 - y1 <= 0) ? f + 180 : 180 - f;
  else if (y2 - y1 < 0)
    f = 360 - f;
  int g = 180 - f;
  if (g < 0) g += 360;
  if (g >= 360) g -= 360;
  return g;
}

int PoincareIndex(const std::uint8_t* ring, int n) {
  if (n <= 0) return 0;
  int previous = ring[n - 1];
  int sum = 0;
  for (int i = 0; i < n; ++i) {
    const int c = ring[i];
    const int turned = (c + 120) % 256;
    int a = std::abs(previous - c);
    if (a > 120) a = 240 - a;
    int d = std::abs(previous - turned);
    if (d > 120) d = 240 - d;
    if (a == d) return 0;
    const int chosen = d < a ? turned : c;
    int step = chosen - previous;
    if (step > 120) step -= 240;
    if (step < -120) step += 240;
    sum += step;
    previous = chosen;
  }
  return sum / 120;
}

std::vector<BlockPoint> DetectSingularPoints(ImageView blockOrientation, int fullColumns, int fullRows) {
  std::vector<BlockPoint> points;
  fullColumns = std::min(fullColumns, blockOrientation.width);
  fullRows = std::min(fullRows, blockOrientation.height);
  std::uint8_t inner[8], outer[12];
  for (int r = 2; r <= fullRows - 3; ++r)
    for (int c = 2; c <= fullColumns - 3; ++c) {
      bool background = false;
      for (int k = 0; k < 8; ++k) {
        inner[k] = blockOrientation.rows[r + kInnerRing[k][0]][c + kInnerRing[k][1]];
        background |= inner[k] == kBackground;
      }
      for (int k = 0; k < 12; ++k) {
        outer[k] = blockOrientation.rows[r + kOuterRing[k][0]][c + kOuterRing[k][1]];
        background |= outer[k] == kBackground;
      }
      if (background) continue;
      const int f = PoincareIndex(inner, 8);
      const int g = PoincareIndex(outer, 12);
      if ((f == g || f * g > 0) && g != 0 && points.size() < kMaxPoints)
        points.push_back({c, r, static_cast<std::int8_t>(g)});
    }
  return points;
}

int OrientationVariance(ImageView orientation, int x, int y) {
  const int centre = orientation.rows[y][x];
  if (centre == kOrientationUndefined) return 0;
  int sum = 0;
  for (int v = std::max(0, y - 2); v <= std::min(orientation.height - 1, y + 2); ++v)
    for (int u = std::max(0, x - 2); u <= std::min(orientation.width - 1, x + 2); ++u) {
      const int o = orientation.rows[v][u];
      if (o != kOrientationUndefined) sum += FoldedDifference(o, centre);
    }
  return sum;
}

int SingularPointDirection(ImageView orientation, int cx, int cy) {
  int bestScore = 0;
  int direction = 0;
  bool any = false;
  for (int py = cy - kDirectionRadius; py <= cy + kDirectionRadius; ++py)
    for (int px = cx - kDirectionRadius; px <= cx + kDirectionRadius; ++px) {
      const int dx = px - cx, dy = py - cy;
      if (std::abs(dx * dx + dy * dy - kDirectionRadius * kDirectionRadius) >= kRingTolerance) continue;
      const int w = VectorAngle(cx, cy, px, py);
      const int score = RayScore(orientation, cx, cy, px, py, RayOrientation(w));
      if (!any || score < bestScore) {
        any = true;
        bestScore = score;
        direction = w;
      }
    }
  return direction;
}

std::vector<std::vector<int>> ClusterBlockPoints(std::span<const BlockPoint> blockPoints) {
  std::vector<std::vector<int>> clusters;
  std::vector<bool> claimed(blockPoints.size(), false);
  auto near = [&](const std::vector<int>& members, const BlockPoint& p) {
    for (int m : members) {
      const int dc = blockPoints[m].column - p.column, dr = blockPoints[m].row - p.row;
      if (dc * dc + dr * dr < 4) return true;
    }
    return false;
  };
  for (;;) {
    std::vector<int> members;
    bool added = true;
    while (added) {
      added = false;
      for (std::size_t i = 0; i < blockPoints.size(); ++i) {
        if (claimed[i]) continue;
        if (members.empty() || near(members, blockPoints[i])) {
          members.push_back(static_cast<int>(i));
          claimed[i] = true;
          added = true;
        }
      }
    }
    if (members.empty()) break;
    clusters.push_back(std::move(members));
  }
  return clusters;
}

std::vector<SingularPoint> RefineSingularPoints(std::span<const BlockPoint> blockPoints, ImageView orientation,
                                                int blockSize) {
  std::vector<SingularPoint> points;
  for (const std::vector<int>& members : ClusterBlockPoints(blockPoints)) {
    const std::int8_t kind = blockPoints[members.front()].kind;
    const bool sameKind =
        std::all_of(members.begin(), members.end(), [&](int m) { return blockPoints[m].kind == kind; });
    if (!sameKind) continue;
    int bestX = 0, bestY = 0, bestVariance = -1;
    for (int m : members) {
      const int left = blockPoints[m].column * blockSize;
      const int top = blockPoints[m].row * blockSize;
      PeakSearch(orientation, left, top, left + blockSize - 1, top + blockSize - 1, bestX, bestY, bestVariance);
    }
    if (bestVariance < 0) continue;  // every member block lay outside the image
    PeakSearch(orientation, bestX - kPeakReach, bestY - kPeakReach, bestX + kPeakReach, bestY + kPeakReach, bestX,
               bestY, bestVariance);
    if (points.size() < kMaxPoints)
      points.push_back({bestX, bestY, SingularPointDirection(orientation, bestX, bestY), kind});
  }
  return points;
}

}  // namespace engine

#include "engine/extract/skeleton_repair.h"

#include <algorithm>
#include <cstdlib>

#include "engine/extract/extract_parameters.h"
#include "engine/extract/singular_points.h"

namespace engine {
namespace {

// Whether every pixel of the repair line from a to b, its two end pixels excepted, is a
// valley pixel.
bool CanSee(ImageView image, Pixel a, Pixel b) {
  const int steps = std::max(std::abs(b.x - a.x), std::abs(b.y - a.y));
  bool clear = true;
  int index = 0;
  WalkLine(a, b, 51, [&](int x, int y) {
    const bool end = index == 0 || index == steps;
    ++index;
    if (!end && image.rows[y][x] != kValley) {
      clear = false;
      return false;
    }
    return true;
  });
  return clear;
}

// Direction out of the ridge end `start`, or -1 when the ridge behind it is too short.
int EndDirection(ImageView image, Pixel start, std::vector<Pixel>& recorded) {
  const Pixel end = TraceEnding(image, start, kGapTraceSteps, recorded);
  if (static_cast<int>(recorded.size()) < kGapTraceMinimum) return -1;
  return VectorAngle(start.x, start.y, end.x, end.y);
}

void JoinFrom(ImageView skeleton, int radius, Pixel start, std::vector<Pixel>& own, std::vector<Pixel>& other) {
  const int a = EndDirection(skeleton, start, own);
  if (a >= 0) {
    const int lastRow = skeleton.height - 2;
    const int lastColumn = skeleton.width - 2;
    bool joined = false;
    for (int cy = std::max(1, start.y - radius); cy <= std::min(lastRow, start.y + radius) && !joined; ++cy) {
      const int end = std::min(lastColumn, start.x + radius) + 1;
      for (int cx = std::max(1, start.x - radius); (cx = NextRidge(skeleton.rows[cy], cx, end)) < end; ++cx) {
        if (CrossingNumberAt(skeleton, cx, cy) != 1) continue;
        const Pixel candidate{cx, cy};
        if (!CanSee(skeleton, start, candidate)) continue;
        const int r = VectorAngle(start.x, start.y, cx, cy);
        if (AngleDifference(r, a) <= kGapFacingTolerance) continue;
        const int z = EndDirection(skeleton, candidate, other);
        RestoreRidge(skeleton, other);
        if (z < 0) continue;
        int back = r + 180;
        if (back >= 360) back -= 360;
        if (AngleDifference(z, back) <= kGapFacingTolerance) continue;
        const int steps = std::max(std::abs(cx - start.x), std::abs(cy - start.y));
        int index = 0;
        WalkLine(start, candidate, 50, [&](int x, int y) {
          if (index++ == steps) return false;
          skeleton.rows[y][x] = kRidge;
          return true;
        });
        joined = true;
        break;
      }
    }
  }
  RestoreRidge(skeleton, own);
}

const Pixel* LastPixel(const Branch& branch) {
  return branch.pixels.empty() ? nullptr : &branch.pixels.back();
}

bool SameEnd(const Branch& a, const Branch& b) {
  const Pixel* pa = LastPixel(a);
  const Pixel* pb = LastPixel(b);
  return pa && pb && *pa == *pb;
}

int BranchLength(const Branch& branch) {
  return static_cast<int>(branch.pixels.size());
}

bool Contains(const Branch& branch, Pixel p) {
  for (const Pixel& q : branch.pixels)
    if (q == p) return true;
  return false;
}

void SetPixels(ImageView image, const Branch& branch, std::uint8_t value, int first = 0, int last = -1) {
  const int n = last < 0 ? BranchLength(branch) : std::min(last, BranchLength(branch));
  for (int i = first; i < n; ++i) image.rows[branch.pixels[i].y][branch.pixels[i].x] = value;
}

// Returns true when the bifurcation was resolved (the clean-up of this pixel is done).
bool ResolveAlongJunctionBranch(ImageView skeleton, Pixel b, const BranchTrace& trace, int j, int shortCount,
                                int shortLimit, int bridgeLimit, BranchTrace& far) {
  (void)shortLimit;
  const Branch& bridge = trace.branches[j];
  const Branch& o1 = trace.branches[j == 0 ? 1 : 0];
  const Branch& o2 = trace.branches[j == 2 ? 1 : 2];
  const Pixel junction = bridge.pixels.back();

  TraceBranches(skeleton, junction, far);
  far.Restore(skeleton);

  if (shortCount >= 2) {
    for (const Branch* o : {&o1, &o2}) {
      const Pixel* x = LastPixel(*o);
      if (!x) continue;
      for (const Branch& l : far.branches) {
        const Pixel* lx = LastPixel(l);
        if (!lx || !(*lx == *x)) continue;
        SetPixels(skeleton, bridge, kValley);
        SetPixels(skeleton, *o, kValley);
        SetPixels(skeleton, l, kValley);
        const Pixel g{(b.x + junction.x + x->x) / 3, (b.y + junction.y + x->y) / 3};
        DrawSkeletonLine(skeleton, g, junction, kRidge);
        DrawSkeletonLine(skeleton, g, *x, kRidge);
        DrawSkeletonLine(skeleton, g, b, kRidge);
        return true;
      }
    }
  }

  const Pixel middle = bridge.pixels[bridge.pixels.size() / 2];
  int m = 0;
  for (int l = 0; l < 3; ++l) {
    if (Contains(far.branches[l], middle)) {
      m = l;
      break;
    }
  }
  const Branch& farA = far.branches[m == 0 ? 1 : 0];
  const Branch& farB = far.branches[m == 2 ? 1 : 2];

  if (BranchLength(bridge) < bridgeLimit && ShapeClass(trace) == 2 && ShapeClass(far) == 2) {
    SetPixels(skeleton, bridge, kValley);
    SetPixels(skeleton, o1, kRidge, 0, 3);
    SetPixels(skeleton, o2, kRidge, 0, 3);
    SetPixels(skeleton, farA, kRidge);
    SetPixels(skeleton, farB, kRidge);
    return true;
  }

  if (BranchLength(bridge) < kShortLinkLimit && AngleDifference(o1.angle, o2.angle) <= kParallelTolerance &&
      AngleDifference(farA.angle, farB.angle) <= kParallelTolerance && BranchLength(bridge) >= kShortLinkMinimum) {
    SetPixels(skeleton, bridge, kValley, 1, BranchLength(bridge) - 1);
  }
  return false;
}

void CleanBifurcation(ImageView skeleton, Pixel b, int shortLimit, int bridgeLimit, BranchTrace& trace,
                      BranchTrace& far) {
  TraceBranches(skeleton, b, trace);
  bool anyJunction = false;
  for (const Branch& branch : trace.branches) anyJunction |= branch.end == BranchEnd::kJunction;
  if (!anyJunction) {
    trace.Restore(skeleton);
    return;
  }

  // A small hole: two branches that meet again.
  int hole = -1;
  int holeOther = -1;
  static constexpr int kPairs[3][2] = {{0, 1}, {1, 2}, {2, 0}};
  for (const auto& pair : kPairs) {
    if (SameEnd(trace.branches[pair[0]], trace.branches[pair[1]])) {
      hole = pair[0];
      holeOther = pair[1];
    }
  }
  if (hole >= 0) {
    const int longer = BranchLength(trace.branches[holeOther]) > BranchLength(trace.branches[hole]) ? holeOther : hole;
    if (BranchLength(trace.branches[longer]) <= kHoleBranchLimit) {
      for (int i = 0; i < 3; ++i)
        if (i != longer) SetPixels(skeleton, trace.branches[i], kRidge);
    } else {
      trace.Restore(skeleton);
    }
    return;
  }

  trace.Restore(skeleton);
  int shortCount = 0;
  for (const Branch& branch : trace.branches) shortCount += BranchLength(branch) <= shortLimit ? 1 : 0;
  for (int j = 0; j < 3; ++j) {
    if (trace.branches[j].end != BranchEnd::kJunction || trace.branches[j].pixels.empty()) continue;
    if (ResolveAlongJunctionBranch(skeleton, b, trace, j, shortCount, shortLimit, bridgeLimit, far)) return;
  }
}

}  // namespace

void BranchTrace::Restore(ImageView image) const {
  for (const Branch& branch : branches) RestoreRidge(image, branch.pixels);
}

void TraceBranches(ImageView image, Pixel b, BranchTrace& trace) {
  const int lastRow = image.height - 3;
  const int lastColumn = image.width - 3;
  for (int index = 0; index < 3; ++index) {
    Branch& branch = trace.branches[index];
    branch.pixels.clear();
    branch.end = BranchEnd::kRidgeEnd;
    Pixel at = b;
    // Neighbours of b hidden while the branch takes its second step, so that it cannot turn
    // into a neighbouring branch right at the bifurcation.
    Pixel hidden[2];
    std::uint8_t hiddenValue[2] = {0, 0};
    bool hiding = false;
    bool finished = false;
    for (int i = 0; i < kBranchTraceLength && !finished; ++i) {
      if (at.y < 2 || at.y > lastRow || at.x < 2 || at.x > lastColumn) {
        finished = true;
        break;
      }
      const int c = CrossingNumberAt(image, at.x, at.y);
      if (i == 0 && c == 0) break;
      branch.pixels.push_back(at);
      bool earlier = false;
      for (int k = 0; k < index && !earlier; ++k) {
        const auto& pixels = trace.branches[k].pixels;
        for (std::size_t p = 2; p < pixels.size(); ++p) {
          if (pixels[p] == at) {
            earlier = true;
            break;
          }
        }
      }
      if (earlier) {
        image.rows[at.y][at.x] = kValley;
        branch.end = BranchEnd::kJunction;
        finished = true;
        break;
      }
      if (c != 1 && i >= 2) {
        branch.end = c == 0 ? BranchEnd::kRidgeEnd : c == 2 ? BranchEnd::kJunction : BranchEnd::kCrossing;
        finished = true;
        break;
      }
      image.rows[at.y][at.x] = kValley;
      const Pixel next = TraceStep(image, at);
      if (i == 0) {
        std::uint8_t* up = &image.rows[b.y - 1][b.x];
        std::uint8_t* down = &image.rows[b.y + 1][b.x];
        std::uint8_t* left = &image.rows[b.y][b.x - 1];
        std::uint8_t* right = &image.rows[b.y][b.x + 1];
        const bool corner = (*up == kRidge && *right == kRidge) || (*right == kRidge && *down == kRidge) ||
                            (*down == kRidge && *left == kRidge) || (*left == kRidge && *up == kRidge);
        if (corner && (next.x == b.x) != (next.y == b.y)) {
          if (next.x == b.x) {
            hidden[0] = {b.x + 1, b.y};
            hidden[1] = {b.x - 1, b.y};
          } else {
            hidden[0] = {b.x, b.y - 1};
            hidden[1] = {b.x, b.y + 1};
          }
          for (int h = 0; h < 2; ++h) {
            hiddenValue[h] = image.rows[hidden[h].y][hidden[h].x];
            image.rows[hidden[h].y][hidden[h].x] = kValley;
          }
          hiding = true;
        }
      } else if (i == 1 && hiding) {
        for (int h = 0; h < 2; ++h) image.rows[hidden[h].y][hidden[h].x] = hiddenValue[h];
        hiding = false;
      }
      at = next;
      if (i == kBranchTraceLength - 1) branch.end = BranchEnd::kFullLength;
    }
    if (hiding) {
      for (int h = 0; h < 2; ++h) image.rows[hidden[h].y][hidden[h].x] = hiddenValue[h];
    }
    const Pixel last = branch.pixels.empty() ? b : branch.pixels.back();
    branch.angle = VectorAngle(b.x, b.y, last.x, last.y);
  }
  trace.d01 = AngleDifference(trace.branches[0].angle, trace.branches[1].angle);
  trace.d12 = AngleDifference(trace.branches[1].angle, trace.branches[2].angle);
  trace.d02 = AngleDifference(trace.branches[0].angle, trace.branches[2].angle);
}

int ShapeClass(const BranchTrace& trace) {
  std::array<int, 3> d{trace.d01, trace.d12, trace.d02};
  std::sort(d.begin(), d.end());
  auto within = [](int v, int lo, int hi) { return v >= lo && v <= hi; };
  if (d[2] > 165 && within(d[0], 76, 104) && within(d[1], 76, 104)) return 1;
  if (d[2] > 140 && within(d[0], 46, 139) && within(d[1], 46, 139)) return 2;
  return -1;
}

void JoinRidgeGaps(ImageView skeleton, ImageView orientation, int radius) {
  std::vector<Pixel> own;
  std::vector<Pixel> other;
  own.reserve(kGapTraceSteps);
  other.reserve(kGapTraceSteps);
  ForEachForegroundCrossing(skeleton, orientation, 1, 1, 1, [&](Pixel p, int) {
    JoinFrom(skeleton, radius, p, own, other);
    return true;
  });
}

void CleanBifurcations(ImageView skeleton, ImageView orientation, int shortLimit, int bridgeLimit) {
  BranchTrace trace;
  BranchTrace far;
  for (auto& branch : trace.branches) branch.pixels.reserve(kBranchTraceLength);
  for (auto& branch : far.branches) branch.pixels.reserve(kBranchTraceLength);
  ForEachForegroundCrossing(skeleton, orientation, 1, 3, 3, [&](Pixel p, int) {
    CleanBifurcation(skeleton, p, shortLimit, bridgeLimit, trace, far);
    return true;
  });
}

}  // namespace engine

#include "engine/extract/minutiae.h"

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <vector>

#include "engine/extract/extract_parameters.h"
#include "engine/extract/singular_points.h"
#include "engine/extract/skeleton_walk.h"
#include "engine/extract/tables.h"
#include "engine/extract/vector_dispatch.h"
#include "engine/features/minutia_copy.h"

namespace engine {
namespace {

struct BranchResult {
  int angle = 0;
  int status = 0;
  int length = 0;
};

// Traces one branch from b for the direction of a bifurcation; erased pixels are appended to
// `recorded` and stay erased.
BranchResult TraceDirectionBranch(ImageView skeleton, Pixel b, std::vector<Pixel>& recorded) {
  BranchResult branch;
  Pixel at = b;
  Pixel hidden[4];
  std::uint8_t hiddenValue[4] = {};
  int hiddenCount = 0;
  for (int step = 0; step < kBranchSteps; ++step) {
    if (at.y < 1 || at.y > skeleton.height - 2 || at.x < 1 || at.x > skeleton.width - 2) break;
    const int c = CrossingNumberAt(skeleton, at.x, at.y);
    branch.status = c;
    if (c != 1 && branch.length > 2) break;
    recorded.push_back(at);
    ++branch.length;
    skeleton.rows[at.y][at.x] = kValley;
    const Pixel next = TraceStep(skeleton, at);
    if (step == 0) {
      // Hide b's neighbours across the first step so the second cannot slip into another branch.
      auto hide = [&](int x, int y) {
        hidden[hiddenCount] = {x, y};
        hiddenValue[hiddenCount++] = skeleton.rows[y][x];
        skeleton.rows[y][x] = kValley;
      };
      if (next.x == b.x) {
        hide(b.x - 1, b.y);
        hide(b.x + 1, b.y);
      }
      if (next.y == b.y) {
        hide(b.x, b.y - 1);
        hide(b.x, b.y + 1);
      }
    } else if (step == 1) {
      while (hiddenCount > 0) {
        --hiddenCount;
        skeleton.rows[hidden[hiddenCount].y][hidden[hiddenCount].x] = hiddenValue[hiddenCount];
      }
    }
    at = next;
  }
  while (hiddenCount > 0) {
    --hiddenCount;
    skeleton.rows[hidden[hiddenCount].y][hidden[hiddenCount].x] = hiddenValue[hiddenCount];
  }
  branch.angle = branch.length < kBranchMinimum ? -10 : VectorAngle(b.x, b.y, at.x, at.y);
  return branch;
}

bool Rejected(const ExtractionResult& r, int i) {
  return r.angle[i] < 0;
}

int SquaredDistance(const ExtractionResult& r, int i, int j) {
  const int dx = r.x[i] - r.x[j];
  const int dy = r.y[i] - r.y[j];
  return dx * dx + dy * dy;
}

void RejectCrowded(ExtractionResult& r) {
  const int n = r.count;
  std::vector<int> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return r.y[a] < r.y[b]; });
  std::vector<int> neighbours(static_cast<std::size_t>(n), 0);
  for (int a = 0; a < n; ++a) {
    const int i = order[a];
    for (int b = a + 1; b < n; ++b) {
      const int j = order[b];
      if (r.y[j] - r.y[i] >= kCrowdingDistance) break;
      if (SquaredDistance(r, i, j) < kCrowdingDistance * kCrowdingDistance) {
        ++neighbours[i];
        ++neighbours[j];
      }
    }
  }
  for (int i = 0; i < n; ++i)
    if (neighbours[i] > kCrowdingLimit) r.angle[i] = kRejectCrowded;
}

void RejectFacingPairs(ExtractionResult& r) {
  for (int i = 0; i < r.count; ++i) {
    for (int j = 0; j < r.count; ++j) {
      if (j == i || Rejected(r, i) || Rejected(r, j)) continue;
      if (std::abs(r.y[j] - r.y[i]) > kFacingRows) continue;
      const int d2 = SquaredDistance(r, i, j);
      if (d2 >= kFacingDistance * kFacingDistance) continue;
      const bool bothBifurcations = r.kind[i] == kBifurcation && r.kind[j] == kBifurcation;
      if (!bothBifurcations && d2 >= kFacingEndingDistance * kFacingEndingDistance) continue;
      int turn = (r.angle[i] - r.angle[j]) % 360;
      if (turn < 0) turn += 360;
      if (std::abs(turn - 180) < kFacingPairTolerance) {
        r.angle[i] = kRejectFacingPair;
        r.angle[j] = kRejectFacingPair;
      }
    }
  }
}

bool TouchesBackground(ImageView orientation, int x, int y, int radius) {
  const int top = std::max(0, y - radius);
  const int bottom = std::min(orientation.height - 2, y + radius);
  const int left = std::max(0, x - radius);
  const int right = std::min(orientation.width - 2, x + radius);
  for (int v = top; v <= bottom; ++v) {
    for (int u = left; u <= right; ++u) {
      const int dx = u - x;
      const int dy = v - y;
      if (dx * dx + dy * dy <= radius * radius && (orientation.rows[v][u] & kBackgroundBit) != 0) return true;
    }
  }
  return false;
}

void RejectBorderAndBackground(ImageView orientation, ExtractionResult& r) {
  const int w = orientation.width;
  const int h = orientation.height;
  for (int i = 0; i < r.count; ++i) {
    if (Rejected(r, i)) continue;
    const int x = r.x[i];
    const int y = r.y[i];
    if (x < kBorderMargin || x + kBorderMargin > w - 2 || y < kBorderMargin || y + kBorderMargin > h - 2) {
      r.angle[i] = kRejectBackground;
      continue;
    }
    const int radius = r.kind[i] == kBifurcation ? 3 : 5;
    if (TouchesBackground(orientation, x, y, radius)) r.angle[i] = kRejectBackground;
  }
}

}  // namespace

int EndingDirection(ImageView skeleton, int x, int y) {
  std::vector<Pixel> recorded;
  recorded.reserve(kEndingTraceSteps);
  const Pixel stop = TraceEnding(skeleton, Pixel{x, y}, kEndingTraceSteps, recorded);
  RestoreRidge(skeleton, recorded);
  if (static_cast<int>(recorded.size()) < kEndingTraceMinimum) return kRejectShortTrace;
  return VectorAngle(x, y, stop.x, stop.y);
}

int BifurcationDirection(ImageView skeleton, int x, int y) {
  std::vector<Pixel> recorded;
  recorded.reserve(3 * kBranchSteps);
  BranchResult branches[3];
  bool tooShort = false;
  for (auto& branch : branches) {
    branch = TraceDirectionBranch(skeleton, Pixel{x, y}, recorded);
    if (branch.angle < 0) {
      tooShort = true;
      break;
    }
  }
  RestoreRidge(skeleton, recorded);
  if (tooShort) return kRejectShortBranch;

  const int d01 = AngleDifference(branches[0].angle, branches[1].angle);
  const int d12 = AngleDifference(branches[1].angle, branches[2].angle);
  const int d02 = AngleDifference(branches[0].angle, branches[2].angle);
  if (d01 < 90 && d12 < 90 && d02 < 90) return kRejectShortTrace;
  int p, q;
  if (d02 < std::min(d01, d12)) {
    p = 0;
    q = 2;
  } else if (d01 < d12) {
    p = 0;
    q = 1;
  } else {
    p = 1;
    q = 2;
  }
  if (branches[p].status == 2 && branches[q].status == 2 && branches[p].length < kBranchSteps &&
      branches[q].length < kBranchSteps)
    return kRejectShortFork;
  const int a = std::min(branches[p].angle, branches[q].angle);
  const int b = std::max(branches[p].angle, branches[q].angle);
  if (b - a <= 180) return (a + b) / 2;
  int mean = b + (360 - (b - a)) / 2;
  if (mean >= 360) mean -= 360;
  return mean;
}

int OrientationSpread(ImageView orientation, int x, int y) {
  const int theta = orientation.rows[y][x] & 0x7F;
  if (theta == kOrientationUndefined) return 0;
  long long sum = 0;
  long long n = 0;
  for (int v = std::max(0, y - kSpreadRadius); v <= std::min(orientation.height - 1, y + kSpreadRadius); ++v) {
    const std::uint8_t* row = orientation.rows[v];
    for (int u = std::max(0, x - kSpreadRadius); u <= std::min(orientation.width - 1, x + kSpreadRadius); ++u) {
      const int o = row[u] & 0x7F;
      if (o == kOrientationUndefined) continue;
      int d = std::abs(o - theta);
      if (d > 60) d = 120 - d;
      sum += d;
      ++n;
    }
  }
  return n == 0 ? 0 : static_cast<int>(sum * 255 / (n * 60));
}

void DetectMinutiae(ImageView skeleton, ImageView orientation, ExtractionResult& result) {
  const int w = skeleton.width;
  const int h = skeleton.height;
  ForEachForegroundCrossing(skeleton, orientation, 2, 1, 3, [&](Pixel p, int c) {
    const int x = p.x, y = p.y;
    if (result.count >= kMaxMinutiae || x <= 6 || x >= w - 6 || y <= 6 || y >= h - 6) return false;
    const int i = result.count++;
    result.x[i] = static_cast<std::int16_t>(x);
    result.y[i] = static_cast<std::int16_t>(y);
    result.kind[i] = static_cast<std::uint8_t>(c == 1 ? kRidgeEnding : kBifurcation);
    result.angle[i] =
        static_cast<std::int16_t>(c == 1 ? EndingDirection(skeleton, x, y) : BifurcationDirection(skeleton, x, y));
    result.spread[i] = static_cast<std::uint8_t>(OrientationSpread(orientation, x, y));
    // The direction traces put back the pixels they take; the codes are taken again all the same.
    return true;
  });
}

namespace {

// The image positions of the patch turned by (c, s) / 100 about (x, y), in one loop that
// vectorises: the divisions by the constant are most of the sampling's work.
FP_EXTRACT_WIDE_VECTORS
void PatchPositions(int x, int y, int c, int s, int (&px)[kPatchSize][kPatchSize], int (&py)[kPatchSize][kPatchSize]) {
  for (int j = 0; j < kPatchSize; ++j) {
    for (int k = 0; k < kPatchSize; ++k) {
      px[j][k] = x + ((k - kPatchHalf) * c + (j - kPatchHalf) * s) / 100;
      py[j][k] = y + ((j - kPatchHalf) * c - (k - kPatchHalf) * s) / 100;
    }
  }
}

}  // namespace

bool PassesPatchTest(ImageView input, int x, int y, int angle) {
  int px[kPatchSize][kPatchSize], py[kPatchSize][kPatchSize];
  PatchPositions(x, y, CosineTable[angle], SineTable[angle], px, py);
  int patch[kPatchSize][kPatchSize];
  for (int j = 0; j < kPatchSize; ++j) {
    for (int k = 0; k < kPatchSize; ++k) {
      const int u = px[j][k], v = py[j][k];
      patch[j][k] = (u >= 0 && v >= 0 && u < input.width && v < input.height) ? input.rows[v][u] : 255;
    }
  }
  int smooth[kPatchSize][kPatchSize];
  for (int j = 1; j < kPatchSize - 1; ++j) {
    for (int k = 1; k < kPatchSize - 1; ++k) {
      int sum = 0;
      for (int dj = -1; dj <= 1; ++dj)
        for (int dk = -1; dk <= 1; ++dk) sum += patch[j + dj][k + dk];
      smooth[j][k] = sum / 9;
    }
  }
  for (int k = 1; k < kPatchSize; ++k) {
    smooth[0][k] = smooth[1][k];
    smooth[kPatchSize - 1][k] = smooth[kPatchSize - 2][k];
  }
  for (int j = 0; j < kPatchSize; ++j) {
    smooth[j][0] = smooth[j][1];
    smooth[j][kPatchSize - 1] = smooth[j][kPatchSize - 2];
  }
  int d[kPatchSize][kPatchSize] = {};
  long long total = 0;
  for (int j = 0; j < kPatchSize - 1; ++j) {
    for (int k = 0; k < kPatchSize; ++k) {
      d[j][k] = std::abs(smooth[j][k] - smooth[j + 1][k]);
      total += d[j][k];
    }
  }
  const int cap = static_cast<int>(2 * (total / ((kPatchSize - 1) * kPatchSize)));
  long long top = 0, bottom = 0, left = 0, right = 0;
  for (int j = 0; j < kPatchSize; ++j) {
    for (int k = 0; k < kPatchSize; ++k) {
      const int v = std::min(d[j][k], cap);
      (j < kPatchHalf ? top : bottom) += v;
      (k < kPatchHalf ? left : right) += v;
    }
  }
  const long long area = kPatchHalf * kPatchSize;
  top = 100 * top / area;
  bottom = 100 * bottom / area;
  left = 100 * left / area;
  right = 100 * right / area;
  return top >= 130 && bottom >= 130 && left >= 130 && right >= 130 && top + bottom + left + right >= 760;
}

void FilterMinutiae(const ImageView* inputCopy, ImageView orientation, ExtractionResult& result,
                    const MinutiaeFilterSettings& settings) {
  RejectCrowded(result);
  if (settings.facingPairs) RejectFacingPairs(result);
  RejectBorderAndBackground(orientation, result);
  if (settings.patchTest && inputCopy != nullptr && settings.meanConfidence < kPatchConfidenceLimit) {
    for (int i = 0; i < result.count; ++i) {
      if (Rejected(result, i)) continue;
      if (!PassesPatchTest(*inputCopy, result.x[i], result.y[i], result.angle[i])) result.angle[i] = kRejectLowContrast;
    }
  }
}

void CompactCandidates(ExtractionResult& result) {
  int kept = 0;
  for (int i = 0; i < result.count; ++i) {
    if (result.angle[i] < 0) continue;
    CopyMinutia(result, i, result, kept++);
  }
  result.count = kept;
}

}  // namespace engine

#include "engine/extract/quality.h"

#include <algorithm>

namespace engine {
namespace {

constexpr int kMinimumScoredMinutiae = 8;

// Whether the block and its four edge neighbours are all inside the finger area.
bool Surrounded(const FeatureSet& set, int r, int c) {
  return set.map[r][c] != kBackground && set.map[r - 1][c] != kBackground && set.map[r + 1][c] != kBackground &&
         set.map[r][c - 1] != kBackground && set.map[r][c + 1] != kBackground;
}

bool NearSingularPoint(const GlobalFeatures& global, int r, int c) {
  for (int i = 0; i < std::clamp(global.pointCount, 0, kMaxSingularPoints); ++i) {
    const int dc = (global.pointX[i] >> 4) - c;
    const int dr = (global.pointY[i] >> 4) - r;
    if (dc * dc + dr * dr < 5) return true;
  }
  return false;
}

bool CleanBlock(const FeatureSet& set, const GlobalFeatures& global, int r, int c) {
  return r >= 1 && r <= set.mapRows - 2 && c >= 1 && c <= set.mapColumns - 2 && Surrounded(set, r, c) &&
         !NearSingularPoint(global, r, c);
}

}  // namespace

int RampScore(int value, int low, int high) {
  if (value >= high) return 20;
  if (value <= low) return 0;
  return (value - low) * 20 / (high - low);
}

std::uint8_t QualityScore(const FeatureSet& set, const GlobalFeatures& global, int meanConfidence) {
  const int rows = std::min<int>(set.mapRows, kMapSize);
  const int columns = std::min<int>(set.mapColumns, kMapSize);
  int foreground = 0;
  int cleanBlocks = 0;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c) {
      if (set.map[r][c] != kBackground) ++foreground;
      if (CleanBlock(set, global, r, c)) ++cleanBlocks;
    }
  }
  int cleanMinutiae = 0;
  for (int i = 0; i < set.count; ++i)
    if (CleanBlock(set, global, set.y[i] / 16, set.x[i] / 16)) ++cleanMinutiae;

  const int s = RampScore(cleanBlocks, 70, 140) + 2 * RampScore(cleanMinutiae, 8, 18) -
                4 * RampScore(meanConfidence, 40, 80) + 80;
  const int t = s * 100 / 140;
  const int q = std::max(t * RampScore(foreground, 100, 300) * 5 / 100, 0);
  int score;
  if (q >= 100)
    score = 100;
  else if (q > 50)
    score = std::min(100, 100 + (20 * q - 1975) / 50);
  else
    score = (80 * q + 25) / 50;
  if (set.count < kMinimumScoredMinutiae) score = 0;
  return static_cast<std::uint8_t>(std::clamp(score, 0, 100));
}

}  // namespace engine

#include "engine/extract/ridge_smoothing.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/extract/orientation.h"
#include "engine/extract/smoothing.h"
#include "engine/extract/vector_dispatch.h"

namespace engine {
namespace {

// A smoothing level table that never falls as the confidence grows, as its value at 0 plus
// the number of steps at or below the confidence: steps[j] is the smallest confidence whose
// level is at least j + 1 above the first (256 when none is).
struct LevelSteps {
  int first = 0;
  std::uint16_t steps[7] = {};  // 16 bits, so that the row loop compares sixteen pixels at a time
  bool Build(const std::uint8_t (&levelOf)[256]) {
    first = levelOf[0];
    for (int c = 1; c < 256; ++c)
      if (levelOf[c] < levelOf[c - 1] || levelOf[c] - first > 7) return false;
    for (int j = 0; j < 7; ++j) {
      steps[j] = 256;
      for (int c = 255; c >= 0 && levelOf[c] - first > j; --c) steps[j] = c;
    }
    return true;
  }
};

// One row of OrientationAndLevels away from the singular points: the estimate under the
// background bit, and the level of the confidence where the pixel is not background.
FP_EXTRACT_WIDE_VECTORS
void LevelsRow(const std::uint8_t* estimate, const std::uint8_t* confidence, int width, const LevelSteps& levels,
               std::uint8_t* theta, std::uint8_t* level) {
  for (int x = 0; x < width; ++x) {
    const std::uint8_t background = theta[x] & kBackgroundBit;
    theta[x] = static_cast<std::uint8_t>(estimate[x] | background);
    const std::uint16_t c = confidence[x];
    std::uint16_t l = static_cast<std::uint16_t>(levels.first);
    for (int j = 0; j < 7; ++j) l = static_cast<std::uint16_t>(l + (c >= levels.steps[j] ? 1 : 0));
    level[x] = static_cast<std::uint8_t>((level[x] & ~7u) | static_cast<unsigned>(background == 0 ? l : 0));
  }
}

// Whether any of levels[0..n-1] has a level left (low three bits); a plain reduction the
// compiler vectorises.
bool RowHasLevels(const std::uint8_t* levels, int n) {
  std::uint8_t bits = 0;
  for (int i = 0; i < n; ++i) bits = static_cast<std::uint8_t>(bits | levels[i]);
  return (bits & 7) != 0;
}

bool NearPoint(std::span<const SingularPoint> points, int x, int y) {
  for (const SingularPoint& p : points) {
    const int dx = p.x - x;
    const int dy = p.y - y;
    if (dx * dx + dy * dy < 9) return true;
  }
  return false;
}

}  // namespace

bool SelfSteeredSmoothing(ImageView image, int radius) {
  if (image.empty()) return true;
  // Row by row: the sums of row y have read every source row they need (up to y + radius + 1)
  // and the smoothing window has copied rows up to y + 6 before row y is overwritten, so both
  // see only the image as it was at the start of the pass.
  DirectionalWindowSums sums;
  SmoothingWindow window;
  std::vector<std::uint8_t> steering;
  try {
    steering.assign(static_cast<std::size_t>(image.width), 0);
  } catch (...) {
    return false;
  }
  if (!sums.Start(image, radius) || !window.Start(image)) return false;
  for (int y = 0; y < image.height; ++y) {
    sums.Next();
    EstimateRowOrientation(sums, image.width, steering.data(), nullptr);
    window.Advance(y);
    window.SmoothRow(steering.data(), image.rows[y]);
  }
  return true;
}

int SmoothingLevel(int confidence, const SmoothingLevelSettings& settings) {
  const int capped = std::min(confidence, settings.confidenceCap);
  int m = capped < settings.confidenceFloor ? 0 : (capped - settings.confidenceFloor) * settings.levelScale;
  const int half = (settings.confidenceCap - settings.confidenceFloor) / 2;
  const int step = settings.confidenceCap - settings.confidenceFloor;
  int level = settings.levelBase;
  while (m >= half && step > 0) {
    ++level;
    m -= step;
  }
  return std::clamp(level, 0, 7);
}

bool OrientationAndLevels(ImageView image, ImageView orientation, ImageView levels,
                          std::span<const SingularPoint> points, int radius, const SmoothingLevelSettings& settings) {
  if (image.empty()) return true;
  DirectionalWindowSums sums;
  std::vector<std::uint8_t> estimate, confidence;
  try {
    estimate.assign(static_cast<std::size_t>(image.width), 0);
    confidence.assign(static_cast<std::size_t>(image.width), 0);
  } catch (...) {
    return false;
  }
  if (!sums.Start(image, radius)) return false;
  // Levels of the 256 confidence values, looked up instead of counted out per pixel.
  std::uint8_t levelOf[256];
  for (int c = 0; c < 256; ++c) levelOf[c] = static_cast<std::uint8_t>(SmoothingLevel(c, settings));
  LevelSteps steps;
  const bool stepped = steps.Build(levelOf);
  for (int y = 0; y < image.height; ++y) {
    sums.Next();
    EstimateRowOrientation(sums, image.width, estimate.data(), confidence.data());
    std::uint8_t* theta = orientation.rows[y];
    std::uint8_t* level = levels.rows[y];
    // Only rows within 3 of a singular point need the distance test.
    const bool nearRow =
        std::any_of(points.begin(), points.end(), [y](const SingularPoint& p) { return (p.y - y) * (p.y - y) < 9; });
    if (stepped && !nearRow) {
      LevelsRow(estimate.data(), confidence.data(), image.width, steps, theta, level);
      continue;
    }
    for (int x = 0; x < image.width; ++x) {
      const std::uint8_t background = theta[x] & kBackgroundBit;
      theta[x] = static_cast<std::uint8_t>(estimate[x] | background);
      const bool smooth = background == 0 && !(nearRow && NearPoint(points, x, y));
      level[x] = static_cast<std::uint8_t>((level[x] & ~7u) | (smooth ? levelOf[confidence[x]] : 0u));
    }
  }
  return true;
}

int RepeatedSmoothing(ImageView image, ImageView orientation, ImageView levels) {
  if (image.empty()) return 1;
  constexpr int kReach = kSmoothingKernelReach;
  constexpr std::uint64_t kLevelBits = 0x0707070707070707ULL;
  std::vector<std::uint8_t> smoothed, busy;
  try {
    smoothed.assign(static_cast<std::size_t>(image.width), 0);
    busy.assign(static_cast<std::size_t>(image.height), 0);
  } catch (...) {
    return -1;
  }
  // Rows with a level left: most rows run out after a few passes, and the later passes then
  // skip them whole instead of looking at their levels group by group.
  int busyRows = 0;
  for (int y = 0; y < image.height; ++y) {
    busy[y] = RowHasLevels(levels.rows[y], image.width);
    busyRows += busy[y];
  }
  int passes = 0;
  SmoothingWindow window;
  for (;;) {
    ++passes;
    if (busyRows == 0) return passes;
    if (!window.Start(image)) return -1;
    // Advance may jump over rows: it stores every source row up to the new one's reach, and the
    // rows skipped are not rewritten in this pass.
    for (int y = 0; y < image.height; ++y) {
      if (!busy[y]) continue;
      window.Advance(y);
      std::uint8_t* level = levels.rows[y];
      const std::uint8_t* theta = orientation.rows[y];
      std::uint8_t* out = image.rows[y];
      auto smoothOne = [&](int x) {
        if ((level[x] & 7) == 0) return;
        out[x] = window.Smooth(x, theta[x] & 0x7F);
        --level[x];
      };
      // Branch-free, so that the compiler makes it a few vector operations.
      auto keep = [&](int from, int n) {
        for (int i = from; i < from + n; ++i) {
          const bool has = (level[i] & 7) != 0;
          out[i] = has ? smoothed[i] : out[i];
          level[i] = static_cast<std::uint8_t>(level[i] - (has ? 1 : 0));
        }
      };
      // Border pixels eight at a time through the sweep that divides by the weights inside the
      // image, groups without a level left skipped.
      auto smoothBorder = [&](int from, int to) {
        for (int g = from; g < to; g += 8) {
          const int n = std::min(8, to - g);
          if (!RowHasLevels(level + g, n)) continue;
          window.SmoothStretch(g, g + n, theta, smoothed.data(), true);
          keep(g, n);
        }
      };
      // The interior stretch sixteen pixels at a time where the 256-bit sweep runs: which groups
      // have a level left is gathered first, without a branch a group, and only those are visited.
      // Returns where the sweep stopped: the end, or the first group it could not take.
      auto smoothSixteens = [&](int from, int to) {
        for (int block = from; block + 16 <= to; block += 16 * 64) {
          const int groups = std::min(64, (to - block) / 16);
          std::uint64_t busyGroups = 0;
          for (int g = 0; g < groups; ++g) {
            std::uint64_t word[2];
            std::memcpy(word, level + block + 16 * g, sizeof word);
            busyGroups |= static_cast<std::uint64_t>(((word[0] | word[1]) & kLevelBits) != 0) << g;
          }
          for (; busyGroups != 0; busyGroups &= busyGroups - 1) {
            const int g = block + 16 * __builtin_ctzll(busyGroups);
            if (!window.SmoothSixteenInterior(g, theta, smoothed.data())) return g;
            keep(g, 16);
          }
        }
        const int x = from + (to - from) / 16 * 16;
        // The last few: the sixteen ending at the stretch's end, kept from x on.
        if (x == to || !RowHasLevels(level + x, to - x)) return to;
        if (to - 16 < from || !window.SmoothSixteenInterior(to - 16, theta, smoothed.data())) return x;
        keep(x, to - x);
        return to;
      };
      int x = 0;
      if (y >= kReach && y < image.height - kReach) {
        // Interior stretch sixteen or eight pixels at a time, skipping groups with no level left.
        x = std::min(kReach, image.width);
        smoothBorder(0, x);
        if (image.width - kReach - x >= 16) x = smoothSixteens(x, image.width - kReach);
        while (x + 8 <= image.width - kReach) {
          std::uint64_t word[2];
          std::memcpy(word, level + x, sizeof word[0]);
          const bool sixteen = x + 16 <= image.width - kReach;
          if (sixteen) {
            std::memcpy(word + 1, level + x + 8, sizeof word[1]);
            if (((word[0] | word[1]) & kLevelBits) == 0) {
              x += 16;
              continue;
            }
            // Both halves with levels left go sixteen at a time, one alone eight.
            if ((word[0] & kLevelBits) != 0 && (word[1] & kLevelBits) != 0 &&
                window.SmoothSixteenInterior(x, theta, smoothed.data())) {
              keep(x, 16);
              x += 16;
              continue;
            }
          }
          if ((word[0] & kLevelBits) != 0) {
            if (window.SmoothEightInterior(x, theta, smoothed.data()))
              keep(x, 8);
            else
              for (int i = 0; i < 8; ++i) smoothOne(x + i);
          }
          x += 8;
        }
        for (; x < image.width - kReach; ++x) smoothOne(x);
      }
      smoothBorder(x, image.width);
      if (!RowHasLevels(level, image.width)) {
        busy[y] = 0;
        --busyRows;
      }
    }
  }
}

}  // namespace engine

/*
 * Crops a feature set to its defined map blocks, then shrinks the crop until the encoded template
 * fits a byte budget. FitTemplateBudget finds the bounding box, has ChooseTemplateForms settle the
 * encodings, and cuts strips one block wide from the side farthest from the centre that TrimCentre
 * gives. Coordinates and map move to the new origin only after the last cut. DropOutsideMap tests
 * against the map size stored by then, so it belongs after the fitting.
 */
#include "engine/extract/budget.h"

#include <algorithm>
#include <cstring>

#include "engine/features/minutia_copy.h"

namespace engine {
namespace {

struct Box {
  int left, right, top, bottom;  // pixels; right and bottom exclusive
};

// The centre the trimming works towards: the mean core, else the mean minutia.
void TrimCentre(const FeatureSet& set, const GlobalFeatures* global, int& cx, int& cy) {
  if (global != nullptr) {
    long long sx = 0, sy = 0;
    int cores = 0;
    for (int i = 0; i < std::clamp(global->pointCount, 0, kMaxSingularPoints); ++i) {
      if (global->pointKind[i] != 1) continue;
      sx += global->pointX[i];
      sy += global->pointY[i];
      ++cores;
    }
    // A mean core of exactly (0, 0) counts as no core and falls through to the minutiae. Their
    // mean divides by set.count, so the caller must have ruled out an empty set.
    if (cores > 0 && (sx / cores != 0 || sy / cores != 0)) {
      cx = static_cast<int>(sx / cores);
      cy = static_cast<int>(sy / cores);
      return;
    }
  }
  long long sx = 0, sy = 0;
  for (int i = 0; i < set.count; ++i) {
    sx += set.x[i];
    sy += set.y[i];
  }
  cx = static_cast<int>(sx / set.count);
  cy = static_cast<int>(sy / set.count);
}

}  // namespace

CropOrigin FitTemplateBudget(ExtractorState& state, FeatureSet& set, GlobalFeatures* global, int budget) {
  if (set.count <= 0) return {};
  const int columns = std::min<int>(set.mapColumns, kMapSize);
  const int rows = std::min<int>(set.mapRows, kMapSize);
  int c0 = -1, c1 = -1, r0 = -1, r1 = -1;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c) {
      if (!IsDefined(set.map[r][c])) continue;
      if (c0 < 0 || c < c0) c0 = c;
      if (c > c1) c1 = c;
      if (r0 < 0) r0 = r;
      r1 = r;
    }
  }
  if (c0 < 0) return {};

  const int mapBytes = (r1 - r0 + 1) * (c1 - c0 + 1);
  // A negative budget fits nothing, as a budget of 0 does.
  const int size =
      static_cast<int>(ChooseTemplateForms(state, set.count, mapBytes, static_cast<std::size_t>(std::max(budget, 0))));

  Box box{16 * c0, 16 * (c1 + 1), 16 * r0, 16 * (r1 + 1)};
  if (size > budget) {
    int cx = 0, cy = 0;
    TrimCentre(set, global, cx, cy);
    // Distances from the centre's block to the sides, in whole blocks; dl + dr is the box width
    // and dt + db its height. With c0 = 2, c1 = 20 and cx = 200 the centre block is 12, so dl =
    // 160 and dr = 336 - 192 = 144: left is cut before right.
    int dl = (cx / 16 - c0) * 16;
    int dr = box.right - (cx / 16) * 16;
    int dt = (cy / 16 - r0) * 16;
    int db = box.bottom - (cy / 16) * 16;
    // An empty box holds nothing more to trim; stopping there also ends the loop for a
    // budget too small for even an empty template.
    while (box.left < box.right && box.top < box.bottom) {
      // Ties go to left, right, top, bottom in that order. Edge, distance and minutiae must change
      // together, because the size check below uses what is left.
      if (dl >= dr && dl >= dt && dl >= db) {
        box.left += 16;
        dl -= 16;
        KeepMinutiae(set, [&](int x, int) { return x >= box.left; });
      } else if (dr >= dt && dr >= db) {
        box.right -= 16;
        dr -= 16;
        KeepMinutiae(set, [&](int x, int) { return x < box.right; });
      } else if (dt >= db) {
        box.top += 16;
        dt -= 16;
        KeepMinutiae(set, [&](int, int y) { return y >= box.top; });
      } else {
        box.bottom -= 16;
        db -= 16;
        KeepMinutiae(set, [&](int, int y) { return y < box.bottom; });
      }
      const int blocks = (box.bottom - box.top) * ((box.right - box.left) / 16) / 16;
      if (CompactTemplateSize(blocks, set.count, state.bytesPerMinutia, state.packedMap != 0) <= budget) break;
    }
  }

  for (int i = 0; i < set.count; ++i) {
    set.x[i] = static_cast<std::int16_t>(set.x[i] - box.left);
    set.y[i] = static_cast<std::int16_t>(set.y[i] - box.top);
  }
  // Singular points are shifted but not dropped, so one left of or above the box ends with
  // negative coordinates.
  if (global != nullptr) {
    for (int i = 0; i < std::clamp(global->pointCount, 0, kMaxSingularPoints); ++i) {
      global->pointX[i] = static_cast<std::int16_t>(global->pointX[i] - box.left);
      global->pointY[i] = static_cast<std::int16_t>(global->pointY[i] - box.top);
    }
  }
  const int newColumns = std::clamp(box.right / 16 - box.left / 16, 0, kMapSize);
  const int newRows = std::clamp(box.bottom / 16 - box.top / 16, 0, kMapSize);
  std::uint8_t old[kMapSize][kMapSize];
  // The map is cleared before the cropped part goes to its top-left corner, so the rows must come
  // from a copy.
  std::memcpy(old, set.map, sizeof old);
  std::memset(set.map, kBackground, sizeof set.map);
  for (int m = 0; m < newRows; ++m)
    std::memcpy(set.map[m], &old[box.top / 16 + m][box.left / 16], static_cast<std::size_t>(newColumns));
  set.mapColumns = static_cast<std::uint8_t>(newColumns);
  set.mapRows = static_cast<std::uint8_t>(newRows);
  return {box.left, box.top};
}

void DropOutsideMap(FeatureSet& set) {
  // The sign tests are needed beside the division, which truncates towards zero: x = -5 gives x /
  // 16 = 0 and would pass as column 0.
  KeepMinutiae(set, [&](int x, int y) { return x >= 0 && y >= 0 && x / 16 < set.mapColumns && y / 16 < set.mapRows; });
}

}  // namespace engine

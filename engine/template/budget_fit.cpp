#include "engine/template/budget_fit.h"

#include <algorithm>

namespace engine {
namespace {

struct Box {
  int left, right, top, bottom;  // pixels; right and bottom exclusive
};

// Bounding box of the defined blocks; the whole grid when none is defined.
Box DefinedBox(const FeatureSet& f) {
  int c0 = f.mapColumns, c1 = -1, r0 = f.mapRows, r1 = -1;
  for (int r = 0; r < f.mapRows; ++r)
    for (int c = 0; c < f.mapColumns; ++c)
      if (IsDefined(f.map[r][c])) {
        c0 = std::min(c0, c), c1 = std::max(c1, c);
        r0 = std::min(r0, r), r1 = std::max(r1, r);
      }
  if (c1 < 0) return Box{0, 16 * f.mapColumns, 0, 16 * f.mapRows};
  return Box{16 * c0, 16 * (c1 + 1), 16 * r0, 16 * (r1 + 1)};
}

template <typename Keep>
void KeepMinutiae(FeatureSet& f, Keep keep) {
  int kept = 0;
  for (int i = 0; i < f.count; ++i) {
    if (!keep(f.x[i], f.y[i])) continue;
    f.x[kept] = f.x[i];
    f.y[kept] = f.y[i];
    f.angle[kept] = f.angle[i];
    f.spread[kept] = f.spread[i];
    f.kind[kept] = f.kind[i];
    ++kept;
  }
  f.count = kept;
}

std::size_t MapBytes(long blocks, bool packed) {
  if (blocks < 0) blocks = 0;
  return static_cast<std::size_t>(packed ? (blocks + 1) / 2 : blocks);
}

void TrimTowardsCentre(ExtractorState& state, FeatureSet& f, Box& box, std::size_t budget) {
  long sx = 0, sy = 0;
  for (int i = 0; i < f.count; ++i) sx += f.x[i], sy += f.y[i];
  const int cx = f.count ? static_cast<int>(sx / f.count) : 0;
  const int cy = f.count ? static_cast<int>(sy / f.count) : 0;
  const int c0 = box.left / 16, r0 = box.top / 16;
  int dl = (cx / 16 - c0) * 16, dr = box.right - (cx / 16) * 16;
  int dt = (cy / 16 - r0) * 16, db = box.bottom - (cy / 16) * 16;
  const bool packed = state.packedMap != 0;
  while (box.left < box.right && box.top < box.bottom) {
    if (dl >= dr && dl >= dt && dl >= db) {
      box.left += 16, dl -= 16;
      KeepMinutiae(f, [&](int x, int) { return x >= box.left; });
    } else if (dr >= dt && dr >= db) {
      box.right -= 16, dr -= 16;
      KeepMinutiae(f, [&](int x, int) { return x < box.right; });
    } else if (dt >= db) {
      box.top += 16, dt -= 16;
      KeepMinutiae(f, [&](int, int y) { return y >= box.top; });
    } else {
      box.bottom -= 16, db -= 16;
      KeepMinutiae(f, [&](int, int y) { return y < box.bottom; });
    }
    const long blocks = static_cast<long>(box.bottom - box.top) * ((box.right - box.left) / 16) / 16;
    if (MapBytes(blocks, packed) + static_cast<std::size_t>(f.count) * state.bytesPerMinutia + 8 <= budget) break;
  }
  box.right = std::max(box.right, box.left);
  box.bottom = std::max(box.bottom, box.top);
}

void MoveMap(FeatureSet& f, const Box& box) {
  const int columns = box.right / 16 - box.left / 16, rows = box.bottom / 16 - box.top / 16;
  const int c0 = box.left / 16, r0 = box.top / 16;
  for (int m = 0; m < kMapSize; ++m) {
    for (int c = 0; c < kMapSize; ++c) {
      const bool inside = m < rows && c < columns;
      f.map[m][c] = inside ? f.map[r0 + m][c0 + c] : kBackground;
    }
  }
  f.mapColumns = static_cast<std::uint8_t>(columns);
  f.mapRows = static_cast<std::uint8_t>(rows);
}

}  // namespace

void FitToBudget(ExtractorState& state, FeatureSet& f, std::size_t budget) {
  if (f.count <= 0) return;
  Box box = DefinedBox(f);
  const long mapBytes = static_cast<long>((box.bottom - box.top) / 16) * ((box.right - box.left) / 16);
  state.bytesPerMinutia = 5;
  state.packedMap = 0;
  std::size_t size = MapBytes(mapBytes, false) + 5 * static_cast<std::size_t>(f.count) + 8;
  if (size > budget) {
    state.packedMap = 1;
    size = 5 * static_cast<std::size_t>(f.count) + MapBytes(mapBytes, true) + 8;
    if (size > budget) {
      state.bytesPerMinutia = 4;
      size -= static_cast<std::size_t>(f.count);
    }
  }
  if (size > budget) TrimTowardsCentre(state, f, box, budget);
  for (int i = 0; i < f.count; ++i) {
    f.x[i] = static_cast<std::int16_t>(f.x[i] - box.left);
    f.y[i] = static_cast<std::int16_t>(f.y[i] - box.top);
  }
  MoveMap(f, box);
  // Minutiae that ended up outside the moved map are not kept.
  const int width = 16 * f.mapColumns, height = 16 * f.mapRows;
  KeepMinutiae(f, [&](int x, int y) { return x >= 0 && y >= 0 && x < width && y < height; });
}

}  // namespace engine

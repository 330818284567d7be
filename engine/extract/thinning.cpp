#include "engine/extract/thinning.h"

#include <cstring>

#include "engine/extract/skeleton_walk.h"
#include "engine/extract/tables.h"

namespace engine {
namespace {

void FillSmallHoles(ImageView image) {
  for (int y = 1; y < image.height - 1; ++y) {
    for (int x = 1; x < image.width - 1; ++x) {
      if (image.rows[y][x] != kValley) continue;
      const int code = NeighbourCode(image, x, y);
      if (__builtin_popcount(static_cast<unsigned>(code)) >= 6) image.rows[y][x] = kRidge;
    }
  }
}

// One sub-iteration from `source` into `target` (same size, same frame). Only rows in
// [firstRow, lastRow] can hold ridge pixels; returns whether any pixel was removed.
bool ThinningPass(ImageView source, ImageView target, const std::uint8_t* deletable, int& firstRow, int& lastRow) {
  bool changed = false;
  int newFirst = source.height;
  int newLast = -1;
  for (int y = 1; y < source.height - 1; ++y) {
    std::memcpy(target.rows[y], source.rows[y], static_cast<std::size_t>(source.width));
    if (y < firstRow || y > lastRow) continue;
    const std::uint8_t* row = source.rows[y];
    std::uint8_t* out = target.rows[y];
    bool any = false;
    for (int x = 1; x < source.width - 1; ++x) {
      if (row[x] != kRidge) continue;
      if (deletable[NeighbourCode(source, x, y)]) {
        out[x] = kValley;
        changed = true;
      } else {
        any = true;
      }
    }
    if (any) {
      if (newFirst > y) newFirst = y;
      newLast = y;
    }
  }
  firstRow = newFirst;
  lastRow = newLast;
  return changed;
}

void FinalTouch(ImageView image) {
  for (int y = 1; y < image.height - 1; ++y) {
    for (int x = 1; x < image.width - 1; ++x) {
      const int code = NeighbourCode(image, x, y);
      std::uint8_t& p = image.rows[y][x];
      if (p == kValley) {
        switch (code) {
          case 9: case 17: case 33: case 34: case 66: case 68: case 72: case 136:
            p = kRidge;
            break;
          default:
            break;
        }
      } else if (p == kRidge) {
        switch (code) {
          case 21: case 69: case 81: case 84:
            p = kValley;
            break;
          default:
            break;
        }
      }
    }
  }
}

}  // namespace

bool ThinRidges(ImageView image) {
  if (image.width < 3 || image.height < 3) return true;
  FillSmallHoles(image);
  Image second;
  if (!second.Allocate(image.width, image.height)) return false;
  // The second image shares the frame (outermost rows and columns) of the first.
  std::memcpy(second[0], image.rows[0], static_cast<std::size_t>(image.width));
  std::memcpy(second[image.height - 1], image.rows[image.height - 1], static_cast<std::size_t>(image.width));
  int firstRow = 1;
  int lastRow = image.height - 2;
  for (;;) {
    int first2 = firstRow;
    int last2 = lastRow;
    const bool a = ThinningPass(image, second.view(), ThinningDeletable1, first2, last2);
    firstRow = first2;
    lastRow = last2;
    const bool b = ThinningPass(second.view(), image, ThinningDeletable2, firstRow, lastRow);
    if (!a && !b) break;
  }
  FinalTouch(image);
  return true;
}

}  // namespace engine

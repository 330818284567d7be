#include "engine/extract/thinning.h"

#include <cstring>
#include <vector>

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

// Remembers, per row, the last sub-iteration that removed a pixel in it and the last one that
// examined it with each table. A row whose three-row neighbourhood has not changed since it
// was last examined with a table gives the same answer again (nothing to remove) and is
// skipped.
class RowActivity {
 public:
  explicit RowActivity(int height)
      : changed_(static_cast<std::size_t>(height), 0), examined_{std::vector<int>(static_cast<std::size_t>(height), -1),
                                                               std::vector<int>(static_cast<std::size_t>(height), -1)} {}

  bool NeedsLook(int table, int y) const {
    const int last = examined_[table][y];
    if (last < 0) return true;
    return changed_[y - 1] >= last || changed_[y] >= last || changed_[y + 1] >= last;
  }
  void Looked(int table, int y, int stamp) { examined_[table][y] = stamp; }
  void Changed(int y, int stamp) { changed_[y] = stamp; }

 private:
  std::vector<int> changed_;
  std::vector<int> examined_[2];
};

// One sub-iteration from `source` into `target` (same size, same frame) with table `table`
// (0 or 1); returns whether any pixel was removed.
bool ThinningPass(ImageView source, ImageView target, int table, int stamp, RowActivity& activity) {
  const std::uint8_t* deletable = table == 0 ? ThinningDeletable1 : ThinningDeletable2;
  bool changed = false;
  for (int y = 1; y < source.height - 1; ++y) {
    std::memcpy(target.rows[y], source.rows[y], static_cast<std::size_t>(source.width));
    if (!activity.NeedsLook(table, y)) continue;
    activity.Looked(table, y, stamp);
    const std::uint8_t* row = source.rows[y];
    const std::uint8_t* up = source.rows[y - 1];
    const std::uint8_t* down = source.rows[y + 1];
    std::uint8_t* out = target.rows[y];
    for (int x = 1; x < source.width - 1; ++x) {
      if (row[x] != kRidge) continue;
      // With all four edge neighbours on the ridge neither table deletes the pixel.
      if ((up[x] | down[x] | row[x - 1] | row[x + 1]) == kRidge) continue;
      if (deletable[NeighbourCode(source, x, y)]) {
        out[x] = kValley;
        changed = true;
        activity.Changed(y, stamp);
      }
    }
  }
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
  RowActivity activity(image.height);
  for (int stamp = 1;; stamp += 2) {
    const bool a = ThinningPass(image, second.view(), 0, stamp, activity);
    const bool b = ThinningPass(second.view(), image, 1, stamp + 1, activity);
    if (!a && !b) break;
  }
  FinalTouch(image);
  return true;
}

}  // namespace engine

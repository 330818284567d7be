#include "engine/extract/thinning.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/extract/skeleton_walk.h"
#include "engine/extract/tables.h"
#include "engine/extract/vector_dispatch.h"

namespace engine {
namespace {

// Neighbour codes (as NeighbourCode) of the pixels 1..width-2 of the row `mid`, in one loop
// without branches.
FP_EXTRACT_WIDE_VECTORS
void RowCodes(const std::uint8_t* up, const std::uint8_t* mid, const std::uint8_t* down, int width,
              std::uint8_t* codes) {
  for (int x = 1; x < width - 1; ++x)
    codes[x] =
        static_cast<std::uint8_t>((up[x] == 0 ? 1 : 0) | (up[x + 1] == 0 ? 2 : 0) | (mid[x + 1] == 0 ? 4 : 0) |
                                  (down[x + 1] == 0 ? 8 : 0) | (down[x] == 0 ? 16 : 0) | (down[x - 1] == 0 ? 32 : 0) |
                                  (mid[x - 1] == 0 ? 64 : 0) | (up[x - 1] == 0 ? 128 : 0));
}

// Both filters below rewrite the image in place from left to right and top to bottom, so a
// pixel sees the changes made before it. The codes of a row are taken before the row is
// visited; within the row only the pixel to the left (bit 64) can have changed since.

// Calls visit(x) for every x with flags[x] != 0, left to right, reading the flags eight at a
// time (`flags` is scratch of width rounded up to 8, plus 8, zero beyond width).
template <typename Visit>
void ForEachFlagged(const std::uint8_t* flags, int width, Visit visit) {
  for (int x0 = 0; x0 < width; x0 += 8) {
    std::uint64_t word;
    std::memcpy(&word, flags + x0, sizeof word);
    while (word != 0) {
      visit(x0 + __builtin_ctzll(word) / 8);
      word &= word - 1;
    }
  }
}

// Flags (1) the valley pixels 1..width-2 of row `mid` with at least five ridge pixels among
// their neighbours other than the left one: only those can have six with the left one, the
// least a small hole's pixel needs. Other entries are 0.
FP_EXTRACT_WIDE_VECTORS
void HoleFlags(const std::uint8_t* up, const std::uint8_t* mid, const std::uint8_t* down, int width,
               std::uint8_t* flags) {
  flags[0] = 0;
  for (int x = 1; x < width - 1; ++x) {
    const int ridges = (up[x - 1] == kRidge) + (up[x] == kRidge) + (up[x + 1] == kRidge) + (mid[x + 1] == kRidge) +
                       (down[x - 1] == kRidge) + (down[x] == kRidge) + (down[x + 1] == kRidge);
    flags[x] = static_cast<std::uint8_t>((mid[x] == kValley) & (ridges >= 5));
  }
  flags[width - 1] = 0;
}

// Ridge neighbours of a code, counted by table (the processor may lack a population count).
constexpr std::array<std::uint8_t, 256> MakeBitCounts() {
  std::array<std::uint8_t, 256> table{};
  for (int code = 0; code < 256; ++code)
    for (int bit = 0; bit < 8; ++bit) table[code] += static_cast<std::uint8_t>((code >> bit) & 1);
  return table;
}
constexpr std::array<std::uint8_t, 256> kBitCount = MakeBitCounts();

// `flags` is scratch of width rounded up to 8, plus 8, zero beyond width.
void FillSmallHoles(ImageView image, std::uint8_t* flags) {
  for (int y = 1; y < image.height - 1; ++y) {
    std::uint8_t* mid = image.rows[y];
    HoleFlags(image.rows[y - 1], mid, image.rows[y + 1], image.width, flags);
    // Unflagged pixels are never filled, whatever their left neighbour became; most words of
    // a binary print hold none.
    ForEachFlagged(flags, image.width, [&](int x) {
      // The image as it is now: the rows above are done, and of this row only the pixels to
      // the left have been visited.
      if (kBitCount[NeighbourCode(image, x, y)] >= 6) mid[x] = kRidge;
    });
  }
}

// Remembers, per row, the last sub-iteration that removed a pixel in it and the last one that
// examined it with each table. A row whose three-row neighbourhood has not changed since it
// was last examined with a table gives the same answer again (nothing to remove) and is
// skipped.
class RowActivity {
 public:
  explicit RowActivity(int height)
      : changed_(static_cast<std::size_t>(height), 0),
        examined_{std::vector<int>(static_cast<std::size_t>(height), -1),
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
// Flags (1) the ridge pixels 1..width-2 of row `mid` that have a non-ridge edge neighbour: with
// all four edge neighbours on the ridge neither table deletes a pixel. Other entries are 0.
FP_EXTRACT_WIDE_VECTORS
void EdgeFlags(const std::uint8_t* up, const std::uint8_t* mid, const std::uint8_t* down, int width,
               std::uint8_t* flags) {
  flags[0] = 0;
  for (int x = 1; x < width - 1; ++x)
    flags[x] = static_cast<std::uint8_t>((mid[x] == kRidge) & ((up[x] | down[x] | mid[x - 1] | mid[x + 1]) != kRidge));
  flags[width - 1] = 0;
}

// `flags` is scratch of width rounded up to 8, plus 8, zero beyond width.
bool ThinningPass(ImageView source, ImageView target, int table, int stamp, RowActivity& activity,
                  std::uint8_t* flags) {
  const std::uint8_t* deletable = table == 0 ? ThinningDeletable1 : ThinningDeletable2;
  bool changed = false;
  for (int y = 1; y < source.height - 1; ++y) {
    std::memcpy(target.rows[y], source.rows[y], static_cast<std::size_t>(source.width));
    if (!activity.NeedsLook(table, y)) continue;
    activity.Looked(table, y, stamp);
    std::uint8_t* out = target.rows[y];
    EdgeFlags(source.rows[y - 1], source.rows[y], source.rows[y + 1], source.width, flags);
    // The flags are read eight at a time; most words of a thinned ridge image are empty.
    std::uint8_t rowChanged = 0;
    ForEachFlagged(flags, source.width, [&](int x) {
      const std::uint8_t remove = deletable[NeighbourCode(source, x, y)];
      out[x] = remove ? kValley : out[x];
      rowChanged |= remove;
    });
    if (rowChanged) {
      changed = true;
      activity.Changed(y, stamp);
    }
  }
  return changed;
}

// Codes at which the last touch turns a valley pixel into ridge (bit 0) or a ridge pixel into
// valley (bit 1).
constexpr std::array<std::uint8_t, 256> MakeTouchTable() {
  std::array<std::uint8_t, 256> table{};
  for (int code : {9, 17, 33, 34, 66, 68, 72, 136}) table[code] |= 1;
  for (int code : {21, 69, 81, 84}) table[code] |= 2;
  return table;
}
constexpr std::array<std::uint8_t, 256> kTouch = MakeTouchTable();

// `codes` is scratch of width rounded up to 8, plus 8, zero outside 1..width-2.
void FinalTouch(ImageView image, std::uint8_t* codes) {
  for (int y = 1; y < image.height - 1; ++y) {
    std::uint8_t* mid = image.rows[y];
    RowCodes(image.rows[y - 1], mid, image.rows[y + 1], image.width, codes);
    bool leftChanged = false;
    // A pixel without ridge neighbours never changes (nor does it with only its left one),
    // so words of eight such codes are passed over.
    for (int x0 = 0; x0 < image.width; x0 += 8) {
      std::uint64_t word;
      std::memcpy(&word, codes + x0, sizeof word);
      if (word == 0) {
        leftChanged = false;
        continue;
      }
      const int end = std::min(image.width - 1, x0 + 8);
      for (int x = std::max(1, x0); x < end; ++x) {
        const int code = codes[x] ^ (leftChanged ? 64 : 0);
        const std::uint8_t p = mid[x];
        leftChanged = false;
        if (p == kValley && (kTouch[code] & 1)) {
          mid[x] = kRidge;
          leftChanged = true;
        } else if (p == kRidge && (kTouch[code] & 2)) {
          mid[x] = kValley;
          leftChanged = true;
        }
      }
    }
  }
}

}  // namespace

bool ThinRidges(ImageView image) {
  if (image.width < 3 || image.height < 3) return true;
  std::vector<std::uint8_t> codes, flags;
  try {
    codes.assign(static_cast<std::size_t>(image.width + 16), 0);
    flags.assign(static_cast<std::size_t>(image.width + 16), 0);
  } catch (...) {
    return false;
  }
  FillSmallHoles(image, flags.data());
  Image second;
  if (!second.Allocate(image.width, image.height)) return false;
  // The second image shares the frame (outermost rows and columns) of the first.
  std::memcpy(second[0], image.rows[0], static_cast<std::size_t>(image.width));
  std::memcpy(second[image.height - 1], image.rows[image.height - 1], static_cast<std::size_t>(image.width));
  RowActivity activity(image.height);
  for (int stamp = 1;; stamp += 2) {
    const bool a = ThinningPass(image, second.view(), 0, stamp, activity, flags.data());
    const bool b = ThinningPass(second.view(), image, 1, stamp + 1, activity, flags.data());
    if (!a && !b) break;
  }
  FinalTouch(image, codes.data());
  return true;
}

}  // namespace engine

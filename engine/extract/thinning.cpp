#include "engine/extract/thinning.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/extract/skeleton_walk.h"
#include "engine/extract/tables.h"
#include "engine/extract/vector_dispatch.h"

#if defined(FP_EXTRACT_AVX2_KERNELS)
#include <immintrin.h>
#endif

namespace engine {
namespace {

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

#if defined(FP_EXTRACT_AVX2_KERNELS)
// A deletion table as 256 bits: bit c % 8 of byte c / 8 is table[c].
struct DeletionBits {
  alignas(32) std::uint8_t bytes[32];
  explicit DeletionBits(const std::uint8_t* table) : bytes{} {
    for (int code = 0; code < 256; ++code)
      if (table[code]) bytes[code / 8] = static_cast<std::uint8_t>(bytes[code / 8] | (1 << (code % 8)));
  }
};

FP_EXTRACT_AVX2 inline __m256i RidgeMask(const std::uint8_t* p) {
  return _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), _mm256_setzero_si256());
}

FP_EXTRACT_AVX2 inline __m256i CodeBit(__m256i mask, int value) {
  return _mm256_and_si256(mask, _mm256_set1_epi8(static_cast<char>(value)));
}

// One thinning sub-iteration over the pixels x0, x0 + 1, .. of the row `mid`, 32 at a time
// while the right neighbours of all 32 lie in the row (x + 33 <= width): a ridge pixel with a
// non-ridge edge neighbour becomes valley in `out` when the table deletes its neighbour code.
// Branch-free: the codes come from byte masks, their table bits from byte shuffles of the
// table's 256 bits. Returns the first pixel not done; `removed` tells whether any was.
FP_EXTRACT_AVX2 int ThinRowWide(const std::uint8_t* up, const std::uint8_t* mid, const std::uint8_t* down, int x0,
                                int width, const DeletionBits& deletion, std::uint8_t* out, bool& removed) {
  const __m256i bits = _mm256_load_si256(reinterpret_cast<const __m256i*>(deletion.bytes));
  const __m256i lowBytes = _mm256_permute2x128_si256(bits, bits, 0x00);   // bytes 0..15 in both halves
  const __m256i highBytes = _mm256_permute2x128_si256(bits, bits, 0x11);  // bytes 16..31 in both halves
  const __m256i bitOf = _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32,
                                         64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
  __m256i removedAny = _mm256_setzero_si256();
  int x = x0;
  for (; x + 33 <= width; x += 32) {
    const __m256i n = RidgeMask(up + x), e = RidgeMask(mid + x + 1), s = RidgeMask(down + x),
                  w = RidgeMask(mid + x - 1);
    const __m256i code =
        _mm256_or_si256(_mm256_or_si256(_mm256_or_si256(CodeBit(n, 1), CodeBit(RidgeMask(up + x + 1), 2)),
                                        _mm256_or_si256(CodeBit(e, 4), CodeBit(RidgeMask(down + x + 1), 8))),
                        _mm256_or_si256(_mm256_or_si256(CodeBit(s, 16), CodeBit(RidgeMask(down + x - 1), 32)),
                                        _mm256_or_si256(CodeBit(w, 64), CodeBit(RidgeMask(up + x - 1), 128))));
    // Byte code / 8 of the table, then bit code % 8 of it.
    const __m256i index = _mm256_and_si256(_mm256_srli_epi16(code, 3), _mm256_set1_epi8(0x1F));
    const __m256i upper = _mm256_cmpgt_epi8(index, _mm256_set1_epi8(15));
    const __m256i byte =
        _mm256_blendv_epi8(_mm256_shuffle_epi8(lowBytes, index), _mm256_shuffle_epi8(highBytes, index), upper);
    const __m256i bitMask = _mm256_shuffle_epi8(bitOf, _mm256_and_si256(code, _mm256_set1_epi8(7)));
    const __m256i deletable = _mm256_cmpeq_epi8(_mm256_and_si256(byte, bitMask), bitMask);
    // A ridge pixel with all four edge neighbours on the ridge is never looked at.
    const __m256i enclosed = _mm256_and_si256(_mm256_and_si256(n, s), _mm256_and_si256(e, w));
    const __m256i remove = _mm256_andnot_si256(enclosed, _mm256_and_si256(RidgeMask(mid + x), deletable));
    const __m256i source = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mid + x));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x),
                        _mm256_blendv_epi8(source, _mm256_set1_epi8(static_cast<char>(kValley)), remove));
    removedAny = _mm256_or_si256(removedAny, remove);
  }
  removed = _mm256_movemask_epi8(removedAny) != 0;
  return x;
}
#endif

// `flags` is scratch of width rounded up to 8, plus 8, zero beyond width.
bool ThinningPass(ImageView source, ImageView target, int table, int stamp, RowActivity& activity,
                  std::uint8_t* flags) {
  const std::uint8_t* deletable = table == 0 ? ThinningDeletable1 : ThinningDeletable2;
#if defined(FP_EXTRACT_AVX2_KERNELS)
  static const DeletionBits kBits[2] = {DeletionBits(ThinningDeletable1), DeletionBits(ThinningDeletable2)};
#endif
  bool changed = false;
  for (int y = 1; y < source.height - 1; ++y) {
    std::memcpy(target.rows[y], source.rows[y], static_cast<std::size_t>(source.width));
    if (!activity.NeedsLook(table, y)) continue;
    activity.Looked(table, y, stamp);
    std::uint8_t* out = target.rows[y];
#if defined(FP_EXTRACT_AVX2_KERNELS)
    if (WideVectorsAvailable()) {
      bool removed = false;
      int x = ThinRowWide(source.rows[y - 1], source.rows[y], source.rows[y + 1], 1, source.width, kBits[table], out,
                          removed);
      for (; x < source.width - 1; ++x) {
        const std::uint8_t* mid = source.rows[y];
        if (mid[x] != kRidge || (source.rows[y - 1][x] | source.rows[y + 1][x] | mid[x - 1] | mid[x + 1]) == kRidge)
          continue;
        if (deletable[NeighbourCode(source, x, y)]) {
          out[x] = kValley;
          removed = true;
        }
      }
      if (removed) {
        changed = true;
        activity.Changed(y, stamp);
      }
      continue;
    }
#endif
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
    RowNeighbourCodes(image.rows[y - 1], mid, image.rows[y + 1], image.width, codes);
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

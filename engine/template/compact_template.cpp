// Encoder, decoder and validation of one CompactTemplate entry.
#include "engine/template/compact_template.h"

#include <algorithm>
#include <cstring>

#include "engine/extract/budget.h"
#include "engine/features/minutia_copy.h"
#include "engine/features/template_size.h"

namespace engine {
namespace {

inline constexpr std::uint8_t kByteMapFlag = 0x80;
inline constexpr std::uint8_t kGridMask = 0x3F;
inline constexpr std::uint8_t kUnusableCode = 15;
inline constexpr int kSpreadCap = 127;

struct Header {
  int offset;      // where the first record starts
  int recordSize;  // 5 or 4
  int count;
  int columns, rows;
  bool byteMap;
};

Header ReadHeader(const std::uint8_t* entry) {
  return Header{entry[0] >> 3,        entry[0] & 7,         entry[1],
                entry[2] & kGridMask, entry[3] & kGridMask, (entry[2] & kByteMapFlag) != 0};
}

std::size_t MapLength(int blocks, bool byteMap) {
  return byteMap ? static_cast<std::size_t>(blocks) : static_cast<std::size_t>(blocks + 1) / 2;
}

// Every byte a reader of this header touches.
std::size_t ReadLength(const Header& h) {
  return static_cast<std::size_t>(h.offset) + static_cast<std::size_t>(h.count) * h.recordSize +
         MapLength(h.columns * h.rows, h.byteMap);
}

// Crops the grid to at most maxBlocks columns and rows, dropping the far strips and the
// minutiae in them; map bytes outside the new grid become background.
void LimitGrid(FeatureSet& f, int maxBlocks) {
  if (f.mapColumns <= maxBlocks && f.mapRows <= maxBlocks) return;
  const int columns = std::min<int>(f.mapColumns, maxBlocks), rows = std::min<int>(f.mapRows, maxBlocks);
  for (int r = 0; r < kMapSize; ++r)
    for (int c = 0; c < kMapSize; ++c)
      if (r >= rows || c >= columns) f.map[r][c] = kBackground;
  f.mapColumns = static_cast<std::uint8_t>(columns);
  f.mapRows = static_cast<std::uint8_t>(rows);
  const int width = 16 * columns, height = 16 * rows;
  KeepMinutiae(f, [&](int x, int y) { return x < width && y < height; });
}

std::uint8_t PackedCode(std::uint8_t v) {
  if ((v & 0x7F) == 0x7F) return kUnusableCode;
  const int code = (v + 4) / 8;
  // Orientations are cyclic with period 120 units: a code of 15 is orientation 0 again.
  return static_cast<std::uint8_t>((code == kUnusableCode ? 0 : code) & 0x0F);
}

int NormalisedAngle(int angle) {
  angle %= 360;
  return angle < 0 ? angle + 360 : angle;
}

void WriteRecord(std::uint8_t* out, const FeatureSet& f, int i, int recordSize) {
  const int x = f.x[i], y = f.y[i], angle = NormalisedAngle(f.angle[i]);
  const int spread = std::min<int>(f.spread[i], kSpreadCap);
  if (recordSize == 5) {
    out[0] = static_cast<std::uint8_t>(x >> 2);
    out[1] = static_cast<std::uint8_t>(((x & 3) << 6) | ((y >> 4) & 0x3F));
    out[2] = static_cast<std::uint8_t>(((y & 0x0F) << 4) | (f.kind[i] & 0x0F));
    out[3] = static_cast<std::uint8_t>(angle >> 1);
    out[4] = static_cast<std::uint8_t>(((angle & 1) << 7) | spread);
  } else {
    out[0] = static_cast<std::uint8_t>(x / 2);
    out[1] = static_cast<std::uint8_t>(y / 2);
    out[2] = static_cast<std::uint8_t>((angle * 70833 + 50000) / 100000);
    out[3] = static_cast<std::uint8_t>(((f.kind[i] & 1) << 7) | spread);
  }
}

void WriteMap(std::uint8_t* out, const FeatureSet& f, bool packed) {
  int index = 0;
  for (int r = 0; r < f.mapRows; ++r)
    for (int c = 0; c < f.mapColumns; ++c, ++index) {
      const std::uint8_t v = f.map[r][c];
      if (!packed) {
        out[index] = v;
      } else if (index % 2 == 0) {
        out[index / 2] = static_cast<std::uint8_t>(PackedCode(v) << 4);
      } else {
        out[index / 2] |= PackedCode(v);
      }
    }
}

}  // namespace

std::size_t EncodeCompactTemplate(ExtractorState& state, FeatureSet& features, std::uint8_t ridgeDensity,
                                  std::uint8_t* output, std::size_t limit) {
  if (output == nullptr) return 0;
  std::memset(output, 0, limit);
  features.count = std::clamp<int>(features.count, 0, kMaxMinutiae);
  if (features.count == 0) return 0;
  if (features.count > kTemplateMaxMinutiae) features.count = kTemplateMaxMinutiae;
  LimitGrid(features, kTemplateMaxGrid);
  // Minutiae the records cannot express (outside 0..1023) are not encoded.
  KeepMinutiae(features, [](int x, int y) { return x >= 0 && y >= 0 && x < 1024 && y < 1024; });

  std::size_t size = ChooseTemplateForms(state, features.count, features.mapColumns * features.mapRows, limit);
  if (size > limit) {
    FitTemplateBudget(state, features, nullptr, static_cast<int>(std::min<std::size_t>(limit, 1 << 30)));
    DropOutsideMap(features);
  }
  if (state.bytesPerMinutia == 4) {
    const int reachBlocks = kCompactRecordReach / kBlockSize;
    LimitGrid(features, reachBlocks);
    KeepMinutiae(features, [](int x, int y) { return x < kCompactRecordReach && y < kCompactRecordReach; });
  }
  const int n = features.count;
  const int recordSize = state.bytesPerMinutia == 4 ? 4 : 5;
  const bool packed = state.packedMap != 0;
  size = static_cast<std::size_t>(CompactTemplateSize(features.mapColumns * features.mapRows, n, recordSize, packed));
  if (n == 0 || size > limit) return 0;

  output[0] = static_cast<std::uint8_t>((kCompactHeaderLength << 3) | recordSize);
  output[1] = static_cast<std::uint8_t>(n);
  output[2] = static_cast<std::uint8_t>(features.mapColumns | (packed ? 0 : kByteMapFlag));
  output[3] = features.mapRows;
  output[4] = ridgeDensity;
  output[5] = static_cast<std::uint8_t>(state.headerBytes[0] * 8 + state.headerBytes[1]);
  output[6] = state.headerBytes[2];
  output[7] = state.headerBytes[3];
  std::uint8_t* record = output + kCompactHeaderLength;
  for (int i = 0; i < n; ++i, record += recordSize) WriteRecord(record, features, i, recordSize);
  WriteMap(record, features, packed);
  return size;
}

std::size_t CompactTemplateLength(const std::uint8_t* entry, std::size_t available) {
  if (entry == nullptr || available < kCompactHeaderLength) return 0;
  return ReadLength(ReadHeader(entry));
}

int CompactTemplateMinutiaCount(const std::uint8_t* entry, std::size_t available) {
  if (entry == nullptr || available < kCompactHeaderLength) return 0;
  return ReadHeader(entry).count;
}

bool ValidateCompactTemplate(const std::uint8_t* entry, std::size_t available) {
  if (entry == nullptr || available < kCompactHeaderLength) return false;
  const Header h = ReadHeader(entry);
  if (h.count < 1 || h.count > kTemplateMaxMinutiae) return false;
  if (h.columns == 0 || h.rows == 0) return false;
  if (h.recordSize != 5 && h.recordSize != 4) return false;
  // The header length counts too, and a 4-bit map with an odd block count ends in a
  // half-used byte that the decoder reads: both belong to the required length.
  if (ReadLength(h) > available) return false;
  const int maxX = h.columns * 16 + 15, maxY = h.rows * 16 + 15;
  const std::uint8_t* r = entry + h.offset;
  for (int i = 0; i < h.count; ++i, r += h.recordSize) {
    int x, y;
    if (h.recordSize == 5) {
      x = (r[0] << 2) | (r[1] >> 6);
      y = ((r[1] & 0x3F) << 4) | (r[2] >> 4);
    } else {
      x = 2 * r[0];
      y = 2 * r[1];
    }
    if (x > maxX || y > maxY) return false;
  }
  return true;
}

bool DecodeCompactTemplate(FeatureSet& features, GlobalFeatures& global, const std::uint8_t* entry,
                           std::size_t available) {
  if (entry == nullptr || available < kCompactHeaderLength) return false;
  const Header h = ReadHeader(entry);
  if (h.recordSize != 5 && h.recordSize != 4) return false;
  if (ReadLength(h) > available) return false;

  global.ridgeDensity = entry[4];
  features.mapColumns = static_cast<std::uint8_t>(h.columns);
  features.mapRows = static_cast<std::uint8_t>(h.rows);
  const int maxX = h.columns * 16 - 1, maxY = h.rows * 16 - 1;
  const std::uint8_t* r = entry + h.offset;
  for (int i = 0; i < h.count; ++i, r += h.recordSize) {
    int x, y, angle, kind, spread;
    if (h.recordSize == 5) {
      x = (r[0] << 2) | (r[1] >> 6);
      y = ((r[1] & 0x3F) << 4) | (r[2] >> 4);
      kind = r[2] & 0x0F;
      angle = (r[3] << 1) | (r[4] >> 7);
      spread = r[4] & 0x7F;
    } else {
      x = 2 * r[0];
      y = 2 * r[1];
      angle = (r[2] * 100000 + 35416) / 70833;
      kind = r[3] >> 7;
      spread = r[3] & 0x7F;
    }
    features.x[i] = static_cast<std::int16_t>(std::min(x, maxX));
    features.y[i] = static_cast<std::int16_t>(std::min(y, maxY));
    features.angle[i] = static_cast<std::int16_t>(angle);
    features.kind[i] = static_cast<std::uint8_t>(kind);
    features.spread[i] = static_cast<std::uint8_t>(spread);
  }
  features.count = h.count;

  const std::uint8_t* map = r;
  int index = 0;
  for (int row = 0; row < h.rows; ++row)
    for (int c = 0; c < h.columns; ++c, ++index) {
      if (h.byteMap) {
        features.map[row][c] = map[index];
      } else {
        const std::uint8_t code = index % 2 == 0 ? map[index / 2] >> 4 : map[index / 2] & 0x0F;
        features.map[row][c] = code == kUnusableCode ? kBackground : static_cast<std::uint8_t>(8 * code);
      }
    }
  return true;
}

}  // namespace engine

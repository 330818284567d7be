// The compact template: size plans, record and map forms, validation and decoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "engine/template/compact_template.h"
#include "testsupport/synthetic_features.h"

namespace {

using engine::DecodeCompactTemplate;
using engine::EncodeCompactTemplate;
using engine::ValidateCompactTemplate;
using testfeatures::OwnedFeatures;

// A feature set of n minutiae spread over a columns x rows grid of defined blocks.
void Fill(OwnedFeatures& f, int n, int columns, int rows, std::uint32_t seed = 1) {
  f.SetGrid(columns, rows, 50);
  std::mt19937 rng(seed);
  f->count = 0;
  for (int i = 0; i < n; ++i)
    f.Add(static_cast<int>(rng() % (16 * columns)), static_cast<int>(rng() % (16 * rows)),
          static_cast<int>(rng() % 360), static_cast<int>(rng() % 2), static_cast<int>(rng() % 40));
}

std::vector<std::uint8_t> Encode(OwnedFeatures& f, std::size_t limit = engine::kMaxTemplateSize,
                                 std::uint8_t density = 77) {
  engine::ExtractorState state;
  std::vector<std::uint8_t> out(limit, 0xCC);
  const std::size_t length = EncodeCompactTemplate(state, *f, density, out.data(), limit);
  out.resize(length);
  return out;
}

TEST(CompactTemplate, SizePlansPickTheLargestFormThatFits) {
  struct Case {
    int n, columns, rows;
    std::size_t length;
    std::uint8_t byte0;
    bool byteMap;
  } cases[] = {
      {40, 20, 25, 708, 0x45, true},    // 8 + 200 + 500
      {120, 30, 30, 938, 0x44, false},  // 1508 and 1058 are too large; 8 + 480 + 450 fits
      {100, 30, 30, 958, 0x45, false},  // 8 + 500 + 450
      {12, 2, 2, 72, 0x45, true},
  };
  for (const auto& c : cases) {
    OwnedFeatures f;
    Fill(f, c.n, c.columns, c.rows);
    engine::ExtractorState state;
    std::vector<std::uint8_t> out(1024);
    const std::size_t length = EncodeCompactTemplate(state, *f, 9, out.data(), out.size());
    EXPECT_EQ(length, c.length) << c.n;
    EXPECT_EQ(out[0], c.byte0) << c.n;
    EXPECT_EQ((out[2] & 0x80) != 0, c.byteMap) << c.n;
    EXPECT_EQ(out[2] & 0x3F, c.columns);
    EXPECT_EQ(out[3], c.rows);
    EXPECT_EQ(state.bytesPerMinutia, c.byte0 & 7);
    EXPECT_EQ(state.packedMap, c.byteMap ? 0 : 1);
    EXPECT_EQ(engine::CompactTemplateLength(out.data(), out.size()), c.length);
    // Header: count, ridge density and the extractor's header bytes.
    EXPECT_EQ(out[1], c.n);
    EXPECT_EQ(out[4], 9);
    EXPECT_EQ(out[5], 0);
    EXPECT_EQ(out[6], 0x55);
    EXPECT_EQ(out[7], 0x46);
    // The rest of the buffer stays zero.
    EXPECT_TRUE(std::all_of(out.begin() + static_cast<long>(length), out.end(), [](auto b) { return b == 0; }));
  }
}

TEST(CompactTemplate, EmptyFeatureSetEncodesAsAllZeroHeader) {
  OwnedFeatures f;
  f.SetGrid(10, 10);
  const auto out = Encode(f);
  EXPECT_TRUE(out.empty());
  std::vector<std::uint8_t> buffer(16, 0xAA);
  engine::ExtractorState state;
  EXPECT_EQ(EncodeCompactTemplate(state, *f, 1, buffer.data(), buffer.size()), 0u);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](auto b) { return b == 0; }));
  EXPECT_EQ(engine::CompactTemplateLength(buffer.data(), buffer.size()), 0u);
}

TEST(CompactTemplate, FourByteRecordsRoundAnglesAndCapSpread) {
  struct Case {
    int angle, code, decoded;
  } cases[] = {{0, 0, 0}, {1, 1, 1}, {2, 1, 1}, {90, 64, 90}, {180, 127, 179}, {358, 254, 359}, {359, 254, 359}};
  for (const auto& c : cases) {
    OwnedFeatures f;
    Fill(f, 120, 30, 30);  // large enough for 4-byte records
    f->angle[0] = static_cast<std::int16_t>(c.angle);
    f->x[0] = 301;
    f->y[0] = 17;
    f->spread[0] = 200;
    f->kind[0] = 1;
    const auto out = Encode(f);
    ASSERT_EQ(out[0], 0x44);
    const std::uint8_t* r = out.data() + 8;
    EXPECT_EQ(r[0], 150);
    EXPECT_EQ(r[1], 8);
    EXPECT_EQ(r[2], c.code) << c.angle;
    EXPECT_EQ(r[3], 0x80 | 127);
    OwnedFeatures back;
    ASSERT_TRUE(DecodeCompactTemplate(*back, back.global(), out.data(), out.size()));
    EXPECT_EQ(back->angle[0], c.decoded) << c.angle;
    EXPECT_EQ(back->x[0], 300);
    EXPECT_EQ(back->y[0], 16);
    EXPECT_EQ(back->spread[0], 127);
    EXPECT_EQ(back->kind[0], 1);
  }
}

TEST(CompactTemplate, FiveByteRecordLayout) {
  OwnedFeatures f;
  f.SetGrid(64 / 2, 40);
  f.Add(0x2D5, 0x1A7, 0x15B, 1, 200);  // x 725, y 423, angle 347
  const auto out = Encode(f);
  ASSERT_EQ(out[0], 0x45);
  const std::uint8_t* r = out.data() + 8;
  EXPECT_EQ(r[0], 0x2D5 >> 2);
  EXPECT_EQ(r[1], ((0x2D5 & 3) << 6) | (0x1A7 >> 4));
  EXPECT_EQ(r[2], ((0x1A7 & 0xF) << 4) | 1);
  EXPECT_EQ(r[3], 0x15B >> 1);
  EXPECT_EQ(r[4], 0x80 | 127);
}

TEST(CompactTemplate, PackedMapCodes) {
  // 3 x 3 blocks: 5 bytes, the last low nibble zero.
  struct Case {
    std::uint8_t value, code, decoded;
  } cases[] = {{0, 0, 0},   {3, 0, 0},   {4, 1, 8},   {60, 8, 64},    {110, 14, 112}, {111, 14, 112},
               {116, 0, 0}, {118, 0, 0}, {119, 0, 0}, {127, 15, 255}, {255, 15, 255}};
  for (const auto& c : cases) {
    OwnedFeatures f;
    Fill(f, 4, 3, 3);
    for (int r = 0; r < 3; ++r)
      for (int q = 0; q < 3; ++q) f->map[r][q] = 30;
    f->map[2][2] = c.value;  // the ninth block: high nibble of the fifth byte
    f->map[0][1] = c.value;  // the second block: low nibble of the first byte
    engine::ExtractorState state;
    std::vector<std::uint8_t> out(64);
    // A limit that forces the 4-bit map: 8 + 20 + 9 = 37 is too large, 8 + 20 + 5 fits.
    const std::size_t length = EncodeCompactTemplate(state, *f, 0, out.data(), 33);
    ASSERT_EQ(length, 33u);
    const std::uint8_t* map = out.data() + 8 + 20;
    EXPECT_EQ(map[0] >> 4, (30 + 4) / 8);
    EXPECT_EQ(map[0] & 0xF, c.code) << int(c.value);
    EXPECT_EQ(map[4] >> 4, c.code) << int(c.value);
    EXPECT_EQ(map[4] & 0xF, 0);
    OwnedFeatures back;
    ASSERT_TRUE(DecodeCompactTemplate(*back, back.global(), out.data(), length));
    EXPECT_EQ(back->map[2][2], c.decoded) << int(c.value);
    EXPECT_EQ(back->map[0][1], c.decoded) << int(c.value);
  }
}

TEST(CompactTemplate, DecodingKeepsOrderAndClampsIntoTheGrid) {
  OwnedFeatures f;
  f.SetGrid(30, 30);
  f.Add(10, 20, 30);
  f.Add(470, 5, 100);
  f.Add(40, 479, 200);
  auto out = Encode(f);
  // Move the second minutia to x = 700 by hand: beyond the 30-column grid.
  std::uint8_t* r = out.data() + 8 + 5;
  r[0] = static_cast<std::uint8_t>(700 >> 2);
  r[1] = static_cast<std::uint8_t>(((700 & 3) << 6) | (r[1] & 0x3F));
  OwnedFeatures back;
  ASSERT_TRUE(DecodeCompactTemplate(*back, back.global(), out.data(), out.size()));
  ASSERT_EQ(back->count, 3);
  EXPECT_EQ(back->x[0], 10);
  EXPECT_EQ(back->x[1], 479);
  EXPECT_EQ(back->angle[1], 100);
  EXPECT_EQ(back->y[2], 479);
  EXPECT_EQ(back.global().ridgeDensity, 77);
}

TEST(CompactTemplate, ValidationRefusesWhatCannotBeDecodedSafely) {
  OwnedFeatures f;
  Fill(f, 40, 20, 25);
  const auto good = Encode(f);
  ASSERT_TRUE(ValidateCompactTemplate(good.data(), good.size()));
  OwnedFeatures odd;
  Fill(odd, 120, 29, 31);  // 899 blocks: the 4-bit map ends in a half-used byte
  const auto packed = Encode(odd);
  ASSERT_EQ(packed[0], 0x44);
  ASSERT_TRUE(ValidateCompactTemplate(packed.data(), packed.size()));

  struct Case {
    const char* what;
    std::vector<std::uint8_t> base;
    int offset;  // byte to change, -1 for none
    int value;
    int shorten;  // bytes taken off the available length
    bool valid;
  } cases[] = {
      {"as encoded", good, -1, 0, 0, true},
      {"one byte short", good, -1, 0, 1, false},
      {"odd 4-bit map one byte short", packed, -1, 0, 1, false},
      {"251 minutiae", good, 1, 251, 0, false},
      {"250 minutiae but too short", good, 1, 250, 0, false},
      {"no minutiae", good, 1, 0, 0, false},
      {"no columns", good, 2, 0x80, 0, false},
      {"no rows", good, 3, 0x40, 0, false},
      {"3-byte records", good, 0, 0x43, 0, false},
      {"6-byte records", good, 0, 0x46, 0, false},
      {"header claims 9 bytes", good, 0, 0x4D, 0, false},
      {"x beyond the grid", good, 8, (20 * 16 + 16) >> 2, 0, false},
      {"x at the last allowed column", good, 8, (20 * 16 + 15) >> 2, 0, true},
      {"header only", good, -1, 0, static_cast<int>(good.size()) - 8, false},
      {"less than a header", good, -1, 0, static_cast<int>(good.size()) - 7, false},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> t = c.base;
    if (c.offset >= 0) t[static_cast<std::size_t>(c.offset)] = static_cast<std::uint8_t>(c.value);
    t.resize(t.size() - static_cast<std::size_t>(c.shorten));
    EXPECT_EQ(ValidateCompactTemplate(t.data(), t.size()), c.valid) << c.what;
    // The decoder itself never reads past what it is given.
    OwnedFeatures back;
    if (!c.valid) DecodeCompactTemplate(*back, back.global(), t.data(), t.size());
  }
  EXPECT_FALSE(ValidateCompactTemplate(nullptr, 100));
}

TEST(CompactTemplate, RoundTripKeepsEveryMinutiaWithinTheRecordRounding) {
  for (int n : {12, 40, 80, 120, 160, 250}) {
    OwnedFeatures f;
    Fill(f, n, 28, 30, static_cast<std::uint32_t>(n));
    OwnedFeatures original(f);
    const auto out = Encode(f, engine::kMaxTemplateSize, 123);
    ASSERT_FALSE(out.empty());
    ASSERT_TRUE(ValidateCompactTemplate(out.data(), out.size())) << n;
    OwnedFeatures back;
    ASSERT_TRUE(DecodeCompactTemplate(*back, back.global(), out.data(), out.size()));
    EXPECT_EQ(back.global().ridgeDensity, 123);
    // The encoder may have cropped the set; compare with what it kept.
    ASSERT_EQ(back->count, f->count) << n;
    ASSERT_GE(back->count, 1);
    const bool small = out[0] == 0x44;
    const int xyTolerance = small ? 1 : 0, angleTolerance = small ? 1 : 0;
    for (int i = 0; i < back->count; ++i) {
      EXPECT_LE(std::abs(back->x[i] - f->x[i]), xyTolerance) << n << " #" << i;
      EXPECT_LE(std::abs(back->y[i] - f->y[i]), xyTolerance) << n << " #" << i;
      int da = std::abs(back->angle[i] - f->angle[i]);
      EXPECT_LE(std::min(da, 360 - da), angleTolerance) << n << " #" << i;
      EXPECT_EQ(back->kind[i], f->kind[i]);
      EXPECT_EQ(back->spread[i], std::min<int>(f->spread[i], 127));
    }
    if (f->count == original->count) {
      // Nothing was cropped: the minutiae are the original ones.
      for (int i = 0; i < f->count; ++i) EXPECT_EQ(f->x[i], original->x[i]);
    }
  }
}

TEST(CompactTemplate, OverBudgetSetsAreCroppedTowardsTheirCentre) {
  OwnedFeatures f;
  Fill(f, 200, 40, 40);  // 1600 + 1000 + 8 bytes in the largest form
  // Background around a 36 x 38 box of defined blocks.
  for (int r = 0; r < 40; ++r)
    for (int c = 0; c < 40; ++c)
      if (c < 2 || c >= 38 || r < 1 || r >= 39) f->map[r][c] = 255;
  const auto out = Encode(f);
  ASSERT_FALSE(out.empty());
  EXPECT_LE(out.size(), engine::kMaxTemplateSize);
  EXPECT_EQ(out[0], 0x44);
  EXPECT_TRUE(ValidateCompactTemplate(out.data(), out.size()));
  EXPECT_LT(f->count, 200);
  EXPECT_LE(f->mapColumns, 32);
  EXPECT_LE(f->mapRows, 32);
  for (int i = 0; i < f->count; ++i) {
    EXPECT_LT(f->x[i], 16 * f->mapColumns);
    EXPECT_LT(f->y[i], 16 * f->mapRows);
  }
}

TEST(CompactTemplate, OpenPointsCapTheCountAndTheGrid) {
  // More than 250 minutiae: the first 250 are written, so validation accepts the entry.
  OwnedFeatures many;
  Fill(many, 300, 10, 10);
  auto out = Encode(many, 4096);
  EXPECT_EQ(out[1], 250);
  EXPECT_TRUE(ValidateCompactTemplate(out.data(), out.size()));

  // A 64-block-wide grid loses its last column and the minutiae in it.
  OwnedFeatures wide;
  wide.SetGrid(64, 4);
  wide.Add(10, 10, 0);
  wide.Add(63 * 16 + 3, 10, 0);
  wide.Add(20, 40, 0);
  out = Encode(wide);
  EXPECT_EQ(out[2] & 0x3F, 63);
  EXPECT_EQ(out[1], 2);
  EXPECT_TRUE(ValidateCompactTemplate(out.data(), out.size()));

  // 4-byte records hold x / 2 in one byte: a grid taller than 32 blocks is cut at 512 pixels
  // rather than writing wrapped coordinates.
  OwnedFeatures tall;
  Fill(tall, 120, 27, 34, 5);
  out = Encode(tall);
  ASSERT_EQ(out[0], 0x44);
  EXPECT_EQ(out[3], 32);
  OwnedFeatures back;
  ASSERT_TRUE(DecodeCompactTemplate(*back, back.global(), out.data(), out.size()));
  for (int i = 0; i < back->count; ++i) EXPECT_LE(std::abs(back->y[i] - tall->y[i]), 1) << i;
}

}  // namespace

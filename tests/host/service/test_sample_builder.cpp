/*
 * Checks, byte by byte, the sample that host::BuildSample wraps around a grey image. The headers
 * take 136 bytes, 80 for the BIR and 56 for the finger record, and the pixels follow. Fields are
 * read back at literal offsets, independent of the layout constants the builder may use. The size
 * test and the field table complement each other: the table leaves out the lengths and dimensions
 * that the size test covers, and together they reach every header byte. Images that do not fit the
 * format must give an empty sample.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "host/service/sample_builder.h"

namespace {

// Goes from the highest byte down, shifting as it goes, so the bytes 00 52 49 46 read as
// 0x46495200. The checked at() throws on a sample that is too short, which fails the test instead
// of reading past the end.
std::uint64_t ReadLe(const std::vector<std::uint8_t>& b, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | b.at(at + static_cast<std::size_t>(i));
  return v;
}

// The values run 3, 10, 17 and so on, modulo 256. As 7 is odd, 256 neighbouring pixels all differ,
// so pixels shifted by a few bytes would not compare equal.
std::vector<std::uint8_t> Ramp(int w, int h) {
  std::vector<std::uint8_t> p(static_cast<std::size_t>(w) * h);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return p;
}

TEST(SampleBuilder, SizesOfBothSensorFamilies) {
  struct Case {
    int w, h;
    std::size_t record, bir;
  };
  // For 300 x 400 the record is 120000 + 56 = 120056 bytes, and the whole sample is 80 more,
  // 120136.
  const Case cases[] = {{300, 400, 120056, 120136}, {400, 500, 200056, 200136}};
  for (const auto& c : cases) {
    const auto sample = host::BuildSample(Ramp(c.w, c.h), c.w, c.h);
    ASSERT_EQ(sample.size(), c.bir);
    EXPECT_EQ(ReadLe(sample, 8, 4), c.record);   // standard data block size
    EXPECT_EQ(ReadLe(sample, 80, 8), c.record);  // record length
    EXPECT_EQ(ReadLe(sample, 80 + 40, 4), static_cast<std::uint64_t>(c.w) * c.h);
    EXPECT_EQ(ReadLe(sample, 80 + 44, 2), static_cast<std::uint64_t>(c.w));
    EXPECT_EQ(ReadLe(sample, 80 + 46, 2), static_cast<std::uint64_t>(c.h));
  }
}

TEST(SampleBuilder, EveryFixedFieldOfTheLayout) {
  host::SampleOptions options;
  options.vendorId = 0x1234;
  options.fileTime = 0x01DB2F0011223344ULL;
  const auto pixels = Ramp(300, 400);
  const auto s = host::BuildSample(pixels, 300, 400, options);
  ASSERT_EQ(s.size(), 120136u);
  struct Field {
    std::size_t at;
    int width;
    std::uint64_t value;
    const char* name;
  };
  // Offsets written as 80 + n count from the start of the finger record. Padding and reserved
  // bytes are listed too, so stray data in them fails the test.
  const Field fields[] = {
      {0, 4, 48, "header block size"},
      {4, 4, 32, "header block offset"},
      {12, 4, 80, "standard data offset"},
      {16, 8, 0, "vendor block"},
      {24, 8, 0, "signature block"},
      {32, 2, 0x0040, "valid fields"},
      {34, 1, 0x11, "header version"},
      {35, 1, 0, "patron version"},
      {36, 1, 0x28, "data flags"},
      {37, 3, 0, "padding"},
      {40, 4, 8, "type fingerprint"},
      {44, 1, 0, "subtype"},
      {45, 1, 7, "purpose"},
      {46, 1, 0xFF, "quality"},
      {47, 1, 0, "padding"},
      {48, 8, options.fileTime, "creation"},
      {56, 8, options.fileTime, "begin"},
      {64, 8, options.fileTime, "end"},
      {72, 2, 0x001B, "format owner"},
      {74, 2, 0x0401, "format type"},
      {76, 4, 0, "product id"},
      {80 + 8, 4, 0x46495200, "format identifier"},
      {80 + 12, 4, 0x30313000, "version"},
      {80 + 16, 4, 0x1234, "vendor id"},
      {80 + 20, 2, 1, "capture device"},
      {80 + 22, 2, 31, "acquisition level"},
      {80 + 24, 2, 500, "h scan"},
      {80 + 26, 2, 500, "v scan"},
      {80 + 28, 2, 500, "h image"},
      {80 + 30, 2, 500, "v image"},
      {80 + 32, 1, 1, "fingers"},
      {80 + 33, 1, 1, "scale units"},
      {80 + 34, 1, 8, "depth"},
      {80 + 35, 1, 0, "compression"},
      {80 + 36, 4, 0, "reserved and padding"},
      {80 + 48, 1, 0, "position"},
      {80 + 49, 1, 1, "views"},
      {80 + 50, 1, 1, "view number"},
      {80 + 51, 1, 254, "image quality"},
      {80 + 52, 1, 0, "impression"},
      {80 + 53, 3, 0, "reserved and padding"},
  };
  for (const auto& f : fields) EXPECT_EQ(ReadLe(s, f.at, f.width), f.value) << f.name;
  const std::vector<std::uint8_t> magic = {0x00, 0x52, 0x49, 0x46, 0x00, 0x30, 0x31, 0x30};
  // Compares the raw bytes at 80 + 8, which pins the byte order without relying on ReadLe.
  EXPECT_EQ(std::vector<std::uint8_t>(s.begin() + 88, s.begin() + 96), magic);
  // Running to the end of the sample also shows that nothing follows the last pixel.
  EXPECT_EQ(std::vector<std::uint8_t>(s.begin() + 136, s.end()), pixels);
}

TEST(SampleBuilder, CurrentTimeWhenNoneGiven) {
  const auto s = host::BuildSample(Ramp(40, 40), 40, 40);
  // The three time fields must be equal, so the clock may be read just once per sample.
  const std::uint64_t t = ReadLe(s, 48, 8);
  EXPECT_GT(t, 130000000000000000ULL);  // after 2012
  EXPECT_EQ(ReadLe(s, 56, 8), t);
  EXPECT_EQ(ReadLe(s, 64, 8), t);
}

TEST(SampleBuilder, RefusesImagesItCannotExpress) {
  struct Case {
    int w, h;
    std::size_t pixels;
  };
  // In each case one thing is wrong: a zero or negative side, a width of 70000 that exceeds the
  // 16-bit field's 65535, or 99 pixels where 10 x 10 needs 100.
  const Case cases[] = {{0, 10, 0}, {10, 0, 0}, {-1, 10, 10}, {70000, 1, 70000}, {10, 10, 99}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> p(c.pixels);
    EXPECT_TRUE(host::BuildSample(p.data(), p.size(), c.w, c.h).empty()) << c.w << "x" << c.h;
  }
}

}  // namespace

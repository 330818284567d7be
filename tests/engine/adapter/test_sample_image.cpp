#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/adapter/sample_image.h"

namespace {

using engine::WorkingImage;

TEST(SampleImage, ResampledLengthTruncates) {
  struct Case {
    int source;
    int expected;
  };
  const Case cases[] = {{1, 1}, {2, 2}, {10, 11}, {19, 20}, {300, 330}, {400, 440}, {500, 550}, {0, 0}, {-3, 0}};
  for (const auto& c : cases) EXPECT_EQ(engine::ResampledLength(c.source), c.expected) << c.source;
}

TEST(SampleImage, UniformImageStaysUniform) {
  std::vector<std::uint8_t> source(300 * 400, 173);
  WorkingImage out = engine::ResampleTo550(source.data(), 300, 400);
  ASSERT_EQ(out.width, 330);
  ASSERT_EQ(out.height, 440);
  for (std::uint8_t v : out.pixels) ASSERT_EQ(v, 173);
}

TEST(SampleImage, InterpolatesBetweenNeighboursAndKeepsEdges) {
  // A horizontal ramp 0, 100, 200 resampled into 3 columns: column 0 keeps the first
  // pixel, column 1 sits 930/1024 of the way from source 0 to 1, column 2 837/1024 of
  // the way from source 1 to 2.
  const std::vector<std::uint8_t> source = {0, 100, 200, 0, 100, 200};
  WorkingImage out(3, 2);
  engine::ResampleImage(source.data(), 3, 2, 500, out.rowTable(), 3, 2, 550);
  const std::vector<std::uint8_t> expected = {0, 91, 182, 0, 91, 182};
  EXPECT_EQ(out.pixels, expected);
}

TEST(SampleImage, OnePixelWideOrHighImages) {
  struct Case {
    int w, h;
  };
  for (const Case c : {Case{1, 50}, Case{50, 1}, Case{1, 1}}) {
    std::vector<std::uint8_t> source(static_cast<std::size_t>(c.w) * c.h);
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 5);
    WorkingImage out = engine::ResampleTo550(source.data(), c.w, c.h);
    EXPECT_EQ(out.width, engine::ResampledLength(c.w));
    EXPECT_EQ(out.height, engine::ResampledLength(c.h));
    EXPECT_EQ(out.pixels.front(), source.front());
    EXPECT_EQ(out.pixels.back(), source.back()) << c.w << "x" << c.h;
  }
}

TEST(SampleImage, VerticalRampIsMonotonic) {
  std::vector<std::uint8_t> source(20 * 200);
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 20; ++x) source[static_cast<std::size_t>(y) * 20 + x] = static_cast<std::uint8_t>(y);
  WorkingImage out = engine::ResampleTo550(source.data(), 20, 200);
  for (int y = 1; y < out.height; ++y) EXPECT_GE(out.rows[y][7], out.rows[y - 1][7]);
  EXPECT_EQ(out.rows[out.height - 1][7], 199);
}

WorkingImage HistogramImage(const std::vector<std::pair<int, int>>& valueCounts) {
  int total = 0;
  for (const auto& vc : valueCounts) total += vc.second;
  WorkingImage image(total, 1);
  int at = 0;
  for (const auto& [value, count] : valueCounts)
    for (int i = 0; i < count; ++i) image.pixels[static_cast<std::size_t>(at++)] = static_cast<std::uint8_t>(value);
  return image;
}

TEST(SampleImage, ContrastTest) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> histogram;
    bool pass;
  };
  const Case cases[] = {
      {"uniform", {{128, 1000}}, false},
      {"four busy levels and scattered rest",
       {{10, 100}, {60, 100}, {110, 100}, {160, 100}, {200, 10}, {210, 10}, {220, 10}},
       false},
      {"five busy levels", {{10, 100}, {60, 100}, {110, 100}, {160, 100}, {210, 100}}, true},
      {"a level needs more than ten pixels", {{10, 100}, {60, 100}, {110, 100}, {160, 100}, {210, 10}}, false},
      {"eleven pixels is enough", {{10, 100}, {60, 100}, {110, 100}, {160, 100}, {210, 11}}, true},
      {"one level over 80 percent", {{10, 20}, {60, 20}, {110, 20}, {160, 20}, {210, 921}}, false},
      {"one level at exactly 80 percent", {{10, 50}, {60, 50}, {110, 50}, {160, 50}, {210, 800}}, true},
  };
  for (const auto& c : cases) {
    WorkingImage image = HistogramImage(c.histogram);
    EXPECT_EQ(engine::_AdapterCheckImageContrast(image.rowTable(), image.width, image.height), c.pass) << c.name;
  }
  EXPECT_FALSE(engine::_AdapterCheckImageContrast(nullptr, 0, 0));
}

TEST(SampleImage, CopyKeepsItsOwnRows) {
  WorkingImage a(4, 3);
  a.pixels[5] = 9;
  WorkingImage b = a;
  b.rows[1][1] = 7;
  EXPECT_EQ(a.pixels[5], 9);
  EXPECT_EQ(b.pixels[5], 7);
}

}  // namespace

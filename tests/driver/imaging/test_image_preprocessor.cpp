// Distortion correction: the calibration record, the maps it builds and the
// resampling through them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "driver/imaging/image_preprocessor.h"

namespace {

using driver::GrayImage;
using driver::ImagePreprocessor;

GrayImage Uniform(int w, int h, std::uint8_t v) {
  GrayImage img(w, h);
  img.Fill(v);
  return img;
}

TEST(ImagePreprocessor, KestrelMapsCoverTheSensorMirrored) {
  ImagePreprocessor p;
  ASSERT_EQ(p.outputWidth(), 433);
  ASSERT_EQ(p.outputHeight(), 300);
  // The centre of the grid lands near the grid origin of the sensor.
  EXPECT_NEAR(p.MapX(216, 299), 637.0f, 8.0f);
  // The control grid's x falls column by column; the field is stored
  // mirrored, so on the output x on the sensor grows with the column.
  for (int y : {0, 150, 299}) {
    for (int x = 1; x < 433; ++x) ASSERT_GT(p.MapX(x, y), p.MapX(x - 1, y)) << x << "," << y;
  }
  // Rows run down the grid: y on the sensor falls as the output row grows
  // (the control grid's y decreases row by row).
  EXPECT_GT(p.MapY(216, 0), p.MapY(216, 299));
  // The window is the bottom 300 rows of the 325-row field: its last row is
  // the grid's last control row.
  const float lastRow = (-0.506769f) * 352.0f + 230.0f;
  EXPECT_NEAR(p.MapY(216, 299), lastRow, 2.0f);
}

TEST(ImagePreprocessor, UnknownModelKeepsTheMaps) {
  ImagePreprocessor p;
  p.SetScaleX(300.0f);
  p.Rebuild();
  const float before = p.MapX(10, 10);
  EXPECT_FALSE(p.ConfigureModel("heron"));
  EXPECT_FALSE(p.ConfigureModel(""));
  EXPECT_EQ(p.MapX(10, 10), before);
  EXPECT_TRUE(p.ConfigureModel("kestrel"));
  EXPECT_NE(p.MapX(10, 10), before);
  EXPECT_EQ(p.params().scaleX, 357.0f);
}

TEST(ImagePreprocessor, BlankEepromWindowKeepsTheMapSize) {
  ImagePreprocessor p;
  p.SetScaleX(312.0f);
  p.SetScaleY(312.0f);
  p.SetOffsetX(0);
  p.SetOffsetY(13);
  p.Rebuild();
  EXPECT_EQ(p.outputWidth(), 433);
  EXPECT_EQ(p.outputHeight(), 300);
  ImagePreprocessor reference;
  // The offsets shift every map point by exactly their value (scales equal).
  reference.SetScaleX(312.0f);
  reference.SetScaleY(312.0f);
  reference.Rebuild();
  EXPECT_NEAR(p.MapY(100, 100) - reference.MapY(100, 100), 13.0f, 1e-3f);
  EXPECT_NEAR(p.MapX(100, 100) - reference.MapX(100, 100), 0.0f, 1e-3f);
}

TEST(ImagePreprocessor, UniformFrameStaysUniform) {
  ImagePreprocessor p;
  const GrayImage raw = Uniform(1240, 422, 200);
  GrayImage out;
  p.Preprocess(raw, out);
  ASSERT_EQ(out.width(), 433);
  ASSERT_EQ(out.height(), 300);
  int inside = 0;
  for (int y = 0; y < 300; ++y) {
    for (int x = 0; x < 433; ++x) {
      const int v = out.row(y)[x];
      if (v == 1) continue;  // outside the sensor
      ++inside;
      ASSERT_GE(v, 199);
      ASSERT_LE(v, 200);
    }
  }
  EXPECT_GT(inside, 433 * 300 * 9 / 10);
}

// Map points at or beyond the last column or row, or negative, give 1: a
// source cut just inside a map point's column turns that pixel to 1.
TEST(ImagePreprocessor, PointsOutsideTheSourceAreOne) {
  ImagePreprocessor p;
  const int x = 200, y = 150;
  const float gx = p.MapX(x, y), gy = p.MapY(x, y);
  struct Case {
    int width, height;
    bool outside;
  };
  const int ix = static_cast<int>(gx), iy = static_cast<int>(gy);
  for (const Case c :
       {Case{ix + 1, 422, true}, Case{ix + 2, 422, false}, Case{1240, iy + 1, true}, Case{1240, iy + 2, false}}) {
    const GrayImage raw = Uniform(c.width, c.height, 77);
    GrayImage out(433, 300);
    p.Preprocess(raw, out);
    EXPECT_EQ(out.row(y)[x] == 1, c.outside) << c.width << "x" << c.height;
  }
  // Offsets that push the maps left of and above the sensor.
  for (const auto& [dx, dy] : {std::pair{-2000, 0}, std::pair{0, -1000}}) {
    ImagePreprocessor shifted;
    shifted.SetOffsetX(dx);
    shifted.SetOffsetY(dy);
    shifted.Rebuild();
    const GrayImage raw = Uniform(1240, 422, 77);
    GrayImage out(433, 300);
    shifted.Preprocess(raw, out);
    EXPECT_TRUE(std::all_of(out.data(), out.data() + out.size(), [](std::uint8_t v) { return v == 1; }));
  }
}

// The windowed sinc overshoots next to a hard edge; the overshoot is clamped,
// never wrapped around.
TEST(ImagePreprocessor, OvershootIsClamped) {
  ImagePreprocessor p;
  GrayImage raw(1240, 422);
  for (int y = 0; y < 422; ++y)
    for (int x = 0; x < 1240; ++x) raw.row(y)[x] = (x / 3) % 2 ? 255 : 0;
  GrayImage out;
  p.Preprocess(raw, out);
  int zeros = 0, full = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    zeros += out.data()[i] == 0;
    full += out.data()[i] == 255;
  }
  EXPECT_GT(zeros, 1000);
  EXPECT_GT(full, 1000);
}

}  // namespace

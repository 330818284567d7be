// Frame compensation on synthetic frames: an empty sensor comes out white,
// ridges come out dark whatever the illumination, and the output never
// reaches outside its image.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "driver/imaging/frame_compensation.h"

namespace {

using driver::CompensationParams;
using driver::FrameCompensator;
using driver::GrayImage;

constexpr int kW = 433, kH = 300;

GrayImage Make(const std::function<int(int, int)>& pixel, int w = kW, int h = kH) {
  GrayImage img(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.row(y)[x] = static_cast<std::uint8_t>(std::clamp(pixel(x, y), 0, 255));
  return img;
}

// Uneven illumination: bright in the middle, darker to the left and right.
int Light(int x, int) {
  return 230 - std::abs(x - kW / 2) / 4;
}
// Ridges (period 9) inside an ellipse of finger contact.
bool InFinger(int x, int y) {
  const double dx = (x - kW / 2) / 150.0, dy = (y - kH / 2) / 110.0;
  return dx * dx + dy * dy < 1.0;
}
bool OnRidge(int x, int y) {
  return (x + y / 3) % 9 < 4;
}
int Touched(int x, int y) {
  const int light = Light(x, y);
  return InFinger(x, y) && OnRidge(x, y) ? light * 35 / 100 : light;
}

GrayImage Compensate(const GrayImage& bg, const GrayImage& first, const GrayImage& final) {
  FrameCompensator c;
  GrayImage out;
  c.CompensateFrame(bg, first, final, out, kH, kW, CompensationParams{});
  return out;
}

TEST(FrameCompensation, EmptySensorComesOutWhite) {
  const GrayImage bg = Make(Light);
  const GrayImage out = Compensate(bg, bg, bg);
  ASSERT_EQ(out.width(), kW);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_GE(out.data()[i], 250) << i;
}

TEST(FrameCompensation, RidgesAreDarkAndEvenAcrossTheIllumination) {
  const GrayImage bg = Make(Light);
  const GrayImage finger = Make(Touched);
  const GrayImage out = Compensate(bg, finger, finger);
  // Mean levels of ridge and valley pixels in the left and right thirds of
  // the finger, away from its edge.
  double ridge[2] = {0, 0}, valley[2] = {0, 0};
  int nr[2] = {0, 0}, nv[2] = {0, 0};
  for (int y = 110; y < 190; ++y) {
    for (int x = 120; x < 313; ++x) {
      if (x >= 180 && x < 253) continue;
      const int side = x < kW / 2 ? 0 : 1;
      if (OnRidge(x, y)) {
        ridge[side] += out.row(y)[x];
        ++nr[side];
      } else {
        valley[side] += out.row(y)[x];
        ++nv[side];
      }
    }
  }
  for (int s = 0; s < 2; ++s) {
    ridge[s] /= nr[s];
    valley[s] /= nv[s];
    EXPECT_LT(ridge[s] + 60, valley[s]) << "side " << s;
  }
  EXPECT_NEAR(ridge[0], ridge[1], 25.0);
  // Outside the finger the sensor is white again.
  EXPECT_GE(out.row(5)[5], 240);
  EXPECT_GE(out.row(kH - 5)[kW - 5], 240);
}

// Statistics cover the even 432 x 300 block; the odd last column repeats its
// neighbour instead of being left unwritten.
TEST(FrameCompensation, OddLastColumnRepeatsItsNeighbour) {
  const GrayImage bg = Make(Light);
  const GrayImage finger = Make(Touched);
  FrameCompensator c;
  GrayImage out(kW, kH);
  out.Fill(7);
  c.CompensateFrame(bg, finger, finger, out, kH, kW, CompensationParams{});
  for (int y = 0; y < kH; ++y) ASSERT_EQ(out.row(y)[kW - 1], out.row(y)[kW - 2]) << y;
}

// Sizes larger than the images are cut to them; tiny frames pass through.
TEST(FrameCompensation, SizesBeyondTheImagesAreCut) {
  const GrayImage bg = Make(Light, 64, 48);
  const GrayImage finger = Make([](int x, int y) { return (x + y) % 7 < 3 ? 60 : 200; }, 64, 48);
  FrameCompensator c;
  GrayImage out(64, 48);
  c.CompensateFrame(bg, finger, finger, out, 480, 640, CompensationParams{});
  const GrayImage tinyBg = Make(Light, 20, 20);
  const GrayImage tiny = Make([](int x, int) { return x * 10; }, 20, 20);
  GrayImage tinyOut;
  c.CompensateFrame(tinyBg, tiny, tiny, tinyOut, 20, 20, CompensationParams{});
  ASSERT_EQ(tinyOut.width(), 20);
  EXPECT_EQ(tinyOut.row(3)[9], 90);
  // The scratch memory follows the larger size again.
  GrayImage big;
  c.CompensateFrame(Make(Light), Make(Touched), Make(Touched), big, kH, kW, CompensationParams{});
  EXPECT_EQ(big.width(), kW);
}

}  // namespace

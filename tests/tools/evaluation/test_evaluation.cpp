// Error rates of a verification test on score tables small enough to check by hand.
#include <gtest/gtest.h>

#include <vector>

#include "tools/evaluation/det_curve.h"
#include "tools/evaluation/error_rates.h"

namespace {

using evaluation::ComputeErrorRates;

// genuine 100 300 500 700 900, impostor 0 50 200 400 600 (a match is score >= t):
//   t        1..50  51..100  101..200  201..300  301..400  401..500  501..600  601..700  701..900  901..
//   FNMR      0      0        .2        .2        .4        .4        .6        .6        .8        1
//   FMR       .8     .6       .6        .4        .4        .2        .2        0         0         0
// FNMR = FMR = .4 on 301..400: EER .4; FMR 0 first at 601 with FNMR .6; at 325 both .4.
TEST(ErrorRates, FiveAndFiveScoresCrossingOnAPlateau) {
  const std::vector<int> genuine = {900, 100, 500, 300, 700}, impostor = {400, 0, 600, 50, 200};
  const auto r = ComputeErrorRates(genuine, impostor, 325);
  ASSERT_TRUE(r.valid);
  EXPECT_DOUBLE_EQ(r.eer, 0.4);
  EXPECT_DOUBLE_EQ(r.fmr100, 0.6);
  EXPECT_DOUBLE_EQ(r.fmr1000, 0.6);
  EXPECT_DOUBLE_EQ(r.zeroFmr, 0.6);
  EXPECT_DOUBLE_EQ(r.fmrAtThreshold, 0.4);
  EXPECT_DOUBLE_EQ(r.fnmrAtThreshold, 0.4);

  const auto curve = evaluation::BuildErrorCurve(genuine, impostor);
  struct Point {
    int t;
    double fnmr, fmr;
  };
  for (const Point& p : {Point{0, 0, 1}, Point{50, 0, 0.8}, Point{51, 0, 0.6}, Point{101, 0.2, 0.6},
                         Point{300, 0.2, 0.4}, Point{301, 0.4, 0.4}, Point{601, 0.6, 0}, Point{901, 1, 0}}) {
    EXPECT_DOUBLE_EQ(curve.fnmr[p.t], p.fnmr) << p.t;
    EXPECT_DOUBLE_EQ(curve.fmr[p.t], p.fmr) << p.t;
  }
}

// genuine 10 20, impostor 15: FNMR/FMR are 0/1 up to 10, .5/1 on 11..15, .5/0 on 16..20.
// The rates never meet; the nearer of the bracketing points (.5/0 at 16) gives EER .25.
TEST(ErrorRates, CurvesThatJumpOverEachOtherTakeTheNearerPoint) {
  const auto r = ComputeErrorRates({10, 20}, {15}, 325);
  ASSERT_TRUE(r.valid);
  EXPECT_DOUBLE_EQ(r.eer, 0.25);
  EXPECT_DOUBLE_EQ(r.zeroFmr, 0.5);
  EXPECT_DOUBLE_EQ(r.fnmrAtThreshold, 1.0);
  EXPECT_DOUBLE_EQ(r.fmrAtThreshold, 0.0);
}

TEST(ErrorRates, SeparatedScoresAndMissingKinds) {
  // Every genuine above every impostor: no error at a threshold between them.
  const auto clean = ComputeErrorRates({5000, 6000}, {10, 20, 30}, 325);
  EXPECT_DOUBLE_EQ(clean.eer, 0.0);
  EXPECT_DOUBLE_EQ(clean.zeroFmr, 0.0);
  // Scores beyond the scale count at its ends.
  const auto clamped = ComputeErrorRates({12000}, {-5}, 9999);
  EXPECT_DOUBLE_EQ(clamped.eer, 0.0);
  EXPECT_DOUBLE_EQ(clamped.fnmrAtThreshold, 0.0);
  EXPECT_FALSE(ComputeErrorRates({1, 2}, {}, 325).valid);
  EXPECT_FALSE(ComputeErrorRates({}, {1}, 325).valid);
}

TEST(DetCurve, DrawsTheCurveAndTheOperatingPoint) {
  const auto image = evaluation::DrawDetCurve({900, 100, 500, 300, 700}, {400, 0, 600, 50, 200}, 325);
  ASSERT_EQ(image.width, 640);
  ASSERT_EQ(image.height, 560);
  int red = 0, green = 0;
  for (std::size_t i = 0; i < image.pixels.size(); i += 3) {
    red += image.pixels[i] == 200 && image.pixels[i + 1] == 30 ? 1 : 0;
    green += image.pixels[i] == 20 && image.pixels[i + 1] == 120 ? 1 : 0;
  }
  EXPECT_GT(red, 100);
  EXPECT_GT(green, 20);
}

}  // namespace

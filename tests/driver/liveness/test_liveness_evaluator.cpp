// The network evaluation, the crop, the score and the decision.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "driver/liveness/liveness_evaluator.h"
#include "driver/liveness/liveness_model_write.h"
#include "driver/liveness/liveness_network.h"
#include "tests/driver/liveness/model_builder.h"

namespace {

using driver::LivenessEvaluator;
using livenesstest::Convolution;
using livenesstest::Model;
using livenesstest::Plain;

// A network whose final plane is the input times `gain`: its mean over a black frame
// (input 1 everywhere) is `gain`.
LivenessEvaluator Gain(float gain) {
  return LivenessEvaluator(Model({Convolution(1, 1, 1, 1, {gain})}));
}

std::vector<std::uint8_t> Frame(int w, int h, std::uint8_t value) {
  return std::vector<std::uint8_t>(std::size_t(w) * h, value);
}

// Independent reference: the correlation written out sample by sample.
std::vector<float> ReferenceConvolution(const driver::NetLayer& l, const std::vector<float>& in, int w, int h) {
  // A stride of 0 counts as 1, which keeps the divisions defined. Output sizes round down: a 9 x
  // 10 plane with stride 3 gives 3 x 3.
  const int sy = std::max(1, l.strideY), sx = std::max(1, l.strideX), ow = w / sx, oh = h / sy;
  std::vector<float> out(std::size_t(ow) * oh * l.outputPlanes, 0.0f);
  for (int o = 0; o < l.outputPlanes; ++o)
    for (int y = 0; y < oh; ++y)
      for (int x = 0; x < ow; ++x) {
        // Summed in double, so that rounding in the reference stays far below the tolerance of the
        // comparison.
        double sum = 0;
        for (int i = 0; i < l.inputPlanes; ++i)
          for (int r = 0; r < l.kernelHeight; ++r)
            for (int c = 0; c < l.kernelWidth; ++c) {
              // The kernel is anchored at half its size, rounded down. Three rows cover y - 1 to y
              // + 1, while four rows cover y - 2 to y + 1, so even kernels reach further up and
              // left.
              const int yy = y * sy - l.kernelHeight / 2 + r, xx = x * sx - l.kernelWidth / 2 + c;
              // Samples beyond the border count as zero; the sum is not rescaled for them.
              if (yy < 0 || xx < 0 || yy >= h || xx >= w) continue;
              // The output plane runs fastest, then the input plane, the kernel column and the
              // kernel row. With a 3 x 3 kernel, 2 planes in and 2 out, r = 1, c = 0, i = 1, o = 0
              // gives ((3 * 2) + 1) * 2 + 0 = 14.
              const std::size_t k = (std::size_t(r * l.kernelWidth + c) * l.inputPlanes + i) * l.outputPlanes + o;
              // 16-bit weights are fixed point with 14 fractional bits: 16384 stands for 1.0 and
              // -8192 for -0.5.
              const float weight = l.floatWeights.empty() ? float(l.intWeights[k]) / 16384.0f : l.floatWeights[k];
              sum += weight * in[(std::size_t(i) * h + yy) * w + xx];
            }
        // Planes lie one after another, each stored row by row.
        out[(std::size_t(o) * oh + y) * ow + x] = float(sum);
      }
  return out;
}

// Runs each case through a two-layer network and compares the second layer's output with the
// reference. The fixed seed makes a failing case repeatable.
TEST(LivenessNetwork, ConvolutionMatchesTheReference) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  struct Case {
    int kh, kw, in, out, stride, w, h;
    bool int16;
  } cases[] = {
      {3, 3, 1, 4, 1, 13, 9, false}, {5, 3, 2, 3, 1, 7, 11, false}, {1, 1, 3, 2, 1, 4, 4, false},
      {3, 3, 2, 2, 2, 12, 8, false}, {4, 2, 1, 1, 1, 6, 5, true},   {3, 3, 1, 2, 3, 9, 10, true},
      {7, 7, 1, 1, 1, 3, 3, false},  // kernel wider than the plane
  };
  for (const Case& c : cases) {
    // The first layer sees one plane; a 1x1 convolution fans it out to c.in planes first.
    std::vector<driver::NetLayer> layers;
    std::vector<float> fan(std::size_t(c.in));
    for (float& f : fan) f = u(rng);
    layers.push_back(Convolution(1, 1, 1, c.in, fan));
    driver::NetLayer conv = Convolution(c.kh, c.kw, c.in, c.out, {}, c.stride);
    const std::size_t n = std::size_t(c.kh) * c.kw * c.in * c.out;
    for (std::size_t k = 0; k < n; ++k) {
      // Only one of the two weight lists is filled, and the reference picks its scaling by which
      // one is empty. The 16-bit values stay within 20000 / 16384, about 1.22 either way.
      if (c.int16)
        conv.intWeights.push_back(std::int16_t(u(rng) * 20000));
      else
        conv.floatWeights.push_back(u(rng));
    }
    layers.push_back(conv);
    std::vector<float> input(std::size_t(c.w) * c.h);
    for (float& v : input) v = u(rng);
    std::vector<float> fanned(input.size() * std::size_t(c.in));
    // Works out the first layer's output by hand, so the reference has only the second layer to
    // compute.
    for (int i = 0; i < c.in; ++i)
      for (std::size_t k = 0; k < input.size(); ++k) fanned[std::size_t(i) * input.size() + k] = fan[i] * input[k];

    // Width and height go in as the input size and come back as the output size, so each call
    // needs fresh copies.
    std::int32_t w = c.w, h = c.h;
    std::vector<float> planes;
    ASSERT_TRUE(driver::EvaluateNetwork(input, w, h, Model(layers), planes));
    EXPECT_EQ(w, c.w / c.stride);
    EXPECT_EQ(h, c.h / c.stride);
    const std::vector<float> want = ReferenceConvolution(conv, fanned, c.w, c.h);
    ASSERT_EQ(planes.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k)
      EXPECT_NEAR(planes[k], want[k], 1e-4) << c.kh << "x" << c.kw << " " << k;
  }
}

TEST(LivenessNetwork, RectifierAndPoolingWithStrides) {
  // 4 x 4 plane, values by position; a 1x1 convolution with weight -1 makes some negative.
  std::vector<float> input(16);
  // The rows are -2 -1 0 1, then 2 -2 -1 0, then 1 2 -2 -1, then 0 1 2 -2.
  for (int i = 0; i < 16; ++i) input[i] = float(i % 5) - 2.0f;  // -2 -1 0 1 2 -2 ...
  std::vector<float> planes;
  std::int32_t w = 4, h = 4;
  ASSERT_TRUE(driver::EvaluateNetwork(input, w, h, Model({Plain(2, 1, 2)}), planes));
  // Rectifier with stride 2 keeps samples (0,0), (2,0), (0,2), (2,2).
  EXPECT_EQ(w, 2);
  EXPECT_EQ(h, 2);
  EXPECT_EQ(planes, std::vector<float>({0.0f, 0.0f, 1.0f, 0.0f}));
  // The previous call left 2 x 2 here, so the input size has to be set again.
  w = 4, h = 4;
  ASSERT_TRUE(driver::EvaluateNetwork(input, w, h, Model({Plain(3, 1, 2)}), planes));
  // Each value is the maximum of one 2 x 2 window; the top right one holds 0, 1, -1 and 0 and
  // gives 1.
  EXPECT_EQ(planes, std::vector<float>({2.0f, 1.0f, 2.0f, 2.0f}));
  // 5 x 3 with windows of 2: only complete windows count.
  std::vector<float> odd(15);
  for (int i = 0; i < 15; ++i) odd[i] = float(i);
  w = 5, h = 3;
  ASSERT_TRUE(driver::EvaluateNetwork(odd, w, h, Model({Plain(3, 1, 2)}), planes));
  EXPECT_EQ(w, 2);
  EXPECT_EQ(h, 1);
  // The windows hold 0 1 5 6 and 2 3 7 8. The fifth column and the third row belong to no complete
  // window and are dropped.
  EXPECT_EQ(planes, std::vector<float>({6.0f, 8.0f}));
}

// Each model breaks one rule on an 8 x 8 input. The first has the right number of weights for its
// two planes, so only the plane count is at odds; the last pools 8 samples by 16, which leaves a
// size of 0.
TEST(LivenessNetwork, NetworksThatDoNotFitTheirInputAreRefused) {
  const std::vector<float> input(64, 0.5f);
  struct Case {
    const char* what;
    driver::LivenessModel model;
  } cases[] = {
      {"convolution expecting two planes", Model({Convolution(1, 1, 2, 1, {1, 1})})},
      {"weights of the wrong count", Model({Convolution(3, 3, 1, 1, {1, 1})})},
      {"more than 64 planes of the input size", Model({Convolution(1, 1, 1, 65, std::vector<float>(65, 1.0f))})},
      {"pooled to nothing", Model({Plain(3, 1, 16)})},
  };
  for (const Case& c : cases) {
    std::int32_t w = 8, h = 8;
    // Starts with one element, so the check below proves that a refusal empties the output.
    std::vector<float> planes{1};
    EXPECT_FALSE(driver::EvaluateNetwork(input, w, h, c.model, planes)) << c.what;
    EXPECT_TRUE(planes.empty()) << c.what;
    EXPECT_EQ(LivenessEvaluator(c.model).Score(Frame(8, 8, 0).data(), 8, 8), 0.0f) << c.what;
  }
  // 64 planes is the bound itself, and fine.
  std::int32_t w = 8, h = 8;
  std::vector<float> planes;
  EXPECT_TRUE(
      driver::EvaluateNetwork(input, w, h, Model({Convolution(1, 1, 1, 64, std::vector<float>(64, 1.0f))}), planes));
}

// The score is 50 * (mean + 1), reported in tenths: a mean of -0.05 gives 47.5 and is written as
// 475. A score equal to the threshold counts as live.
TEST(LivenessDecision, ScoreFromTheFinalMean) {
  const auto black = Frame(300, 433, 0);
  struct Case {
    float gain;
    std::int32_t score10;
    int level2;
  } cases[] = {
      {-1.0f, 0, 0},     // mean -1: score 0
      {1.0f, 1000, 1},   // mean 1: score 100
      {0.0f, 500, 1},    // mean 0: score 50
      {-0.04f, 480, 1},  // score 48, the level 2 threshold itself: live
      {-0.05f, 475, 0},
  };
  for (const Case& c : cases) {
    // A value no score can take, so a result that was never written would show.
    std::int32_t score10 = -7;
    EXPECT_EQ(Gain(c.gain).GetLFDResult(black.data(), 300, 433, 2, &score10), c.level2) << c.gain;
    EXPECT_EQ(score10, c.score10) << c.gain;
    // The score pointer is optional, and leaving it out must not change the decision.
    EXPECT_EQ(Gain(c.gain).GetLFDResult(black.data(), 300, 433, 2, nullptr), c.level2) << c.gain;
  }
}

// Levels outside 0 to 5 are clamped to the nearest end, which the cases -3 and 9 cover.
TEST(LivenessDecision, ThresholdByLevel) {
  const auto black = Frame(128, 160, 0);
  // Score 50 (mean 0) is live up to level 3 (threshold 50), fake at 4 and 5.
  const LivenessEvaluator fifty = Gain(0.0f);
  struct Case {
    int level;
    int result;
  } cases[] = {{-3, 1}, {0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 0}, {5, 0}, {9, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(fifty.GetLFDResult(black.data(), 128, 160, c.level, nullptr), c.result) << c.level;
  // Score 56: level 9 uses the level 5 threshold 58, level -3 the level 0 threshold 0.
  const LivenessEvaluator fiftySix = Gain(0.12f);
  // A mean of 0.12 gives 50 * 1.12 = 56, enough for level 4 but below the 58 of level 5.
  EXPECT_EQ(fiftySix.GetLFDResult(black.data(), 128, 160, 4, nullptr), 1);
  EXPECT_EQ(fiftySix.GetLFDResult(black.data(), 128, 160, 9, nullptr), 0);
  const LivenessEvaluator zero = Gain(-1.0f);
  // Score 0 still meets a threshold of 0, so the lowest level accepts it while level 1 does not.
  EXPECT_EQ(zero.GetLFDResult(black.data(), 128, 160, -3, nullptr), 1);
  EXPECT_EQ(zero.GetLFDResult(black.data(), 128, 160, 1, nullptr), 0);
}

// The network sees the top-left min(width / 8 * 8, 128) x min(height / 8 * 8, 160).
TEST(LivenessDecision, CropOfTheTopLeftCorner) {
  struct Case {
    int width, height, cw, ch;
  } cases[] = {{135, 170, 128, 160}, {100, 90, 96, 88}, {300, 433, 128, 160}, {8, 8, 8, 8}, {17, 23, 16, 16}};
  const LivenessEvaluator identity = Gain(1.0f);
  // For 135 x 170, the width gives 135 / 8 * 8 = 128 and the height 168, which is then cut to 160.
  // Three frames pin the crop down: a larger one would take in white in the first frame, and a
  // smaller one would miss the white edge in the other two.
  for (const Case& c : cases) {
    // Black exactly over the crop gives score 100; one white column or row inside it less.
    auto frame = [&](int bw, int bh) {
      std::vector<std::uint8_t> f(std::size_t(c.width) * c.height, 255);
      for (int y = 0; y < bh; ++y)
        for (int x = 0; x < bw; ++x) f[std::size_t(y) * c.width + x] = 0;
      return f;
    };
    std::int32_t s = 0;
    identity.GetLFDResult(frame(c.cw, c.ch).data(), c.width, c.height, 2, &s);
    EXPECT_EQ(s, 1000) << c.width << "x" << c.height;
    identity.GetLFDResult(frame(c.cw - 1, c.ch).data(), c.width, c.height, 2, &s);
    EXPECT_LT(s, 1000) << c.width << "x" << c.height;
    identity.GetLFDResult(frame(c.cw, c.ch - 1).data(), c.width, c.height, 2, &s);
    EXPECT_LT(s, 1000) << c.width << "x" << c.height;
  }
  // Below 8 samples in either direction nothing is judged: score 0.
  std::int32_t s = -1;
  // 7 / 8 * 8 is 0, so no column remains, although the frame is all black and would otherwise
  // score 100.
  EXPECT_EQ(identity.GetLFDResult(Frame(7, 100, 0).data(), 7, 100, 2, &s), 0);
  EXPECT_EQ(s, 0);
}

TEST(LivenessDecision, UnusableModelsScoreZero) {
  const auto frame = Frame(300, 433, 0);
  // These weights would score 100 on a black frame, so the 0 below comes from the model type
  // alone.
  driver::LivenessModel type6 = Model({Convolution(1, 1, 1, 1, {1.0f})});
  type6.type = 6;
  // A mean that is not finite has to end as score 0 instead of reaching the threshold comparison.
  driver::LivenessModel nan = Model({Convolution(1, 1, 1, 1, {std::numeric_limits<float>::quiet_NaN()})});
  driver::LivenessModel huge = Model({Convolution(1, 1, 1, 1, {std::numeric_limits<float>::infinity()})});
  for (auto* m : {&type6, &nan, &huge}) {
    const LivenessEvaluator e(*m);
    std::int32_t s = -1;
    EXPECT_EQ(e.GetLFDResult(frame.data(), 300, 433, 2, &s), 0);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(e.GetLFDResult(frame.data(), 300, 433, 0, &s), 1);  // level 0 takes every finger
  }
  EXPECT_FALSE(LivenessEvaluator(type6).ModelLoaded());
  // A null frame is judged fake even by a model that gives black frames the full score.
  EXPECT_EQ(Gain(1.0f).GetLFDResult(nullptr, 300, 433, 2, nullptr), 0);
  // A model text that does not decipher leaves no model.
  const LivenessEvaluator broken("not a model", livenesstest::TestKey());
  EXPECT_FALSE(broken.ModelLoaded());
  EXPECT_EQ(broken.GetLFDResult(frame.data(), 300, 433, 2, nullptr), 0);
}

// Follows a model through serializing, enciphering and the evaluator's text constructor with the
// same key. The weight 0.5 must survive unchanged: its mean of 0.5 gives 50 * 1.5 = 75, above the
// level 2 threshold.
TEST(LivenessDecision, EncipheredModelTextThroughTheEvaluator) {
  const auto key = livenesstest::TestKey();
  const std::string text =
      driver::EncipherModelText(driver::SerializeLivenessModel(Model({Convolution(1, 1, 1, 1, {0.5f})})), key);
  const LivenessEvaluator e(text, key);
  ASSERT_TRUE(e.ModelLoaded());
  std::int32_t s = 0;
  EXPECT_EQ(e.GetLFDResult(Frame(300, 433, 0).data(), 300, 433, 2, &s), 1);
  EXPECT_EQ(s, 750);
}

// The model built into the driver loads and judges a plain frame quickly and sanely.
TEST(LivenessBuiltIn, ModelLoads) {
  const LivenessEvaluator e;
  ASSERT_TRUE(e.ModelLoaded());
  EXPECT_FALSE(e.Model().layers.empty());
  const std::string text = driver::BuiltInModelText();
  EXPECT_FALSE(text.empty());
  std::int32_t s = -1;
  // The decision is ignored on purpose, as it depends on the built-in weights. Starting from -1,
  // the check shows only that a score was written and is not negative.
  e.GetLFDResult(Frame(300, 433, 255).data(), 300, 433, 2, &s);
  EXPECT_GE(s, 0);
}

}  // namespace

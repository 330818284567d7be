// The fake-finger trainer: its gradients, its training on generated frames, and the
// driver reproducing its scores from the exported, enciphered model.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "driver/liveness/liveness_evaluator.h"
#include "driver/liveness/liveness_model_write.h"
#include "tools/liveness/sensor_capture.h"
#include "tools/liveness/train_data.h"
#include "tools/liveness/train_loop.h"
#include "tools/liveness/train_net.h"

namespace {

liveness::Plane RandomPlane(int w, int h, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  liveness::Plane p{w, h, std::vector<float>(std::size_t(w) * h)};
  for (float& v : p.values) v = u(rng);
  return p;
}

// Back-propagated gradients against central differences of the mean, for weights of
// every convolution (through rectifiers and pooling).
TEST(LivenessTrainer, GradientsMatchFiniteDifferences) {
  liveness::TrainNet net({3, 2}, 3, 11);
  const liveness::Plane input = RandomPlane(16, 12, 3);
  liveness::Activations acts;
  net.Forward(input, acts);
  auto grads = net.ZeroGradients();
  net.Backward(acts, 1.0, grads);

  driver::LivenessModel model = net.Export("");
  std::size_t checked = 0;
  for (std::size_t li = 0; li < net.layers().size(); ++li) {
    if (net.layers()[li].weights.empty()) continue;
    for (std::size_t k = 0; k < net.layers()[li].weights.size(); k += 5) {
      auto meanWith = [&](float delta) {
        driver::LivenessModel m = model;
        m.layers[li].floatWeights[k] += delta;
        liveness::TrainNet probe({1}, 1, 0);
        EXPECT_TRUE(liveness::TrainNet::FromModel(m, probe));
        liveness::Activations a;
        return probe.Forward(input, a);
      };
      const float h = 1e-2f;
      const double numeric = (meanWith(h) - meanWith(-h)) / (2.0 * h);
      EXPECT_NEAR(grads[li][k], numeric, 2e-3 + 0.02 * std::abs(numeric)) << "layer " << li << " weight " << k;
      ++checked;
    }
  }
  EXPECT_GT(checked, 10u);
}

class GeneratedFrames : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { samples_ = liveness::GenerateSamples(7, 1, 3, 2, 2, 2); }
  static std::vector<liveness::Sample> samples_;
};
std::vector<liveness::Sample> GeneratedFrames::samples_;

TEST_F(GeneratedFrames, CroppedAsTheDriverCrops) {
  ASSERT_EQ(samples_.size(), 12u);
  int lives = 0;
  for (const auto& s : samples_) {
    EXPECT_EQ(s.width, 128);
    EXPECT_EQ(s.height, 160);
    lives += s.live;
    EXPECT_EQ(s.live, s.tag.rfind("live", 0) == 0);
  }
  EXPECT_EQ(lives, 6);
  // The crop is the frame's top-left corner, row by row.
  std::vector<std::uint8_t> frame(20 * 30);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = std::uint8_t(i);
  const liveness::Sample s = liveness::CropAsDriver(frame.data(), 20, 30);
  EXPECT_EQ(s.width, 16);
  EXPECT_EQ(s.height, 24);
  EXPECT_EQ(s.pixels[16], frame[20]);
  EXPECT_EQ(s.pixels[16 * 24 - 1], frame[23 * 20 + 15]);
}

// Frames captured through the simulated optical sensor by the driver's own capture: one
// crop per touch, labelled by what touched, the materials rotating with the finger, and the
// same pixels whether two threads share the simulated clock or one works alone.
TEST(CapturedFrames, OneDriverCropPerTouchWhateverTheThreads) {
  liveness::CaptureCounts counts;
  const auto two = liveness::CaptureSamples(7, 3, 2, 1, 2, 2, &counts);
  EXPECT_EQ(counts.captured, 6);
  EXPECT_EQ(counts.refused, 0);
  ASSERT_EQ(two.size(), 6u);
  std::set<std::string> tags;
  for (const auto& s : two) {
    EXPECT_EQ(s.width, 128);
    EXPECT_EQ(s.height, 160);
    EXPECT_EQ(s.live, s.tag == "live") << s.source;
    EXPECT_TRUE(s.group == 3 || s.group == 4) << s.source;
    tags.insert(s.tag);
  }
  // Finger 3: glue, gelatine; finger 4: gelatine, silicone.
  EXPECT_EQ(tags, (std::set<std::string>{"live", "gelatine", "silicone", "glue"}));
  const auto one = liveness::CaptureSamples(7, 3, 2, 1, 2, 1);
  ASSERT_EQ(one.size(), two.size());
  for (std::size_t i = 0; i < one.size(); ++i) EXPECT_EQ(one[i].pixels, two[i].pixels) << one[i].source;
}

// A short training run lowers the loss, and the driver, loading the exported model from
// its enciphered text, gives the trainer's scores.
TEST_F(GeneratedFrames, DriverReproducesTrainerScores) {
  std::vector<const liveness::Sample*> all;
  for (const auto& s : samples_) all.push_back(&s);
  liveness::TrainNet net({4, 4}, 3, 2);
  liveness::TrainOptions options;
  options.epochs = 1;
  options.batch = 4;
  const double first = liveness::Train(net, all, options);
  options.epochs = 3;
  const double later = liveness::Train(net, all, options);
  EXPECT_LT(later, first);

  const driver::ModelKey key = [] {
    driver::ModelKey k;
    k.key.fill('k');
    k.key[15] = 0;
    k.counter.fill(0xfe);
    return k;
  }();
  const std::string text = driver::EncipherModelText(driver::SerializeLivenessModel(net.Export("test")), key);
  const driver::LivenessEvaluator evaluator(text, key);
  ASSERT_TRUE(evaluator.ModelLoaded());
  liveness::Activations acts;
  for (const auto& s : samples_) {
    const double trainer = liveness::ScoreOfMean(net.Forward(liveness::InputPlane(s), acts));
    std::int32_t score10 = 0;
    evaluator.GetLFDResult(s.pixels.data(), s.width, s.height, 2, &score10);
    EXPECT_NEAR(evaluator.Score(s.pixels.data(), s.width, s.height), trainer, 1e-3) << s.source;
    EXPECT_NEAR(score10, trainer * 10, 1.0) << s.source;
  }
  const liveness::Judgement j = liveness::Judge(net, net.Export(""), all, 2);
  EXPECT_EQ(j.lives + j.fakes, 12);
  EXPECT_LT(j.largestScoreDifference, 1e-3);
}

}  // namespace

// Front stages of the extractor on generated fingerprints, checked against the generator's
// ground truth. Set FP_EXTRACT_PICTURES=DIR to also get the stage pictures of every image.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/features/feature_set.h"
#include "sim/fingers/synth.h"
#include "tools/extract_render/extract_render.h"

namespace engine {
namespace {

// Keeps the generator's ground truth beside the stages computed from the same picture, so that a
// test can compare them pixel by pixel.
struct Generated {
  sim::Impression impression;
  extract_render::FrontStages stages;
};

// Draws one 330 x 440 impression, copies it into an engine Image and runs the front stages on it.
// Failures are recorded with EXPECT, so the caller still gets a Generated back, possibly with
// incomplete stages.
Generated Extract(std::uint64_t seed, int finger, int impression, const char* tag, bool noise = true) {
  Generated g;
  sim::ImpressionOptions options;
  options.noise = noise;
  options.width = 330;
  options.height = 440;
  g.impression = sim::MakeImpression(sim::MakeMaster(seed, finger), impression, options);
  Image image;
  EXPECT_TRUE(image.Allocate(options.width, options.height));
  // One straight copy fits only while both sides store their rows back to back with no padding.
  std::copy(g.impression.image.pixels.begin(), g.impression.image.pixels.end(), image.data());
  std::string error;
  EXPECT_TRUE(extract_render::RunFrontStages(image, g.stages, error)) << error;
  if (const char* dir = std::getenv("FP_EXTRACT_PICTURES")) {
    std::filesystem::create_directories(dir);
    std::vector<std::string> written;
    // The prefix leaves out the impression number, so two impressions of one finger need different
    // tags to keep their pictures apart.
    const std::string prefix = std::string(tag) + "-" + std::to_string(seed) + "-" + std::to_string(finger) + "-";
    EXPECT_TRUE(extract_render::WriteFrontStagePictures(g.stages, dir, prefix, written, error)) << error;
  }
  return g;
}

// Share of foreground grid pixels whose orientation is within `tolerance` degrees of the truth.
double Agreement(const Generated& g, double tolerance, int& compared) {
  int agreeing = 0;
  compared = 0;
  const Image& orientation = g.stages.pixelOrientation;
  // Samples one pixel near the centre of each 8 x 8 cell: 4, 12, 20 and so on.
  for (int y = 4; y < orientation.height(); y += 8)
    for (int x = 4; x < orientation.width(); x += 8) {
      const int value = orientation.at(x, y);
      // Background and undefined pixels have no direction to compare. The mask removes the
      // background bit before the range check.
      if ((value & kBackgroundBit) || (value & 0x7F) >= kOrientationUnits) continue;
      const double truth = sim::TrueOrientation(g.impression, x, y);
      if (std::isnan(truth)) continue;
      // One unit is 1.5 degrees, and directions repeat after 180. For 178.5 against 1 the
      // difference 177.5 folds to 2.5.
      double diff = std::fmod(std::abs((value & 0x7F) * 1.5 - truth * 180 / M_PI), 180.0);
      if (diff > 90) diff = 180 - diff;
      ++compared;
      agreeing += diff <= tolerance;
    }
  // With nothing compared the share is 0, which fails the caller's limit instead of dividing by
  // zero.
  return compared ? static_cast<double>(agreeing) / compared : 0;
}

TEST(GeneratedFingerprints, PixelOrientationFollowsTheRidgesOverTheForeground) {
  for (int finger = 0; finger < 6; ++finger) {
    const Generated g = Extract(2024, finger, 1, "orientation");
    int compared = 0;
    const double share = Agreement(g, 12.0, compared);
    // The grid has 41 x 55 = 2255 points, so about 22 percent must be usable; otherwise a high
    // share could rest on a few points.
    EXPECT_GT(compared, 500) << "finger " << finger << ": too little foreground";
    EXPECT_GE(share, 0.97) << "finger " << finger << " (" << sim::PatternName(g.impression.pattern) << ")";
    EXPECT_LT(g.stages.meanConfidence, 40) << "finger " << finger;
  }
}

// Without sensor noise the background is flat; with it, the normalisation lifts the noise to
// full contrast and the steered smoothing draws streaks into it, so only the inside is checked.
TEST(GeneratedFingerprints, ForegroundCoversTheContactArea) {
  for (int finger = 0; finger < 4; ++finger) {
    const bool noise = finger % 2 == 0;
    const Generated g = Extract(7, finger, 1, noise ? "foreground-noisy" : "foreground-clean", noise);
    int inside = 0, insideForeground = 0, outside = 0, outsideForeground = 0;
    const int width = g.impression.image.width;
    for (int y = 0; y < g.impression.image.height; y += 2)
      for (int x = 0; x < width; x += 2) {
        const bool contact = g.impression.mask[static_cast<std::size_t>(y) * width + x] != 0;
        const bool foreground = !(g.stages.pixelOrientation.at(x, y) & kBackgroundBit);
        (contact ? inside : outside)++;
        if (foreground) (contact ? insideForeground : outsideForeground)++;
      }
    ASSERT_GT(inside, 0);
    EXPECT_GE(static_cast<double>(insideForeground) / inside, 0.95) << "finger " << finger;
    // The outside is judged on the noiseless prints, and only with more than 2000 samples, so that
    // a thin rim does not decide the share.
    if (!noise && outside > 2000) {
      EXPECT_LE(static_cast<double>(outsideForeground) / outside, 0.1) << "finger " << finger;
    }
  }
}

TEST(GeneratedFingerprints, ALoopGivesOneCoreNearTheGeneratorsCore) {
  int loops = 0;
  for (int finger = 0; finger < 40 && loops < 4; ++finger) {
    const sim::MasterFinger master = sim::MakeMaster(99, finger);
    if (master.pattern != sim::PatternClass::LeftLoop && master.pattern != sim::PatternClass::RightLoop) continue;
    const Generated g = Extract(99, finger, 1, "loop");
    // The check needs one known position to measure against, so prints with no core or several are
    // passed over.
    if (g.impression.cores.size() != 1) continue;
    const sim::Point core = g.impression.cores[0];
    // Cores closer than 40 pixels to the border cannot be found (the rings need 5 x 5 blocks).
    if (core.x < 48 || core.y < 48 || core.x > 330 - 48 || core.y > 440 - 48) continue;
    // Counted after the filters, so loops is the number of prints judged, and the outer loop ends
    // at four.
    ++loops;
    int cores = 0;
    for (const SingularPoint& p : g.stages.points) {
      if (p.kind != 1) continue;
      ++cores;
      EXPECT_LT(std::hypot(p.x - core.x, p.y - core.y), 12.0) << "finger " << finger << ": core at " << p.x << ", "
                                                              << p.y << ", generator's at " << core.x << ", " << core.y;
    }
    EXPECT_EQ(cores, 1) << "finger " << finger;
  }
  EXPECT_GE(loops, 2) << "the generator gave too few loops to test";
}

TEST(RealFingerprints, StagesRunOnASensorImage) {
  const char* data = std::getenv("FP_SHARED_DATA");
  const std::string path = std::string(data ? data : "/work/shared/data") + "/fvc2002/DB1_B/101_1.tif";
  imageio::GreyImage grey;
  std::string error;
  // A missing or unreadable sample skips the test, so the data set is not needed for a run without
  // failures.
  if (!std::filesystem::exists(path) || !imageio::ReadImage(path, grey, error)) GTEST_SKIP() << "no " << path;
  Image image;
  ASSERT_TRUE(extract_render::FromGrey(grey, image));
  extract_render::FrontStages stages;
  ASSERT_TRUE(extract_render::RunFrontStages(image, stages, error)) << error;
  EXPECT_LT(stages.meanConfidence, 60);
  int cores = 0;
  for (const SingularPoint& p : stages.points) cores += p.kind == 1;
  EXPECT_EQ(cores, 1) << "this print has one loop";
}

}  // namespace
}  // namespace engine

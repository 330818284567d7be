// The simulated sensor shows generated fingerprints of the requested touch.
#include <gtest/gtest.h>

#include <numeric>

#include "sim/sensors/family_b_sensor.h"

namespace sim {
namespace {

double Mean(const std::vector<std::uint8_t>& p) {
  return p.empty() ? 0 : std::accumulate(p.begin(), p.end(), 0.0) / static_cast<double>(p.size());
}

TEST(GeneratedFingerprints, ShowTheRequestedTouchAtTheSensorsSize) {
  ImageSource images = GeneratedFingerprints(7);
  auto first = images(2, 1, false);
  ASSERT_EQ(first.size(), static_cast<std::size_t>(kImageWidth) * kImageHeight);
  EXPECT_LT(Mean(first), 245.0) << "a print, not a blank platform";
  EXPECT_EQ(images(2, 1, false), first) << "the same touch looks the same";
  EXPECT_NE(images(2, 2, false), first) << "another impression of the finger";
}

}  // namespace
}  // namespace sim

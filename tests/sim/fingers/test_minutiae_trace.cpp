// Minutiae read from drawn ridge patterns whose endings and forks are known.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sim/fingers/minutiae_trace.h"
#include "tests/sim/fingers/synth_test_util.h"

namespace {

struct Stroke {
  double x0, y0, x1, y1;
};

struct TraceCase {
  const char* name;
  std::vector<Stroke> strokes;
  std::vector<sim::Minutia> expected;
};

constexpr int kW = 120, kH = 90;

std::vector<float> Draw(const std::vector<Stroke>& strokes) {
  std::vector<float> ridges(kW * kH, -1.0f);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      for (const Stroke& s : strokes) {
        const double dx = s.x1 - s.x0, dy = s.y1 - s.y0;
        double t = ((x - s.x0) * dx + (y - s.y0) * dy) / (dx * dx + dy * dy);
        t = std::clamp(t, 0.0, 1.0);
        if (std::hypot(x - s.x0 - t * dx, y - s.y0 - t * dy) <= 2.5) ridges[y * kW + x] = 1.0f;
      }
  return ridges;
}

class TraceTest : public testing::TestWithParam<TraceCase> {};

TEST_P(TraceTest, FindsEveryEndingAndForkWithItsDirection) {
  const TraceCase& c = GetParam();
  std::vector<std::uint8_t> usable(kW * kH, 0);
  for (int y = 4; y < kH - 4; ++y)
    for (int x = 4; x < kW - 4; ++x) usable[y * kW + x] = 1;
  const auto found = sim::FindMinutiae(Draw(c.strokes), usable, kW, kH);
  ASSERT_EQ(found.size(), c.expected.size());
  for (const auto& e : c.expected) {
    bool matched = false;
    for (const auto& f : found)
      if (std::hypot(f.x - e.x, f.y - e.y) <= 4 && f.kind == e.kind && sim_test::AngleGap(f.angle, e.angle) <= 12)
        matched = true;
    EXPECT_TRUE(matched) << "expected kind " << e.kind << " at (" << e.x << ", " << e.y << ") angle " << e.angle;
  }
}

// Endings point out of their ridge; a fork points from its branches towards its stem.
// Angles are counter-clockwise with y up.
INSTANTIATE_TEST_SUITE_P(
    Patterns, TraceTest,
    testing::Values(TraceCase{"horizontal", {{20, 45, 90, 45}}, {{20, 45, 180, 0}, {90, 45, 0, 0}}},
                    TraceCase{"vertical", {{60, 15, 60, 75}}, {{60, 15, 90, 0}, {60, 75, 270, 0}}},
                    TraceCase{"diagonal", {{20, 70, 70, 20}}, {{20, 70, 225, 0}, {70, 20, 45, 0}}},
                    TraceCase{"fork opening right",
                              {{10, 45, 55, 45}, {55, 45, 105, 25}, {55, 45, 105, 65}},
                              {{55, 45, 180, 1}, {10, 45, 180, 0}, {105, 25, 22, 0}, {105, 65, 338, 0}}},
                    TraceCase{"fork opening down",
                              {{60, 8, 60, 40}, {60, 40, 40, 82}, {60, 40, 80, 82}},
                              {{60, 40, 90, 1}, {60, 8, 90, 0}, {40, 82, 245, 0}, {80, 82, 295, 0}}},
                    TraceCase{"short spur is no minutia",
                              {{10, 45, 110, 45}, {60, 45, 60, 41}},
                              {{10, 45, 180, 0}, {110, 45, 0, 0}}},
                    TraceCase{"facing endings across a break are dropped",
                              {{10, 45, 52, 45}, {62, 45, 110, 45}},
                              {{10, 45, 180, 0}, {110, 45, 0, 0}}}),
    [](const testing::TestParamInfo<TraceCase>& info) {
      std::string name = info.param.name;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST(DirectionDegrees, CountsCounterClockwiseWithYUp) {
  struct Case {
    double vx, vy;
    int degrees;
  };
  for (const Case& c : {Case{1, 0, 0}, Case{0, -1, 90}, Case{-1, 0, 180}, Case{0, 1, 270}, Case{1, 1, 315}}) {
    EXPECT_EQ(sim::DirectionDegrees(c.vx, c.vy), c.degrees) << c.vx << ", " << c.vy;
  }
}

}  // namespace

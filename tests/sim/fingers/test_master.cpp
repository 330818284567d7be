// Master fingers: determinism, flow around the singular points, ridge period, minutiae.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "tests/sim/fingers/synth_test_util.h"

namespace {

using sim_test::Master;

constexpr std::uint64_t kSeed = 1;
constexpr int kFingers = 12;

double MasterOrientation(const sim::MasterFinger& m, double x, double y) {
  const int ix = std::clamp(static_cast<int>(std::lround(x)), 0, m.width - 1);
  const int iy = std::clamp(static_cast<int>(std::lround(y)), 0, m.height - 1);
  return m.orientation[static_cast<std::size_t>(iy) * m.width + ix];
}

// Share of minutiae of a that have a counterpart of the same kind in b nearby.
double SharedShare(const std::vector<sim::Minutia>& a, const std::vector<sim::Minutia>& b) {
  if (a.empty()) return 0;
  int shared = 0;
  for (const auto& p : a)
    for (const auto& q : b)
      if (p.kind == q.kind && std::hypot(p.x - q.x, p.y - q.y) < 10 && sim_test::AngleGap(p.angle, q.angle) < 30) {
        ++shared;
        break;
      }
  return static_cast<double>(shared) / a.size();
}

TEST(Master, SameSeedAndFingerGiveTheSameFinger) {
  const sim::MasterFinger a = sim::MakeMaster(42, 3);
  const sim::MasterFinger& b = Master(42, 3);
  EXPECT_EQ(a.pattern, b.pattern);
  EXPECT_EQ(a.ridges, b.ridges);
  ASSERT_EQ(a.minutiae.size(), b.minutiae.size());
  for (std::size_t i = 0; i < a.minutiae.size(); ++i) {
    EXPECT_EQ(a.minutiae[i].x, b.minutiae[i].x);
    EXPECT_EQ(a.minutiae[i].angle, b.minutiae[i].angle);
  }
}

TEST(Master, DifferentFingersAndSeedsHaveDifferentMinutiae) {
  struct Pair {
    std::uint64_t seedA;
    int fingerA;
    std::uint64_t seedB;
    int fingerB;
  };
  for (const Pair& p : {Pair{kSeed, 1, kSeed, 2}, Pair{kSeed, 3, kSeed, 4}, Pair{kSeed, 5, 2, 5}, Pair{7, 1, 8, 1}}) {
    const auto& a = Master(p.seedA, p.fingerA);
    const auto& b = Master(p.seedB, p.fingerB);
    EXPECT_LT(SharedShare(a.minutiae, b.minutiae), 0.2)
        << p.seedA << "/" << p.fingerA << " vs " << p.seedB << "/" << p.fingerB;
    EXPECT_NE(a.ridges, b.ridges);
  }
}

TEST(Master, SingularPointsTurnTheFlowTheRightWay) {
  std::set<sim::PatternClass> seen;
  for (int f = 1; f <= kFingers; ++f) {
    const auto& m = Master(kSeed, f);
    seen.insert(m.pattern);
    auto field = [&](double x, double y) { return MasterOrientation(m, x, y); };
    for (const auto& c : m.cores)
      EXPECT_NEAR(sim_test::PoincareIndex(field, c.x, c.y, 5), 0.5, 0.01) << "core of finger " << f;
    for (const auto& d : m.deltas)
      EXPECT_NEAR(sim_test::PoincareIndex(field, d.x, d.y, 5), -0.5, 0.01) << "delta of finger " << f;
    // Away from them the flow has no other turning point.
    EXPECT_NEAR(sim_test::PoincareIndex(field, m.centre.x, m.height - 60.0, 30), 0.0, 0.01) << "finger " << f;
  }
  EXPECT_GE(seen.size(), 3u) << "a dozen fingers should show several pattern classes";
}

TEST(Master, SingularPointCountsMatchThePatternClass) {
  for (int f = 1; f <= kFingers; ++f) {
    const auto& m = Master(kSeed, f);
    const std::size_t expected = m.pattern == sim::PatternClass::Arch    ? 0
                                 : m.pattern == sim::PatternClass::Whorl ? 2
                                                                         : 1;
    EXPECT_EQ(m.cores.size(), expected) << sim::PatternName(m.pattern);
    EXPECT_EQ(m.deltas.size(), expected) << sim::PatternName(m.pattern);
  }
}

TEST(Master, RidgePeriodStaysWithinFingerRange) {
  for (int f = 1; f <= 4; ++f) {
    const auto& m = Master(kSeed, f);
    const auto [lo, hi] = std::minmax_element(m.period.begin(), m.period.end());
    EXPECT_GE(*lo, 7.0f);
    EXPECT_LE(*hi, 11.0f);
    EXPECT_GT(*hi - *lo, 0.3f) << "the period should vary over the finger";
  }
}

TEST(Master, MinutiaeArePlausibleInNumberKindAndPlace) {
  for (int f = 1; f <= kFingers; ++f) {
    const auto& m = Master(kSeed, f);
    EXPECT_GE(m.minutiae.size(), 15u) << "finger " << f;
    EXPECT_LE(m.minutiae.size(), 150u) << "finger " << f;
    int endings = 0;
    for (std::size_t i = 0; i < m.minutiae.size(); ++i) {
      const auto& p = m.minutiae[i];
      EXPECT_EQ(p.id, static_cast<int>(i));
      EXPECT_GE(p.angle, 0);
      EXPECT_LT(p.angle, 360);
      endings += p.kind == sim::kEnding;
      const std::size_t at =
          static_cast<std::size_t>(std::lround(p.y)) * m.width + static_cast<std::size_t>(std::lround(p.x));
      EXPECT_GE(m.depth[at], 10.0f) << "minutia too close to the finger outline";
      EXPECT_GT(m.ridges[at], 0.0f) << "minutia off the ridge";
    }
    EXPECT_GT(endings, 0);
    EXPECT_LT(endings, static_cast<int>(m.minutiae.size()));
  }
}

}  // namespace

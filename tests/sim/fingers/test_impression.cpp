// Impressions and casts: geometry of the ground truth, ridge period, orientation truth,
// overlap between touches, skin conditions and spoof materials.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <map>

#include "tests/sim/fingers/synth_test_util.h"

namespace {

using sim_test::Clean;
using sim_test::kPi;
using sim_test::Master;

constexpr std::uint64_t kSeed = 1;

double Mean3x3(const sim::Image& img, double x, double y) {
  const int cx = static_cast<int>(std::lround(x)), cy = static_cast<int>(std::lround(y));
  double sum = 0;
  int n = 0;
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      const int px = cx + dx, py = cy + dy;
      if (px < 0 || py < 0 || px >= img.width || py >= img.height) continue;
      sum += img.at(px, py);
      ++n;
    }
  return n ? sum / n : 255;
}

bool PatchInContact(const sim::Impression& imp, int x0, int y0, int size) {
  for (int y = y0; y < y0 + size; ++y)
    for (int x = x0; x < x0 + size; ++x)
      if (x >= imp.image.width || y >= imp.image.height || !imp.mask[static_cast<std::size_t>(y) * imp.image.width + x])
        return false;
  return true;
}

// Dominant ridge period of a square patch: the peak of its windowed Fourier spectrum,
// searched over periods of 5 to 14 pixels in fine steps and directions near `normal`.
double SpectralPeriod(const sim::Image& img, int x0, int y0, int n, double normal) {
  std::vector<double> v(n * n);
  double mean = 0;
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) mean += v[y * n + x] = img.at(x0 + x, y0 + y);
  mean /= n * n;
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      v[y * n + x] = (v[y * n + x] - mean) * (0.5 - 0.5 * std::cos(2 * kPi * (x + 0.5) / n)) *
                     (0.5 - 0.5 * std::cos(2 * kPi * (y + 0.5) / n));
  double best = -1, bestPeriod = 0;
  for (double period = 5; period <= 14; period += 0.25)
    for (int d = -3; d <= 3; ++d) {
      const double a = normal + d * kPi / 36;
      const double fx = std::cos(a) / period, fy = std::sin(a) / period;
      std::complex<double> sum = 0;
      for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) sum += v[y * n + x] * std::polar(1.0, -2 * kPi * (fx * x + fy * y));
      if (std::norm(sum) > best) {
        best = std::norm(sum);
        bestPeriod = period;
      }
    }
  return bestPeriod;
}

// Ridge orientation from grey-level gradients averaged over a window (image convention).
double GradientOrientation(const sim::Image& img, int cx, int cy, int half) {
  double gxx = 0, gyy = 0, gxy = 0;
  for (int y = cy - half; y <= cy + half; ++y)
    for (int x = cx - half; x <= cx + half; ++x) {
      if (x < 1 || y < 1 || x + 1 >= img.width || y + 1 >= img.height) continue;
      const double gx = img.at(x + 1, y) - img.at(x - 1, y);
      const double gy = img.at(x, y + 1) - img.at(x, y - 1);
      gxx += gx * gx;
      gyy += gy * gy;
      gxy += gx * gy;
    }
  double t = 0.5 * std::atan2(2 * gxy, gxx - gyy) + kPi / 2;  // ridges run across the gradient
  return std::fmod(t + kPi, kPi);
}

double NearestSingularDistance(const sim::Impression& imp, double x, double y) {
  double d = 1e9;
  for (const auto* list : {&imp.cores, &imp.deltas})
    for (const auto& p : *list) d = std::min(d, std::hypot(p.x - x, p.y - y));
  return d;
}

TEST(Impression, HasTheAskedSizeAndKeepsTruthInsideTheContactArea) {
  struct Size {
    int w, h;
  };
  for (const Size s : {Size{400, 500}, Size{300, 400}, Size{256, 256}, Size{640, 480}, Size{16, 16}}) {
    sim::ImpressionOptions o;
    o.width = s.w;
    o.height = s.h;
    const sim::Impression imp = sim::MakeImpression(Master(kSeed, 1), 1, o);
    ASSERT_EQ(imp.image.width, s.w);
    ASSERT_EQ(imp.image.height, s.h);
    ASSERT_EQ(imp.image.pixels.size(), static_cast<std::size_t>(s.w) * s.h);
    ASSERT_EQ(imp.mask.size(), imp.image.pixels.size());
    for (const auto& m : imp.truth) {
      const int x = static_cast<int>(std::lround(m.x)), y = static_cast<int>(std::lround(m.y));
      ASSERT_TRUE(x >= 0 && y >= 0 && x < s.w && y < s.h) << s.w << "x" << s.h;
      EXPECT_TRUE(imp.mask[static_cast<std::size_t>(y) * s.w + x]);
      EXPECT_TRUE(m.angle >= 0 && m.angle < 360 && (m.kind == 0 || m.kind == 1));
    }
    if (s.w >= 300) {
      EXPECT_GE(imp.truth.size(), 10u) << s.w << "x" << s.h;
    }
  }
}

TEST(Impression, IsDeterministicAndEachNumberIsAnotherTouch) {
  const auto& m = Master(kSeed, 2);
  const sim::ImpressionOptions o;
  const sim::Impression a = sim::MakeImpression(m, 3, o);
  const sim::Impression b = sim::MakeImpression(m, 3, o);
  const sim::Impression c = sim::MakeImpression(m, 4, o);
  EXPECT_EQ(a.image.pixels, b.image.pixels);
  EXPECT_NE(a.image.pixels, c.image.pixels);
  EXPECT_TRUE(a.rotation != c.rotation || a.dx != c.dx);
}

TEST(Impression, RidgePeriodMeasuredOnTheImageLiesBetween7And11Pixels) {
  int patches = 0;
  for (int f = 1; f <= 6; ++f) {
    const sim::Impression imp = sim::MakeImpression(Master(kSeed, f), 1, sim::ImpressionOptions{});
    for (int y = 40; y + 48 < imp.image.height; y += 90)
      for (int x = 40; x + 48 < imp.image.width; x += 90) {
        if (!PatchInContact(imp, x, y, 48) || NearestSingularDistance(imp, x + 24, y + 24) < 30) continue;
        const double normal = sim::TrueOrientation(imp, x + 24, y + 24) + kPi / 2;
        const double period = SpectralPeriod(imp.image, x, y, 48, normal);
        EXPECT_GE(period, 7.0) << "finger " << f << " patch " << x << "," << y;
        EXPECT_LE(period, 11.0) << "finger " << f << " patch " << x << "," << y;
        ++patches;
      }
  }
  EXPECT_GE(patches, 20);
}

TEST(Impression, TrueOrientationFollowsTheRidgesInTheImage) {
  sim::ImpressionOptions o = Clean();
  o.displacement = true;  // turned and distorted, so the truth must follow the warp
  o.distortion = true;
  for (int f = 1; f <= 4; ++f) {
    const sim::Impression imp = sim::MakeImpression(Master(kSeed, f), 2, o);
    double sum = 0;
    int n = 0, bad = 0;
    for (int y = 30; y < imp.image.height - 30; y += 16)
      for (int x = 30; x < imp.image.width - 30; x += 16) {
        const double truth = sim::TrueOrientation(imp, x, y);
        if (std::isnan(truth) || !PatchInContact(imp, x - 12, y - 12, 25) || NearestSingularDistance(imp, x, y) < 30)
          continue;
        const double gap = sim_test::OrientationGap(truth, GradientOrientation(imp.image, x, y, 8));
        sum += gap;
        bad += gap > 20 * kPi / 180;
        ++n;
      }
    ASSERT_GT(n, 100);
    EXPECT_LT(sum / n, 6 * kPi / 180) << "finger " << f;
    EXPECT_LT(bad, n / 20) << "finger " << f;
  }
}

TEST(Impression, TrueOrientationIsUndefinedOffTheFinger) {
  sim::ImpressionOptions o;
  o.width = 600;  // wider than any finger
  const sim::Impression imp = sim::MakeImpression(Master(kSeed, 1), 1, o);
  for (double x : {-5.0, 0.0, 2.0, 597.0, 599.0, 650.0})
    EXPECT_TRUE(std::isnan(sim::TrueOrientation(imp, x, 250))) << x;
  EXPECT_FALSE(std::isnan(sim::TrueOrientation(imp, 300, 250)));
}

TEST(Impression, SingularPointsKeepTheirNatureAfterTheWarp) {
  sim::ImpressionOptions o = Clean();
  o.displacement = o.distortion = true;
  int checked = 0;
  for (int f = 1; f <= 8; ++f) {
    const sim::Impression imp = sim::MakeImpression(Master(kSeed, f), 1, o);
    auto field = [&](double x, double y) { return sim::TrueOrientation(imp, x, y); };
    for (const auto& c : imp.cores) {
      if (!PatchInContact(imp, static_cast<int>(c.x) - 8, static_cast<int>(c.y) - 8, 17)) continue;
      EXPECT_NEAR(sim_test::PoincareIndex(field, c.x, c.y, 5), 0.5, 0.05) << "finger " << f;
      ++checked;
    }
    for (const auto& d : imp.deltas) {
      if (!PatchInContact(imp, static_cast<int>(d.x) - 8, static_cast<int>(d.y) - 8, 17)) continue;
      EXPECT_NEAR(sim_test::PoincareIndex(field, d.x, d.y, 5), -0.5, 0.05) << "finger " << f;
      ++checked;
    }
  }
  EXPECT_GE(checked, 6);
}

// An ending has ridge behind it and valley ahead; a fork has its stem ahead and the
// valley between its branches behind.
TEST(Impression, TruthMinutiaeSitWhereTheImageShowsThem) {
  sim::ImpressionOptions o = Clean();
  o.displacement = o.distortion = true;
  for (int f = 1; f <= 6; ++f) {
    const sim::Impression imp = sim::MakeImpression(Master(kSeed, f), 5, o);
    int agree = 0;
    for (const auto& m : imp.truth) {
      const double a = m.angle * kPi / 180;
      const double ux = std::cos(a), uy = -std::sin(a);
      const double ahead = Mean3x3(imp.image, m.x + 5 * ux, m.y + 5 * uy);
      const double behind = Mean3x3(imp.image, m.x - 5 * ux, m.y - 5 * uy);
      agree += m.kind == sim::kEnding ? ahead > behind + 20 : behind > ahead + 20;
    }
    ASSERT_GE(imp.truth.size(), 10u);
    EXPECT_GE(agree, static_cast<int>(0.85 * imp.truth.size())) << "finger " << f;
  }
}

TEST(Impression, RigidPlacementTurnsPositionsAndDirectionsAlike) {
  sim::ImpressionOptions o = Clean();
  o.displacement = true;
  const auto& master = Master(kSeed, 3);
  for (int i = 1; i <= 4; ++i) {
    const sim::Impression imp = sim::MakeImpression(master, i, o);
    ASSERT_GE(imp.truth.size(), 2u);
    const auto& p = imp.truth.front();
    const auto& q = imp.truth.back();
    const auto& mp = master.minutiae[p.id];
    const auto& mq = master.minutiae[q.id];
    EXPECT_NEAR(std::hypot(p.x - q.x, p.y - q.y), std::hypot(mp.x - mq.x, mp.y - mq.y), 0.01);
    const double turn = std::atan2(-(q.y - p.y), q.x - p.x) - std::atan2(-(mq.y - mp.y), mq.x - mp.x);
    const int turnDegrees = static_cast<int>(std::lround(turn * 180 / kPi));
    EXPECT_LE(sim_test::AngleGap(turnDegrees, static_cast<int>(std::lround(imp.rotation))), 1);
    for (const auto& t : imp.truth)
      EXPECT_LE(sim_test::AngleGap(t.angle - master.minutiae[t.id].angle, static_cast<int>(std::lround(imp.rotation))),
                1);
  }
}

TEST(Impression, TwoTouchesOfOneFingerShareMinutiaeAndTheirLayout) {
  for (int f = 1; f <= 6; ++f) {
    const auto& master = Master(kSeed, f);
    const sim::Impression a = sim::MakeImpression(master, 1, sim::ImpressionOptions{});
    const sim::Impression b = sim::MakeImpression(master, 2, sim::ImpressionOptions{});
    std::map<int, sim::Minutia> inB;
    for (const auto& m : b.truth) inB[m.id] = m;
    std::vector<std::pair<sim::Minutia, sim::Minutia>> shared;
    for (const auto& m : a.truth)
      if (inB.count(m.id)) shared.push_back({m, inB[m.id]});
    ASSERT_GE(shared.size(), 8u) << "finger " << f;
    // Elastic distortion bends distances only a little.
    for (std::size_t i = 1; i < shared.size(); ++i) {
      const auto& [p, pb] = shared[i - 1];
      const auto& [q, qb] = shared[i];
      const double da = std::hypot(p.x - q.x, p.y - q.y), db = std::hypot(pb.x - qb.x, pb.y - qb.y);
      EXPECT_NEAR(da, db, 6 + 0.12 * da) << "finger " << f;
    }
  }
}

TEST(Impression, SkinConditionChangesTheRidgeWidth) {
  // Same touch, three skins: wet skin fills valleys, dry skin breaks ridges.
  std::map<sim::SkinCondition, double> darkShare;
  for (auto skin : {sim::SkinCondition::Dry, sim::SkinCondition::Normal, sim::SkinCondition::Wet}) {
    sim::ImpressionOptions o = Clean();
    o.skin = skin;
    const sim::Impression imp = sim::MakeImpression(Master(kSeed, 4), 1, o);
    EXPECT_EQ(imp.skin, skin);
    int dark = 0, inside = 0;
    for (std::size_t i = 0; i < imp.mask.size(); ++i)
      if (imp.mask[i]) {
        ++inside;
        dark += imp.image.pixels[i] < 128;
      }
    darkShare[skin] = static_cast<double>(dark) / inside;
  }
  EXPECT_LT(darkShare[sim::SkinCondition::Dry] + 0.05, darkShare[sim::SkinCondition::Normal]);
  EXPECT_LT(darkShare[sim::SkinCondition::Normal] + 0.05, darkShare[sim::SkinCondition::Wet]);
}

TEST(Impression, PartialContactTouchesLessOfTheFinger) {
  long full = 0, partial = 0;
  for (int i = 1; i <= 6; ++i) {
    sim::ImpressionOptions o = Clean();
    const auto area = [](const sim::Impression& imp) { return std::count(imp.mask.begin(), imp.mask.end(), 1); };
    full += area(sim::MakeImpression(Master(kSeed, 6), i, o));
    o.partialContact = true;
    const long part = area(sim::MakeImpression(Master(kSeed, 6), i, o));
    EXPECT_GT(part, 20000) << "impression " << i << ": too little of the finger left";
    partial += part;
  }
  EXPECT_LT(partial, 0.95 * full);
}

TEST(Fake, CastsAreLabelledCarryTheTruthAndLookUnlikeSkin) {
  const auto& master = Master(kSeed, 5);
  sim::ImpressionOptions o = Clean();
  const sim::Impression live = sim::MakeImpression(master, 1, o);
  for (auto material : {sim::SpoofMaterial::Gelatine, sim::SpoofMaterial::Silicone, sim::SpoofMaterial::Latex,
                        sim::SpoofMaterial::Glue}) {
    const sim::Impression fake = sim::MakeFake(master, 1, material, o);
    EXPECT_TRUE(fake.fake);
    EXPECT_FALSE(live.fake);
    EXPECT_EQ(fake.material, material);
    EXPECT_EQ(fake.truth.size(), live.truth.size()) << sim::MaterialName(material);
    // Cast ridges have soft edges: less grey-level change from pixel to pixel.
    auto edgeEnergy = [](const sim::Impression& imp) {
      double e = 0;
      for (int y = 0; y < imp.image.height; ++y)
        for (int x = 1; x < imp.image.width; ++x)
          if (imp.mask[static_cast<std::size_t>(y) * imp.image.width + x])
            e += std::abs(imp.image.at(x, y) - imp.image.at(x - 1, y));
      return e;
    };
    EXPECT_LT(edgeEnergy(fake), 0.9 * edgeEnergy(live)) << sim::MaterialName(material);
  }
}

}  // namespace

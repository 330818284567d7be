// Generated feature sets for matcher and template tests and benchmarks: a "master finger"
// (minutiae scattered over a smooth ridge-orientation field) seen through impressions that
// turn, shift, lose and add minutiae the way two captures of one finger differ.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "engine/features/feature_set.h"

namespace testfeatures {

// A FeatureSet / GlobalFeatures pair that frees itself.
class OwnedFeatures {
 public:
  OwnedFeatures() {
    engine::AllocateFeatureSet(&set_, &global_);
    set_->count = 0;
    for (auto& row : set_->map) std::fill(std::begin(row), std::end(row), engine::kBackground);
  }
  ~OwnedFeatures() { engine::FreeFeatureSet(set_, global_); }
  OwnedFeatures(const OwnedFeatures& other) : OwnedFeatures() {
    engine::CopyFeatureSet(*other.set_, *set_);
    *global_ = *other.global_;
  }
  OwnedFeatures& operator=(const OwnedFeatures&) = delete;

  engine::FeatureSet& operator*() { return *set_; }
  engine::FeatureSet* operator->() { return set_; }
  const engine::FeatureSet& operator*() const { return *set_; }
  const engine::FeatureSet* operator->() const { return set_; }
  engine::FeatureSet* get() { return set_; }
  engine::GlobalFeatures& global() { return *global_; }

  void Add(int x, int y, int angle, int kind = 0, int spread = 0) {
    if (set_->count >= engine::kMaxMinutiae) return;
    const int i = set_->count++;
    set_->x[i] = static_cast<std::int16_t>(x);
    set_->y[i] = static_cast<std::int16_t>(y);
    set_->angle[i] = static_cast<std::int16_t>(angle);
    set_->kind[i] = static_cast<std::uint8_t>(kind);
    set_->spread[i] = static_cast<std::uint8_t>(spread);
  }
  // A grid whose blocks all hold one orientation (in 1.5-degree units).
  void SetGrid(int columns, int rows, std::uint8_t value = 40) {
    set_->mapColumns = static_cast<std::uint8_t>(columns);
    set_->mapRows = static_cast<std::uint8_t>(rows);
    for (int r = 0; r < engine::kMapSize; ++r)
      for (int c = 0; c < engine::kMapSize; ++c)
        set_->map[r][c] = (r < rows && c < columns) ? value : engine::kBackground;
  }

 private:
  engine::FeatureSet* set_ = nullptr;
  engine::GlobalFeatures* global_ = nullptr;
};

struct MasterMinutia {
  double x, y;   // master coordinates, pixels (y down)
  double angle;  // clockwise on the image, degrees
  int kind;
  int spread;
};

struct MasterFinger {
  std::vector<MasterMinutia> minutiae;
  double size = 640;  // the master covers size x size pixels
  // Ridge orientation (degrees, clockwise on the image, modulo 180) at a master point.
  double Orientation(double x, double y) const {
    return std::fmod(90 + 35 * std::sin(x / 110.0 + phase) + 30 * std::cos(y / 130.0 - phase) + 360.0, 180.0);
  }
  double phase = 0;
};

// Minutiae at least 14 pixels apart; their direction follows the ridge orientation.
inline MasterFinger MakeMaster(std::uint32_t seed, int count, double size = 640) {
  std::mt19937 rng(seed);
  MasterFinger m;
  m.size = size;
  m.phase = std::uniform_real_distribution<double>(0, 6.28)(rng);
  std::uniform_real_distribution<double> pos(8, size - 8);
  int attempts = 0;
  while (static_cast<int>(m.minutiae.size()) < count && attempts++ < 100000) {
    const double x = pos(rng), y = pos(rng);
    bool close = false;
    for (const auto& o : m.minutiae) close |= std::hypot(o.x - x, o.y - y) < 14;
    if (close) continue;
    const double a = m.Orientation(x, y) + (rng() % 2 ? 180 : 0);
    m.minutiae.push_back({x, y, a, static_cast<int>(rng() % 2), static_cast<int>(rng() % 12)});
  }
  return m;
}

struct ImpressionOptions {
  int columns = 20, rows = 25;    // the impression's block grid
  double turn = 0;                // degrees, clockwise on the image
  double shiftX = 0, shiftY = 0;  // where the master centre lands, relative to the grid centre
  double jitter = 1.5;            // position noise, pixels (standard deviation)
  double angleJitter = 4;         // direction noise, degrees
  double missRate = 0.1;          // share of minutiae not found
  int spurious = 2;               // false minutiae added
  int backgroundBorder = 1;       // blocks along the edge left as background
};

// An extractor reports minutiae in the order it scans the image: by row, then by column.
inline void SortInScanOrder(engine::FeatureSet& f) {
  std::vector<int> order(static_cast<std::size_t>(f.count));
  for (int i = 0; i < f.count; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return f.y[a] != f.y[b] ? f.y[a] < f.y[b] : f.x[a] < f.x[b]; });
  struct M {
    std::int16_t x, y, angle;
    std::uint8_t spread, kind;
  };
  std::vector<M> copy;
  for (int i : order) copy.push_back({f.x[i], f.y[i], f.angle[i], f.spread[i], f.kind[i]});
  for (int i = 0; i < f.count; ++i) {
    f.x[i] = copy[i].x, f.y[i] = copy[i].y, f.angle[i] = copy[i].angle;
    f.spread[i] = copy[i].spread, f.kind[i] = copy[i].kind;
  }
}

// One impression of the master: every minutia that lands in the grid, disturbed.
inline void MakeImpression(const MasterFinger& m, const ImpressionOptions& o, std::uint32_t seed, OwnedFeatures& out) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, 1);
  std::uniform_real_distribution<double> unit(0, 1);
  const double rad = o.turn * M_PI / 180.0, c = std::cos(rad), s = std::sin(rad);
  const double width = 16.0 * o.columns, height = 16.0 * o.rows;
  const double cx = width / 2 + o.shiftX, cy = height / 2 + o.shiftY, mc = m.size / 2;
  out->count = 0;
  out.SetGrid(o.columns, o.rows);
  auto present = [&](int bx, int by) {
    return bx >= o.backgroundBorder && by >= o.backgroundBorder && bx < o.columns - o.backgroundBorder &&
           by < o.rows - o.backgroundBorder;
  };
  for (int r = 0; r < o.rows; ++r)
    for (int q = 0; q < o.columns; ++q) {
      // The master point under this block centre.
      const double ix = 16 * q + 8 - cx, iy = 16 * r + 8 - cy;
      const double mx = c * ix + s * iy + mc, my = -s * ix + c * iy + mc;
      const bool inside = mx >= 0 && my >= 0 && mx < m.size && my < m.size;
      if (!present(q, r) || !inside) {
        out->map[r][q] = engine::kBackground;
        continue;
      }
      const double orient = std::fmod(m.Orientation(mx, my) + o.turn + 720.0, 180.0);
      out->map[r][q] = static_cast<std::uint8_t>(static_cast<int>(std::lround(orient / 1.5)) % 120);
    }
  auto place = [&](double x, double y, double angle, int kind, int spread) {
    const int ix = static_cast<int>(std::lround(x)), iy = static_cast<int>(std::lround(y));
    if (ix < 0 || iy < 0 || ix >= width || iy >= height) return;
    if (!engine::IsDefined(out->map[iy / 16][ix / 16])) return;
    // Feature angles run counter-clockwise with y up.
    const int featureAngle = static_cast<int>(std::lround(std::fmod(720.0 - angle, 360.0))) % 360;
    out.Add(ix, iy, featureAngle, kind, spread);
  };
  for (const auto& mm : m.minutiae) {
    if (unit(rng) < o.missRate) continue;
    const double dx = mm.x - mc, dy = mm.y - mc;
    const double x = c * dx - s * dy + cx + o.jitter * noise(rng);
    const double y = s * dx + c * dy + cy + o.jitter * noise(rng);
    place(x, y, mm.angle + o.turn + o.angleJitter * noise(rng), mm.kind,
          std::max(0, mm.spread + static_cast<int>(rng() % 5) - 2));
  }
  for (int i = 0; i < o.spurious; ++i)
    place(unit(rng) * width, unit(rng) * height, unit(rng) * 360, static_cast<int>(rng() % 2),
          static_cast<int>(rng() % 20));
  SortInScanOrder(*out);
}

// A master with about `count` minutiae inside a 20 x 25 impression.
inline MasterFinger MasterForCount(std::uint32_t seed, int count) {
  // The impression sees about (320 x 400) / (640 x 640) of the master.
  const double share = (16.0 * 18 * 16 * 23) / (640.0 * 640.0);
  return MakeMaster(seed, static_cast<int>(count / share / 0.9));
}

// A feature set no extractor makes, as an untrusted caller may hand in: a grid of up to 69
// blocks each way (past the matcher's 64), random map bytes, kinds and spreads, and a third
// of the coordinates and angles at extreme values.
inline void MakeExtremeFeatures(std::mt19937& rng, OwnedFeatures& f) {
  const std::int16_t extremes[] = {-32768, -1, 0, 1, 1023, 1024, 32767};
  f->mapColumns = static_cast<std::uint8_t>(rng() % 70);
  f->mapRows = static_cast<std::uint8_t>(rng() % 70);
  for (auto& row : f->map)
    for (auto& v : row) v = static_cast<std::uint8_t>(rng());
  const int n = 4 + static_cast<int>(rng() % 60);
  for (int i = 0; i < n; ++i) {
    const bool wild = rng() % 3 == 0;
    f.Add(wild ? extremes[rng() % 7] : static_cast<int>(rng() % 400),
          wild ? extremes[rng() % 7] : static_cast<int>(rng() % 400),
          wild ? extremes[rng() % 7] : static_cast<int>(rng() % 360), static_cast<int>(rng() % 256),
          static_cast<int>(rng() % 256));
  }
}

}  // namespace testfeatures

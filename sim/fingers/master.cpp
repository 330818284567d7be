// Master fingers: outline, flow, period, grown ridges, minutiae and pores.
#include <algorithm>
#include <cmath>

#include "sim/fingers/finger_model.h"
#include "sim/fingers/minutiae_trace.h"
#include "sim/fingers/random.h"
#include "sim/fingers/ridge_grower.h"
#include "sim/fingers/synth.h"

namespace sim {

namespace {
constexpr int kCanvasWidth = 448;
constexpr int kCanvasHeight = 576;
constexpr double kGrowMargin = 10;    // ridges grow a little beyond the outline
constexpr double kMinutiaDepth = 12;  // minutiae nearer the outline are not trusted
constexpr std::uint64_t kMasterStream = 0x6d6173746572ull;

// Throws random points at the canvas and keeps those that land on a ridge with no pore in their
// own or the eight neighbouring cells. Accepted points thus differ by at least 10 pixels in x or y
// before the jitter: column 8 is in cell 0, and the next cell allowed starts at 18.
void PlacePores(MasterFinger& m, Rng& rng) {
  // Pores sit on ridge centres roughly every 8..15 pixels along a ridge.
  const int cell = 9;
  const int cols = m.width / cell + 1, rows = m.height / cell + 1;
  std::vector<std::uint8_t> taken(static_cast<std::size_t>(cols) * rows, 0);
  // For a 448 by 576 canvas this makes 6451 attempts; the number of pores is whatever survives the
  // tests.
  const int tries = m.width * m.height / 40;
  for (int t = 0; t < tries; ++t) {
    const int x = rng.integer(0, m.width - 1), y = rng.integer(0, m.height - 1);
    const std::size_t i = static_cast<std::size_t>(y) * m.width + x;
    // The high threshold keeps pores near the crest of a ridge and off its flanks.
    if (!m.mask[i] || m.ridges[i] < 0.85f) continue;
    const int cx = x / cell, cy = y / cell;
    bool near = false;
    for (int dy = -1; dy <= 1 && !near; ++dy)
      for (int dx = -1; dx <= 1 && !near; ++dx) {
        const int nx = cx + dx, ny = cy + dy;
        if (nx >= 0 && ny >= 0 && nx < cols && ny < rows && taken[static_cast<std::size_t>(ny) * cols + nx])
          near = true;
      }
    if (near) continue;
    taken[static_cast<std::size_t>(cy) * cols + cx] = 1;
    m.pores.push_back({x + rng.uniform(-0.5, 0.5), y + rng.uniform(-0.5, 0.5)});
  }
}
}  // namespace

const char* PatternName(PatternClass pattern) {
  switch (pattern) {
    case PatternClass::Arch:
      return "arch";
    case PatternClass::TentedArch:
      return "tented arch";
    case PatternClass::LeftLoop:
      return "left loop";
    case PatternClass::RightLoop:
      return "right loop";
    case PatternClass::Whorl:
      return "whorl";
  }
  // Reached only by a value outside the enumeration. With no default case in the switch, compilers
  // can warn when a new pattern is added without a name.
  return "unknown";
}

// A single generator feeds the outline, flow, period, ridge growth and pores in that order, so the
// same seed and finger number rebuild the same master. An extra draw in an early stage changes
// every stage after it.
MasterFinger MakeMaster(std::uint64_t seed, int finger) {
  Rng rng(MixSeed(seed, static_cast<std::uint64_t>(static_cast<std::int64_t>(finger)), kMasterStream));
  MasterFinger m;
  m.seed = seed;
  m.finger = finger;
  m.width = kCanvasWidth;
  m.height = kCanvasHeight;

  const FingerOutline outline = ChooseOutline(rng, m.width, m.height);
  const FlowModel flow = ChooseFlow(rng, outline);
  const PeriodModel period = ChoosePeriod(rng);
  m.pattern = flow.pattern;
  m.cores = flow.cores;
  m.deltas = flow.deltas;
  // This is the centre of the pad, not a core; impressions scatter their pressure centre around
  // it.
  m.centre = {outline.cx, outline.cy};

  const std::size_t n = static_cast<std::size_t>(m.width) * m.height;
  RidgeField field;
  field.width = m.width;
  field.height = m.height;
  field.orientation.resize(n);
  field.period.resize(n);
  field.region.resize(n);
  m.mask.resize(n);
  m.depth.resize(n);
  std::vector<std::uint8_t> usable(n);
  for (int y = 0; y < m.height; ++y) {
    for (int x = 0; x < m.width; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * m.width + x;
      const double d = outline.depth(x, y);
      m.depth[i] = static_cast<float>(d);
      // One depth value feeds three nested areas: ridges grow from -10 pixels, the finger itself
      // starts at 0, and minutiae are accepted from 12. Growing past the outline keeps the rim of
      // the ridge pattern out of the visible finger.
      m.mask[i] = d >= 0;
      usable[i] = d >= kMinutiaDepth;
      field.region[i] = d >= -kGrowMargin;
      field.orientation[i] = static_cast<float>(flow.orientation(x, y));
      field.period[i] = static_cast<float>(period.period(x, y));
    }
  }
  m.ridges = GrowRidges(field, rng);
  // The fields can be moved out only after GrowRidges has read them; field must not be used for
  // orientation or period from here on.
  m.orientation = std::move(field.orientation);
  m.period = std::move(field.period);
  m.minutiae = FindMinutiae(m.ridges, usable, m.width, m.height);
  // Ids are positions in the final list, so any filtering or sorting of minutiae has to happen
  // before this loop.
  for (std::size_t i = 0; i < m.minutiae.size(); ++i) m.minutiae[i].id = static_cast<int>(i);
  PlacePores(m, rng);
  return m;
}

Image RenderMaster(const MasterFinger& m) {
  Image img;
  img.width = m.width;
  img.height = m.height;
  img.pixels.resize(m.ridges.size());
  for (std::size_t i = 0; i < m.ridges.size(); ++i) {
    const float v = m.mask[i] ? m.ridges[i] : -1.0f;
    // A ridge value of 1 becomes black (0), -1 becomes white (255) and 0 rounds to 128. Pixels
    // outside the mask were set to -1, which hides the ridges grown beyond the outline.
    img.pixels[i] = static_cast<std::uint8_t>(std::lround(127.5 - 127.5 * std::clamp(v, -1.0f, 1.0f)));
  }
  return img;
}

}  // namespace sim

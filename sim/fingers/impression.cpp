// Impressions of a master finger, live or cast: placement, contact, ridge drawing,
// artefacts, sensor noise, and the ground truth carried into the image.
#include <algorithm>
#include <cmath>
#include <limits>

#include "sim/fingers/minutiae_trace.h"
#include "sim/fingers/random.h"
#include "sim/fingers/render_style.h"
#include "sim/fingers/synth.h"
#include "sim/fingers/value_noise.h"
#include "sim/fingers/warp.h"

namespace sim {

namespace {
constexpr double kPi = 3.14159265358979323846;
constexpr std::uint64_t kImpressionStream = 0x696d7072657373ull;
constexpr double kFadeWidth = 10;  // ridges fade in over this many pixels at the contact edge
constexpr double kMaskDepth = 3;   // the contact mask starts this deep
constexpr double kTruthDepth = 8;  // ground truth needs ridges this far inside the contact
// Marks points off the master canvas. Render compares against it with ==, so ContactDepth has to
// return exactly this value.
constexpr float kOff = -1e6f;

// With a == b the two early returns catch every ordinary x, so a zero softness gives a hard step
// instead of a division by zero.
double SmoothStep(double a, double b, double x) {
  if (x <= a) return 0;
  if (x >= b) return 1;
  const double t = (x - a) / (b - a);
  return t * t * (3 - 2 * t);
}

// The 1.001 margin keeps ix + 1 and iy + 1 inside the array, at the cost of treating the last row
// and column as outside.
float Bilinear(const std::vector<float>& f, int w, int h, double x, double y) {
  if (x < 0 || y < 0 || x > w - 1.001 || y > h - 1.001) return 0.0f;
  const int ix = static_cast<int>(x), iy = static_cast<int>(y);
  const float fx = static_cast<float>(x - ix), fy = static_cast<float>(y - iy);
  const float* r0 = &f[static_cast<std::size_t>(iy) * w + ix];
  const float* r1 = r0 + w;
  const float top = r0[0] + (r0[1] - r0[0]) * fx;
  const float bottom = r1[0] + (r1[1] - r1[0]) * fx;
  return top + (bottom - top) * fy;
}

// Placement, contact and distortion of one touch.
struct Touch {
  Warp warp;
  bool partial = false;
  Point contactCentre;                    // master coordinates
  double contactX = 1e9, contactY = 1e9;  // semi-axes of the contact ellipse
  double rotationDegrees = 0, dx = 0, dy = 0;
};

// Every draw comes from the generator reserved for the touch, and options that are switched off
// skip their draws. Two touches of the same impression number therefore coincide only if size,
// displacement, rotation, distortion and partial contact options agree too.
Touch ChooseTouch(const MasterFinger& m, const ImpressionOptions& o, Rng& rng) {
  Touch t;
  t.warp.masterCentre = {m.centre.x + rng.normal(0, 10), m.centre.y + rng.normal(0, 14)};
  if (o.displacement) {
    // For a width of 300 the shift has a standard deviation of 15 pixels and never exceeds 36.
    t.dx = std::clamp(rng.normal(0, 0.05 * o.width), -0.12 * o.width, 0.12 * o.width);
    t.dy = std::clamp(rng.normal(0, 0.05 * o.height), -0.12 * o.height, 0.12 * o.height);
    // A negative maxRotation becomes 0, since std::clamp requires its lower bound not to exceed
    // the upper one.
    const double limit = std::max(0.0, o.maxRotation);
    t.rotationDegrees = std::clamp(rng.normal(0, limit / 2.5), -limit, limit);
  }
  t.warp.imageCentre = {(o.width - 1) / 2.0 + t.dx, (o.height - 1) / 2.0 + t.dy};
  t.warp.rotation = t.rotationDegrees * kPi / 180;
  if (o.distortion) {
    t.warp.inner = rng.uniform(40, 80);
    // Skin stretches by at most about a tenth between the pressure centre and the rim.
    t.warp.outer = t.warp.inner + rng.uniform(150, 220);
    t.warp.twist = rng.uniform(-0.04, 0.04);
    t.warp.shiftX = std::clamp(rng.normal(0, 4), -8.0, 8.0);
    t.warp.shiftY = std::clamp(rng.normal(0, 4), -8.0, 8.0);
  }
  // Runs once all the warp parameters above are final and before any point is mapped; a field
  // changed later would not have been seen by it.
  t.warp.prepare();
  if (o.partialContact) {
    t.partial = true;
    t.contactCentre = {t.warp.masterCentre.x + rng.normal(0, 12), t.warp.masterCentre.y + rng.normal(0, 12)};
    t.contactX = rng.uniform(150, 230);
    t.contactY = rng.uniform(200, 300);
  }
  return t;
}

// Depth of a master point inside the touched area, in pixels.
double ContactDepth(const MasterFinger& m, const Touch& t, Point p) {
  // This bounds test is also what keeps the rounded index below inside m.depth.
  if (p.x < 0 || p.y < 0 || p.x > m.width - 1 || p.y > m.height - 1) return kOff;
  double d = m.depth[static_cast<std::size_t>(std::lround(p.y)) * m.width + std::lround(p.x)];
  if (t.partial) {
    const double u = (p.x - t.contactCentre.x) / t.contactX, v = (p.y - t.contactCentre.y) / t.contactY;
    // Taking the smaller depth intersects the finger outline with the contact ellipse, so a point
    // counts as touched only if it is inside both.
    d = std::min(d, (1 - std::sqrt(u * u + v * v)) * std::min(t.contactX, t.contactY));
  }
  return d;
}

// Each pass applies the weights 1/4, 1/2, 1/4 along rows into tmp and then along columns back into
// img, so no pixel reads a neighbour already filtered in the same direction. Border pixels repeat
// themselves in place of the missing neighbour, which keeps flat areas flat up to the edge. Zero
// passes leave the image as it was.
void Blur(std::vector<float>& img, int w, int h, int passes) {
  std::vector<float> tmp(img.size());
  for (int p = 0; p < passes; ++p) {
    for (int y = 0; y < h; ++y) {
      const float* r = &img[static_cast<std::size_t>(y) * w];
      float* o = &tmp[static_cast<std::size_t>(y) * w];
      for (int x = 0; x < w; ++x) {
        const float l = r[x > 0 ? x - 1 : x], c = r[x], rr = r[x + 1 < w ? x + 1 : x];
        o[x] = 0.25f * l + 0.5f * c + 0.25f * rr;
      }
    }
    for (int y = 0; y < h; ++y) {
      const float* u = &tmp[static_cast<std::size_t>(y > 0 ? y - 1 : y) * w];
      const float* c = &tmp[static_cast<std::size_t>(y) * w];
      const float* d = &tmp[static_cast<std::size_t>(y + 1 < h ? y + 1 : y) * w];
      float* o = &img[static_cast<std::size_t>(y) * w];
      for (int x = 0; x < w; ++x) o[x] = 0.25f * u[x] + 0.5f * c[x] + 0.25f * d[x];
    }
  }
}

void AddPores(const MasterFinger& m, const Touch& t, int w, int h, std::vector<float>& dark) {
  for (const Point& pore : m.pores) {
    const Point q = t.warp.toImage(pore);
    // The 5 by 5 window starting here covers the 1.8 pixel reach of a pore: q.x = 10.7 gives
    // columns 8 to 12, and the pore ends at 12.5.
    const int x0 = static_cast<int>(std::floor(q.x - 2)), y0 = static_cast<int>(std::floor(q.y - 2));
    for (int y = std::max(0, y0); y <= std::min(h - 1, y0 + 4); ++y)
      for (int x = std::max(0, x0); x <= std::min(w - 1, x0 + 4); ++x) {
        const double r = std::hypot(x - q.x, y - q.y);
        const double k = 1 - SmoothStep(0.6, 1.8, r);
        // Multiplying removes at most 30% of the darkness, so pores show on ridges and leave blank
        // background alone.
        dark[static_cast<std::size_t>(y) * w + x] *= static_cast<float>(1 - 0.3 * k);
      }
  }
}

void AddBubbles(const RenderStyle& s, const std::vector<std::uint8_t>& mask, int w, int h, Rng& rng,
                std::vector<float>& dark) {
  for (int b = 0; b < s.bubbles; ++b) {
    const double cx = rng.uniform(0, w), cy = rng.uniform(0, h);
    const double r = rng.uniform(1.0, s.bubbleSize);
    const int ix = static_cast<int>(cx), iy = static_cast<int>(cy);
    // The position and radius are drawn before this test, so a bubble that misses the contact uses
    // up as many draws as one that lands. The comparison with w and h covers a draw that comes out
    // at the upper limit.
    if (ix >= w || iy >= h || !mask[static_cast<std::size_t>(iy) * w + ix]) continue;
    const int reach = static_cast<int>(r + 2);
    for (int y = std::max(0, iy - reach); y <= std::min(h - 1, iy + reach); ++y)
      for (int x = std::max(0, ix - reach); x <= std::min(w - 1, ix + reach); ++x) {
        const double d = std::hypot(x - cx, y - cy);
        float& v = dark[static_cast<std::size_t>(y) * w + x];
        if (d < r)
          v *= 0.1f;  // void
        else if (d < r + 1.2)
          v = std::max(v, 0.55f);  // rim
      }
  }
}

void AddSeams(const RenderStyle& s, const std::vector<std::uint8_t>& mask, int w, int h, Rng& rng,
              std::vector<float>& dark) {
  for (int k = 0; k < s.seams; ++k) {
    const double angle = rng.uniform(0, kPi);
    // (nx, ny) is the unit normal of the seam line, so d below is the signed distance from that
    // line in pixels.
    const double nx = -std::sin(angle), ny = std::cos(angle);
    const double cx = rng.uniform(0.3, 0.7) * w, cy = rng.uniform(0.3, 0.7) * h;
    const double offset = rng.uniform(1.5, 3.0);  // the ridges on both sides do not quite meet
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const double d = (x - cx) * nx + (y - cy) * ny;
        if (!mask[static_cast<std::size_t>(y) * w + x]) continue;
        float& v = dark[static_cast<std::size_t>(y) * w + x];
        if (std::abs(d) < 1.0)
          v = 0.15f + 0.3f * v;
        else if (std::abs(d) < offset)
          v *= 0.5f;
      }
  }
}

// Works from the image back to the master: each pixel is mapped into master coordinates, tested
// for contact and shaded from the ridge map. The artefacts, blur and sensor stage then work on
// that darkness map, while the ground truth is mapped through the same touch and so stays aligned
// with the picture.
Impression Render(const MasterFinger& m, int number, const ImpressionOptions& o, bool fake, SpoofMaterial material,
                  SkinCondition skin, std::uint64_t stream) {
  // The touch depends only on the impression number, so a cast pressed as impression n
  // lies exactly where the live finger's impression n lies; the rest varies with the stream.
  const auto fingerKey = static_cast<std::uint64_t>(static_cast<std::int64_t>(m.finger));
  const auto numberKey = static_cast<std::uint64_t>(static_cast<std::int64_t>(number));
  // touchRng serves ChooseTouch alone. A draw taken from it for anything that depends on skin or
  // material would separate a cast from its live counterpart.
  Rng touchRng(MixSeed(m.seed, fingerKey, numberKey, kImpressionStream));
  Rng rng(MixSeed(m.seed, fingerKey, numberKey, stream));
  Impression imp;
  const int w = std::max(16, o.width), h = std::max(16, o.height);
  imp.image.width = w;
  imp.image.height = h;
  imp.finger = m.finger;
  imp.impression = number;
  imp.pattern = m.pattern;
  imp.fake = fake;
  imp.material = material;

  // The copy carries the enlarged size, so that ChooseTouch centres the touch on the image
  // actually produced and not on a requested size below 16.
  ImpressionOptions opts = o;
  opts.width = w;
  opts.height = h;
  const Touch touch = ChooseTouch(m, opts, touchRng);
  imp.rotation = touch.rotationDegrees;
  imp.dx = touch.dx;
  imp.dy = touch.dy;

  if (!fake) {
    // With noise on, this gives 20% dry, 20% wet and 60% normal. Naming a skin explicitly skips
    // the draw, so everything taken from rng afterwards differs from a Random impression that
    // happened to pick the same skin.
    if (skin == SkinCondition::Random) {
      const double r = o.noise ? rng.uniform() : 0.0;
      skin = r < 0.2 ? SkinCondition::Dry : r < 0.4 ? SkinCondition::Wet : SkinCondition::Normal;
    }
    imp.skin = skin;
  }
  RenderStyle style = fake ? SpoofStyle(material) : LiveStyle(skin);
  // The option can only switch pores off; a style without pores stays without them.
  if (!o.pores) style.pores = false;

  // The fields take rng one after another, so reordering them or adding one changes the look of
  // existing seeds.
  const ValueNoise edgeNoise(rng, w, h, 24);
  const ValueNoise pressureNoise(rng, w, h, 60);
  const ValueNoise fineNoise(rng, w, h, 5);
  const ValueNoise blotchNoise(rng, w, h, 10);
  const ValueNoise widthNoise(rng, w, h, 40);
  const ValueNoise edgeGrain(rng, w, h, 2.5);

  const std::size_t n = static_cast<std::size_t>(w) * h;
  std::vector<float> dark(n, 0.0f);
  imp.mask.assign(n, 0);
  // Pixels that are never touched keep -1, which fails the depth test for ground truth further
  // down.
  std::vector<float> contact(n, -1.0f);
  const double soft = style.edgeSoftness;
  const double breakLevel = 0.2 + 0.3 * style.breaks;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      // Mapping backwards from image to master gives every pixel a value; mapping master pixels
      // forwards would leave gaps where the skin is stretched.
      const Point p = touch.warp.toMaster({double(x), double(y)});
      double depth = ContactDepth(m, touch, p);
      if (depth == kOff) continue;
      // The wobble makes the rim of a partial contact irregular. It has to follow the kOff test,
      // because the added noise would spoil the exact comparison.
      if (touch.partial) depth += 14 * (edgeNoise.at(x, y) - 0.5);
      if (depth <= 0) continue;
      contact[i] = static_cast<float>(depth);
      if (depth >= kMaskDepth) imp.mask[i] = 1;
      // Ridges vary in width over the finger and their edges are not perfectly smooth.
      double v = Bilinear(m.ridges, m.width, m.height, p.x, p.y);
      // The ridge value has to exceed bias to be drawn dark, so raising it thins the ridges and
      // lowering it widens them.
      double bias = style.ridgeBias;
      if (o.noise) {
        v += 0.25 * (edgeGrain.at(x, y) - 0.5);
        bias += 0.35 * (widthNoise.at(x, y) - 0.5);
      }
      // Only noise above 0.45 counts: at 0.85 with blotches of 0.2 the bias drops by 0.2 * 0.4 *
      // 2.5 = 0.2, and neighbouring ridges start to merge.
      if (style.blotches > 0) bias -= style.blotches * std::max(0.0, blotchNoise.at(x, y) - 0.45) * 2.5;
      double d = SmoothStep(bias - soft, bias + soft, v);
      // With breaks of 0.5 the level is 0.35, so ridges vanish where the noise is below 0.29 and
      // stay whole above 0.41.
      if (style.breaks > 0) d *= SmoothStep(breakLevel - 0.06, breakLevel + 0.06, fineNoise.at(x, y));
      double c = style.contrast;
      if (o.noise) c *= 0.7 + 0.3 * pressureNoise.at(x, y);
      dark[i] = static_cast<float>(d * c * SmoothStep(0, kFadeWidth, depth));
    }
  }
  // Artefacts go in before the blur so that their edges are softened along with the ridges.
  if (style.pores) AddPores(m, touch, w, h, dark);
  AddBubbles(style, imp.mask, w, h, rng, dark);
  AddSeams(style, imp.mask, w, h, rng, dark);
  Blur(dark, w, h, style.blurPasses);

  // Sensor: background level with a gentle gradient, ridge amplitude, grain.
  double background = 238, amplitude = 200, grain = 0, gx = 0, gy = 0;
  if (o.noise) {
    background = rng.uniform(222, 246);
    amplitude = rng.uniform(165, 215);
    grain = rng.uniform(3, 8);
    gx = rng.uniform(-12, 12) / w;
    gy = rng.uniform(-12, 12) / h;
  }
  // Independent noise adds in variance, so a grain of 6 and a texture of 8 act as a single grain
  // of 10.
  grain = std::hypot(grain, style.texture);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      double g = background + gx * (x - w / 2.0) + gy * (y - h / 2.0) - amplitude * dark[i];
      if (grain > 0) g += rng.normal(0, grain);
      // Clamping before the cast stops values outside 0 to 255 from wrapping round. Pixels are
      // appended row by row, so the loop order must match the row-major layout.
      imp.image.pixels.push_back(static_cast<std::uint8_t>(std::clamp(std::lround(g), 0l, 255l)));
    }
  }

  // Ground-truth orientation on a coarse grid.
  const int step = Impression::kOrientationStep;
  // The extra column and row put a node beyond the last pixel. With a step of 8 and w = 17 the
  // nodes lie at 0, 8, 16 and 24, so interpolation at x = 16 still has a right-hand neighbour.
  imp.orientationColumns = (w - 1) / step + 2;
  imp.orientationRows = (h - 1) / step + 2;
  imp.orientation.assign(static_cast<std::size_t>(imp.orientationColumns) * imp.orientationRows * 2,
                         std::numeric_limits<float>::quiet_NaN());
  for (int r = 0; r < imp.orientationRows; ++r) {
    for (int c = 0; c < imp.orientationColumns; ++c) {
      const Point p = touch.warp.toMaster({double(c * step), double(r * step)});
      // Nodes slightly outside the contact are kept so that pixels near its edge can interpolate.
      // Points off the canvas are far below this limit, which also protects the rounded index on
      // the next line.
      if (ContactDepth(m, touch, p) <= -kFadeWidth) continue;
      const double t = m.orientation[static_cast<std::size_t>(std::lround(p.y)) * m.width + std::lround(p.x)];
      const Point d = touch.warp.directionToImage(p, {std::cos(t), std::sin(t)});
      // Ridge directions t and t + pi are the same, and doubling the angle gives them the same
      // vector. Averaging 1 and 179 degrees then yields 0, where plain averaging would give 90.
      const double a = 2 * std::atan2(d.y, d.x);
      const std::size_t k = (static_cast<std::size_t>(r) * imp.orientationColumns + c) * 2;
      imp.orientation[k] = static_cast<float>(std::cos(a));
      imp.orientation[k + 1] = static_cast<float>(std::sin(a));
    }
  }

  // Ground truth carried into the image and clipped to where its ridges are clearly drawn.
  auto inContact = [&](const Point& q) {
    const int x = static_cast<int>(std::lround(q.x)), y = static_cast<int>(std::lround(q.y));
    return x >= 0 && y >= 0 && x < w && y < h && contact[static_cast<std::size_t>(y) * w + x] >= kTruthDepth;
  };
  for (const Minutia& mm : m.minutiae) {
    const Point q = touch.warp.toImage({mm.x, mm.y});
    if (!inContact(q)) continue;
    const double a = mm.angle * kPi / 180;
    // The sine is negated because the minutia angle is measured with y up while the image has y
    // down.
    const Point d = touch.warp.directionToImage({mm.x, mm.y}, {std::cos(a), -std::sin(a)});
    // The id is the one assigned in the master, so the same minutia can be paired across
    // impressions of one finger.
    imp.truth.push_back({q.x, q.y, DirectionDegrees(d.x, d.y), mm.kind, mm.id});
  }
  for (const Point& c : m.cores) {
    const Point q = touch.warp.toImage(c);
    if (inContact(q)) imp.cores.push_back(q);
  }
  for (const Point& c : m.deltas) {
    const Point q = touch.warp.toImage(c);
    if (inContact(q)) imp.deltas.push_back(q);
  }
  return imp;
}
}  // namespace

// The material passed here does not affect the drawing of a live finger; it is only stored in the
// result.
Impression MakeImpression(const MasterFinger& master, int impression, const ImpressionOptions& options) {
  return Render(master, impression, options, false, SpoofMaterial::Gelatine, options.skin, kImpressionStream + 1);
}

// The touch uses the base stream, live fingers the next one and each material its own after that,
// so casts of different materials share their placement but not their noise.
Impression MakeFake(const MasterFinger& master, int impression, SpoofMaterial material,
                    const ImpressionOptions& options) {
  return Render(master, impression, options, true, material, SkinCondition::Normal,
                kImpressionStream + 2 + static_cast<std::uint64_t>(material));
}

// Returns radians in [0, pi), or NaN outside the image, outside the contact mask, or where the
// surrounding nodes give no direction.
double TrueOrientation(const Impression& imp, double x, double y) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const int w = imp.image.width, h = imp.image.height;
  const long ix = std::lround(x), iy = std::lround(y);
  if (!(ix >= 0 && iy >= 0 && ix < w && iy < h)) return nan;
  if (!imp.mask[static_cast<std::size_t>(iy) * w + ix]) return nan;
  const double gx = x / Impression::kOrientationStep, gy = y / Impression::kOrientationStep;
  const int c0 = std::clamp(static_cast<int>(gx), 0, imp.orientationColumns - 2);
  const int r0 = std::clamp(static_cast<int>(gy), 0, imp.orientationRows - 2);
  const double fx = std::clamp(gx - c0, 0.0, 1.0), fy = std::clamp(gy - r0, 0.0, 1.0);
  double sc = 0, ss = 0;
  for (int k = 0; k < 4; ++k) {
    const int c = c0 + (k & 1), r = r0 + (k >> 1);
    const double wgt = ((k & 1) ? fx : 1 - fx) * ((k >> 1) ? fy : 1 - fy);
    const std::size_t i = (static_cast<std::size_t>(r) * imp.orientationColumns + c) * 2;
    // The remaining weights need no rescaling, because atan2 depends only on the ratio of the two
    // sums.
    if (std::isnan(imp.orientation[i])) continue;
    sc += wgt * imp.orientation[i];
    ss += wgt * imp.orientation[i + 1];
  }
  if (sc == 0 && ss == 0) return nan;
  double t = 0.5 * std::atan2(ss, sc);
  // Half of atan2 lies between -pi/2 and pi/2, so -0.2 becomes about 2.94. The next line catches a
  // tiny negative that rounds up to pi.
  if (t < 0) t += kPi;
  if (t >= kPi) t -= kPi;
  return t;
}

}  // namespace sim

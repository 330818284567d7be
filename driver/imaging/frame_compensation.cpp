#include "driver/imaging/frame_compensation.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace driver {

namespace {

constexpr int kBox = 9;        // box and extreme window
constexpr int kRim = 4;        // pixels of the frame that box9 leaves to border()
constexpr int kWeightRim = 8;  // the weight map's own rim

inline std::uint8_t Clamp255(int v) {
  return static_cast<std::uint8_t>(std::clamp(v, 0, 255));
}

inline std::size_t At(int y, int x, int w) {
  return static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
}

// Integral image with one extra zero row and column: I[y][x] = sum of src over
// rows < y and columns < x.
template <class T>
void BuildIntegral(const T* src, int w, int h, std::vector<std::int32_t>& integral) {
  const int iw = w + 1;
  integral.assign(static_cast<std::size_t>(iw) * static_cast<std::size_t>(h + 1), 0);
  for (int y = 0; y < h; ++y) {
    std::int32_t rowSum = 0;
    const T* s = src + At(y, 0, w);
    std::int32_t* above = integral.data() + At(y, 0, iw);
    std::int32_t* out = integral.data() + At(y + 1, 0, iw);
    for (int x = 0; x < w; ++x) {
      rowSum += s[x];
      out[x + 1] = above[x + 1] + rowSum;
    }
  }
}

// Sum of the 9 x 9 box centred on (y, x).
inline std::int32_t BoxSum(const std::vector<std::int32_t>& integral, int w, int y, int x) {
  const int iw = w + 1;
  const std::int32_t* top = integral.data() + At(y - kRim, 0, iw);
  const std::int32_t* bottom = integral.data() + At(y + kRim + 1, 0, iw);
  return bottom[x + kRim + 1] - bottom[x - kRim] - top[x + kRim + 1] + top[x - kRim];
}

// Fills the 4-pixel frame by copying: the side columns of the inner rows from
// the nearest inner column, then whole rows above and below from the nearest
// inner row.
void Border(std::uint8_t* img, int w, int h) {
  for (int y = kRim; y <= h - kRim - 1; ++y) {
    std::uint8_t* row = img + At(y, 0, w);
    for (int x = 0; x < kRim; ++x) row[x] = row[kRim];
    for (int x = w - kRim; x < w; ++x) row[x] = row[w - kRim - 1];
  }
  for (int y = 0; y < kRim; ++y) std::copy_n(img + At(kRim, 0, w), w, img + At(y, 0, w));
  for (int y = h - kRim; y < h; ++y) std::copy_n(img + At(h - kRim - 1, 0, w), w, img + At(y, 0, w));
}

// dst = border(box9(src)): 9 x 9 means (truncated) inside, the frame copied.
void BoxMean(const std::uint8_t* src, std::uint8_t* dst, int w, int h, std::vector<std::int32_t>& integral) {
  BuildIntegral(src, w, h, integral);
  for (int y = kRim; y <= h - kRim - 1; ++y) {
    std::uint8_t* out = dst + At(y, 0, w);
    for (int x = kRim; x <= w - kRim - 1; ++x) out[x] = static_cast<std::uint8_t>(BoxSum(integral, w, y, x) / 81);
  }
  Border(dst, w, h);
}

void Subsample(const GrayImage& src, int w, int h, std::vector<std::uint8_t>& dst) {
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* s = src.row(2 * y);
    std::uint8_t* d = dst.data() + At(y, 0, w);
    for (int x = 0; x < w; ++x) d[x] = s[2 * x];
  }
}

void SubsampleBlock(const std::vector<std::uint8_t>& src, int w, int h, std::vector<std::uint8_t>& dst) {
  const int fw = 2 * w;
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* s = src.data() + At(2 * y, 0, fw);
    std::uint8_t* d = dst.data() + At(y, 0, w);
    for (int x = 0; x < w; ++x) d[x] = s[2 * x];
  }
}

inline int Sign(int v) {
  return (v > 0) - (v < 0);
}

// The 3 % percentile levels of the inner pixels (lo one below, hi one above).
void Percentiles(const std::uint8_t* img, int w, int h, int& lo, int& hi) {
  std::array<int, 256> hist{};
  int n = 0;
  for (int y = kRim; y <= h - kRim - 1; ++y) {
    const std::uint8_t* row = img + At(y, 0, w);
    for (int x = kRim; x <= w - kRim - 1; ++x) ++hist[row[x]];
    n += w - 2 * kRim;
  }
  const int q = (3 * n + 50) / 100;
  int level = 0, count = 0;
  for (level = 0; level < 256; ++level) {
    count += hist[static_cast<std::size_t>(level)];
    if (count > q) break;
  }
  lo = std::max(level - 1, 0);
  count = 0;
  for (level = 255; level >= 0; --level) {
    count += hist[static_cast<std::size_t>(level)];
    if (count > q) break;
  }
  hi = std::min(level + 1, 255);
}

// 9 x 9 minimum and maximum for the inner pixels: nine-row column extremes,
// then a nine-column window over them.
void SlidingExtremes(const std::uint8_t* src, std::uint8_t* mins, std::uint8_t* maxs, int w, int h,
                     std::vector<std::uint8_t>& colMin, std::vector<std::uint8_t>& colMax) {
  colMin.resize(static_cast<std::size_t>(w));
  colMax.resize(static_cast<std::size_t>(w));
  for (int y = kRim; y <= h - kRim - 1; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t lo = 255, hi = 0;
      for (int r = y - kRim; r <= y + kRim; ++r) {
        const std::uint8_t v = src[At(r, x, w)];
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
      colMin[static_cast<std::size_t>(x)] = lo;
      colMax[static_cast<std::size_t>(x)] = hi;
    }
    for (int x = kRim; x <= w - kRim - 1; ++x) {
      const auto first = colMin.begin() + (x - kRim), last = first + kBox;
      mins[At(y, x, w)] = *std::min_element(first, last);
      maxs[At(y, x, w)] = *std::max_element(colMax.begin() + (x - kRim), colMax.begin() + (x - kRim) + kBox);
    }
  }
  Border(mins, w, h);
  Border(maxs, w, h);
}

}  // namespace

void FrameCompensator::Resize(int w, int h) {
  const auto half = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  if (w == w_ && h == h_) return;
  for (Half* img : {&bgH_, &f1H_, &f2H_, &bgM_, &f1M_, &f2M_, &min_, &max_, &minM_, &maxM_, &w1_, &tmp_})
    img->assign(half, 0);
  corr_.assign(half, 0);
  fc1_.assign(half * 4, 0);
  fc2_.assign(half * 4, 0);
  w_ = w;
  h_ = h;
}

void FrameCompensator::CompensateFrame(const GrayImage& background, const GrayImage& first, const GrayImage& final,
                                       GrayImage& output, int height, int width, const CompensationParams& params) {
  // Never read or write outside any of the four images.
  for (const GrayImage* img : {&background, &first, &final}) {
    height = std::min(height, img->height());
    width = std::min(width, img->width());
  }
  if (output.empty()) output.Create(width, height);
  height = std::min(height, output.height());
  width = std::min(width, output.width());
  const int w = width / 2, h = height / 2, fw = 2 * w;
  if (w < 2 * kWeightRim + 2 || h < 2 * kWeightRim + 2) {
    for (int y = 0; y < height; ++y) std::copy_n(final.row(y), width, output.row(y));
    return;
  }
  Resize(w, h);

  // 1-2. Local means of the background and of the first frame.
  Subsample(background, w, h, bgH_);
  Subsample(first, w, h, f1H_);
  BoxMean(bgH_.data(), bgM_.data(), w, h, integral_);
  BoxMean(f1H_.data(), f1M_.data(), w, h, integral_);

  // 3. Where the first frame's texture follows the background's (residue on
  // the prism), the correlation weight marks it.
  for (std::size_t i = 0; i < bgH_.size(); ++i) {
    const int bgm = bgM_[i], f1m = f1M_[i];
    const int s = Sign(bgH_[i] - bgm) * Sign(f1H_[i] - f1m);
    const double a = bgm - f1m > 47 ? std::max((f1m - bgm + 80) * 0.0625, 0.0) : 2.0;
    const int n = std::abs(bgm - bgH_[i]);
    const double b = n <= 7 ? 0.0 : std::min((n - 8) * 0.0625, 2.0);
    corr_[i] = static_cast<std::int8_t>(static_cast<int>(s * a * b));
  }

  // 4. Weight map: four times the boxed correlation, then smoothed twice.
  BuildIntegral(corr_.data(), w, h, integral_);
  std::fill(w1_.begin(), w1_.end(), 0);
  for (int y = kWeightRim; y <= h - kWeightRim - 1; ++y)
    for (int x = kWeightRim; x <= w - kWeightRim - 1; ++x) w1_[At(y, x, w)] = Clamp255(4 * BoxSum(integral_, w, y, x));
  Border(w1_.data(), w, h);
  for (int pass = 0; pass < 2; ++pass) {
    BoxMean(w1_.data(), tmp_.data(), w, h, integral_);
    w1_.swap(tmp_);
  }

  // 5. Background removed at full resolution, levelled by the first frame's
  // local mean against the background's.
  for (int y = 0; y < 2 * h; ++y) {
    const std::uint8_t* bg = background.row(y);
    const std::uint8_t* f1 = first.row(y);
    const std::uint8_t* f2 = final.row(y);
    std::uint8_t* c1 = fc1_.data() + At(y, 0, fw);
    std::uint8_t* c2 = fc2_.data() + At(y, 0, fw);
    const std::size_t halfRow = At(y / 2, 0, w);
    for (int x = 0; x < fw; ++x) {
      const std::size_t hx = halfRow + static_cast<std::size_t>(x / 2);
      const int delta = std::clamp(bgM_[hx] - f1M_[hx], -16, 16);
      c1[x] = Clamp255(f1[x] - bg[x] + delta + 255);
      c2[x] = Clamp255(f2[x] - bg[x] + delta + 255);
    }
  }

  // 6-9. Statistics of the corrected frames.
  SubsampleBlock(fc1_, w, h, f1H_);
  SubsampleBlock(fc2_, w, h, f2H_);
  BoxMean(f1H_.data(), f1M_.data(), w, h, integral_);
  BoxMean(f2H_.data(), f2M_.data(), w, h, integral_);
  int lo1 = 0, hi1 = 255, lo2 = 0, hi2 = 255;
  Percentiles(f1M_.data(), w, h, lo1, hi1);
  SlidingExtremes(f2H_.data(), min_.data(), max_.data(), w, h, colMin_, colMax_);
  BoxMean(min_.data(), minM_.data(), w, h, integral_);
  BoxMean(max_.data(), maxM_.data(), w, h, integral_);
  Percentiles(minM_.data(), w, h, lo2, hi2);

  // 10. The first frame's local mean stretched to the full range.
  if (lo1 < hi1) {
    for (auto& v : f1M_) v = Clamp255((v - lo1) * 255 / (hi1 - lo1));
  }

  // 11. Residue marked by the weight map is whitened in the first frame.
  for (int y = 0; y < 2 * h; ++y) {
    std::uint8_t* c1 = fc1_.data() + At(y, 0, fw);
    const std::uint8_t* weight = w1_.data() + At(y / 2, 0, w);
    for (int x = 0; x < fw; ++x) {
      const int r = std::min(weight[x / 2] * 5 / 2, 255);  // trunc(2.5 W1), clamped
      c1[x] = static_cast<std::uint8_t>((255 * r + c1[x] * (255 - r)) >> 8);
    }
  }

  // 12. Bright level: the final frame's mean where the first frame is white.
  // Without such pixels the local maxima are used unchanged.
  double brightSum = 0.0;
  std::size_t brightCount = 0;
  // 13. Ridge brightness: the first frame's mean where the finger is dark.
  std::int64_t ridgeSum = 0;
  std::int64_t ridgeCount = 0;
  for (std::size_t i = 0; i < f1M_.size(); ++i) {
    if (f1M_[i] > 230) {
      brightSum += f2M_[i];
      ++brightCount;
    }
    if (std::max(255 - (255 - f1M_[i]) * 6, 2 * w1_[i]) < 64) {
      ridgeSum += f1M_[i];
      ++ridgeCount;
    }
  }
  const double bright = brightCount > 0 ? brightSum / static_cast<double>(brightCount) : 255.0;
  const int ridge = ridgeCount > 0 ? static_cast<int>(ridgeSum / ridgeCount) : 255;
  const int o = Clamp255(4 * ridge - 360);
  // A constant contrast gain, faded by the ridge brightness.
  const double gain = params.contrastGain * (255 - o) / 256.0;
  const int rampStart = params.rampCentre / 2;
  const int rampSpan = w - rampStart;

  // 14. Synthesis. Per-frame tables: the first frame's brightness change
  // (step 14.4) by grey level, the ramp of the contrast term by column and
  // term, and the stretched detail by grey level.
  std::array<int, 256> firstLevel{};
  for (int p = 0; p < 256; ++p) firstLevel[static_cast<std::size_t>(p)] = (o * (p - 255) + 65025) / 255;
  std::array<int, 256> detail{};
  if (lo2 < hi2 && params.detailGain != 0.0f) {
    for (int f = 0; f < 256; ++f)
      detail[static_cast<std::size_t>(f)] = std::clamp(Clamp255((f - lo2) * 255 / (hi2 - lo2)) - f, -128, 128);
  }
  constexpr int kTerm = 32;  // the contrast term lies in -32..32
  ramp_.assign(static_cast<std::size_t>(w) * (2 * kTerm + 1), 0);
  for (int x = 0; x < w; ++x) {
    for (int c = -kTerm; c <= kTerm; ++c) {
      int r = c;
      if (rampSpan > 0) r += ((c * std::max(x - rampStart, 0) * params.rampStrength) / 256) / rampSpan;
      ramp_[static_cast<std::size_t>(x) * (2 * kTerm + 1) + static_cast<std::size_t>(c + kTerm)] = r;
    }
  }
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::size_t i = At(y, x, w);
      const int minM = minM_[i], f2m = f2M_[i], f1m = f1M_[i];
      const int u = static_cast<int>(std::max(std::min(static_cast<double>(maxM_[i]), bright) - minM, 1.0));
      const int b = std::min(std::max(static_cast<int>(std::clamp(f2m / 24.0, 2.0, 8.0) * u), f2m), 255);
      const int xw = Clamp255(std::max(255 - (255 - f1m) * 6, 2 * w1_[i]));
      const int a = std::min(std::min(xw, 255 - o) * (std::max(64 - x, 0) + 50) / 50, 255);
      const double cLo = std::max(-u, -kTerm), cHi = std::min(u, kTerm);
      const double slope = static_cast<double>(b) / u;
      const int* ramp = ramp_.data() + static_cast<std::size_t>(x) * (2 * kTerm + 1) + kTerm;
      const double keep = (255 - a) / 256.0, blend = a / 256.0;
      for (int dy = 0; dy < 2; ++dy) {
        const std::size_t base = At(2 * y + dy, 2 * x, fw);
        std::uint8_t* out = output.row(2 * y + dy) + 2 * x;
        for (int dx = 0; dx < 2; ++dx) {
          const int p = firstLevel[fc1_[base + static_cast<std::size_t>(dx)]];
          const int f = fc2_[base + static_cast<std::size_t>(dx)];
          const int c = ramp[static_cast<int>(std::clamp((f - minM) * slope - f, cLo, cHi))];
          const double value = (c * gain + f + detail[static_cast<std::size_t>(f)] * params.detailGain) * keep +
                               blend * p + params.outputOffset;
          out[dx] = static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
        }
      }
    }
  }

  // An odd last column or row repeats its neighbour.
  for (int y = 0; y < 2 * h; ++y)
    for (int x = fw; x < width; ++x) output.row(y)[x] = output.row(y)[fw - 1];
  for (int y = 2 * h; y < height; ++y) std::copy_n(output.row(2 * h - 1), width, output.row(y));
}

}  // namespace driver

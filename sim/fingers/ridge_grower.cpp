#include "sim/fingers/ridge_grower.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {
constexpr double kPi = 3.14159265358979323846;
constexpr int kRadius = 7;
constexpr int kSide = 2 * kRadius + 1;
// Kernel rows are stored 16 wide (the last tap zero) so each row is two runs of eight
// that the compiler turns into vector multiply-adds with a fixed summation order.
constexpr int kStride = 16;
constexpr int kTaps = kSide * kStride;
constexpr int kAngleBins = 36;
constexpr double kMinPeriod = 7.0;
constexpr double kPeriodStep = 0.5;
constexpr int kPeriodBins = 9;  // 7.0 .. 11.0

// Oriented Gabor kernels, one per (period bin, angle bin), zero mean and scaled so that
// a ridge wave of the kernel's own period and direction comes back with amplitude 1.
class GaborBank {
 public:
  GaborBank() : taps_(static_cast<std::size_t>(kAngleBins) * kPeriodBins * kTaps) {
    for (int p = 0; p < kPeriodBins; ++p) {
      const double period = kMinPeriod + p * kPeriodStep;
      for (int a = 0; a < kAngleBins; ++a) build(period, a * kPi / kAngleBins, kernel(p, a));
    }
  }
  float* kernel(int periodBin, int angleBin) {
    return &taps_[(static_cast<std::size_t>(periodBin) * kAngleBins + angleBin) * kTaps];
  }
  const float* kernel(int periodBin, int angleBin) const {
    return &taps_[(static_cast<std::size_t>(periodBin) * kAngleBins + angleBin) * kTaps];
  }

 private:
  static void build(double period, double angle, float* out) {
    const double c = std::cos(angle), s = std::sin(angle);
    const double sigmaAlong = 4.0, sigmaAcross = 0.48 * period;
    double w[kTaps] = {};
    double sum = 0, weight = 0;
    for (int y = -kRadius; y <= kRadius; ++y) {
      for (int x = -kRadius; x <= kRadius; ++x) {
        const double along = x * c + y * s;
        const double across = -x * s + y * c;
        const double env = std::exp(
            -0.5 * (along * along / (sigmaAlong * sigmaAlong) + across * across / (sigmaAcross * sigmaAcross)));
        const int i = (y + kRadius) * kStride + (x + kRadius);
        w[i] = env * std::cos(2 * kPi * across / period);
        sum += w[i];
        weight += env;
      }
    }
    // Remove the mean so flat areas stay flat.
    double response = 0;
    for (int y = -kRadius; y <= kRadius; ++y) {
      for (int x = -kRadius; x <= kRadius; ++x) {
        const int i = (y + kRadius) * kStride + (x + kRadius);
        const double along = x * c + y * s;
        const double across = -x * s + y * c;
        const double env = std::exp(
            -0.5 * (along * along / (sigmaAlong * sigmaAlong) + across * across / (sigmaAcross * sigmaAcross)));
        w[i] -= sum * env / weight;
        response += w[i] * std::cos(2 * kPi * across / period);
      }
    }
    for (int i = 0; i < kTaps; ++i) out[i] = static_cast<float>(w[i] / response);
  }
  std::vector<float> taps_;
};

const GaborBank& Bank() {
  static const GaborBank bank;
  return bank;
}

int AngleBin(float angle) {
  int b = static_cast<int>(std::lround(angle / kPi * kAngleBins));
  return ((b % kAngleBins) + kAngleBins) % kAngleBins;
}

int PeriodBin(float period) {
  const int b = static_cast<int>(std::lround((period - kMinPeriod) / kPeriodStep));
  return std::clamp(b, 0, kPeriodBins - 1);
}
}  // namespace

std::vector<float> GrowRidges(const RidgeField& field, Rng& rng) {
  const int w = field.width, h = field.height;
  const int pw = w + 2 * kRadius + 1;  // + 1: the zero sixteenth tap reads one pixel on
  const int ph = h + 2 * kRadius;
  const GaborBank& bank = Bank();

  // Pixels to filter and their kernels.
  std::vector<int> active;
  std::vector<const float*> kernels;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      if (!field.region[i]) continue;
      active.push_back((y + kRadius) * pw + (x + kRadius));
      kernels.push_back(bank.kernel(PeriodBin(field.period[i]), AngleBin(field.orientation[i])));
    }
  }

  std::vector<float> a(static_cast<std::size_t>(pw) * ph, 0.0f), b(a.size(), 0.0f);
  // Seeds: short dark strokes scattered over the region.
  const int seeds = std::max<int>(4, static_cast<int>(active.size() / 2600));
  for (int s = 0; s < seeds && !active.empty(); ++s) {
    const int at = active[static_cast<std::size_t>(rng.integer(0, static_cast<int>(active.size()) - 1))];
    a[at] = 1.0f;
    a[at + 1] = 1.0f;
    a[at + pw] = 1.0f;
  }

  // Early passes touch only the neighbourhood of ridges grown so far: a pixel whose
  // block and neighbouring blocks are still blank would stay blank.
  constexpr int kBlock = 8;  // > kRadius, so neighbouring blocks cover the kernel
  const int bw = (pw + kBlock - 1) / kBlock, bh = (ph + kBlock - 1) / kBlock;
  std::vector<std::uint8_t> inked(static_cast<std::size_t>(bw) * bh), near(inked.size());
  std::vector<int> blockOf(active.size());
  for (std::size_t k = 0; k < active.size(); ++k)
    blockOf[k] = (active[k] / pw / kBlock) * bw + (active[k] % pw) / kBlock;

  const int iterations = 24;
  const float gain = 2.2f;
  bool everywhere = false;
  for (int it = 0; it < iterations; ++it) {
    const float g = it + 1 == iterations ? 1.0f : gain;
    if (!everywhere) {
      std::fill(inked.begin(), inked.end(), 0);
      for (std::size_t k = 0; k < active.size(); ++k)
        if (a[active[k]] != 0.0f) inked[blockOf[k]] = 1;
      everywhere = true;
      for (int by = 0; by < bh; ++by)
        for (int bx = 0; bx < bw; ++bx) {
          std::uint8_t any = 0;
          for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
              const int nx = bx + dx, ny = by + dy;
              if (nx >= 0 && ny >= 0 && nx < bw && ny < bh) any |= inked[static_cast<std::size_t>(ny) * bw + nx];
            }
          near[static_cast<std::size_t>(by) * bw + bx] = any;
        }
      for (std::size_t k = 0; k < active.size() && everywhere; ++k) everywhere = near[blockOf[k]] != 0;
    }
    for (std::size_t k = 0; k < active.size(); ++k) {
      if (!everywhere && !near[blockOf[k]]) continue;
      const float* kern = kernels[k];
      const float* src = &a[active[k] - kRadius * pw - kRadius];
      float lane[8] = {};
      for (int row = 0; row < kSide; ++row) {
        const float* s = src + row * pw;
        const float* kr = kern + row * kStride;
        for (int j = 0; j < 8; ++j) lane[j] += s[j] * kr[j];
        for (int j = 0; j < 8; ++j) lane[j] += s[8 + j] * kr[8 + j];
      }
      const float acc = ((lane[0] + lane[4]) + (lane[1] + lane[5])) + ((lane[2] + lane[6]) + (lane[3] + lane[7]));
      b[active[k]] = std::clamp(g * acc, -1.0f, 1.0f);
    }
    a.swap(b);
  }

  std::vector<float> out(static_cast<std::size_t>(w) * h, 0.0f);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) out[static_cast<std::size_t>(y) * w + x] = a[(y + kRadius) * pw + x + kRadius];
  return out;
}

}  // namespace sim

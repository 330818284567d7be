/*
 * Derives match and non-match error rates from raw score lists. BuildErrorCurve counts scores into
 * one bin per value and sweeps the threshold once; ComputeErrorRates reads the equal error rate
 * and the limits off that curve, but counts the rates at the caller's threshold directly.
 */
#include "tools/evaluation/error_rates.h"

#include <algorithm>

namespace evaluation {

namespace {

double LowestFnmr(const ErrorCurve& c, double fmrLimit) {
  // Stays 1 if no threshold meets the limit, for example when an impostor score reaches
  // kScoreLimit and the limit is 0. The small tolerance absorbs rounding in the division.
  double best = 1;
  for (int t = 0; t <= kScoreLimit; ++t)
    if (c.fmr[t] <= fmrLimit + 1e-12) best = std::min(best, c.fnmr[t]);
  return best;
}

}  // namespace

ErrorCurve BuildErrorCurve(const std::vector<int>& genuine, const std::vector<int>& impostor) {
  std::vector<long> g(kScoreLimit + 1, 0), im(kScoreLimit + 1, 0);
  for (int s : genuine) ++g[std::clamp(s, 0, kScoreLimit)];
  for (int s : impostor) ++im[std::clamp(s, 0, kScoreLimit)];
  ErrorCurve c;
  c.fmr.resize(kScoreLimit + 1);
  c.fnmr.resize(kScoreLimit + 1);
  long below = 0, atOrAbove = static_cast<long>(impostor.size());
  for (int t = 0; t <= kScoreLimit; ++t) {
    // Stored before bin t is moved, so below counts scores < t and atOrAbove scores >= t. Genuine
    // scores {5, 7} give FNMR 0 at t = 5 and 0.5 at t = 6.
    c.fnmr[t] = genuine.empty() ? 0 : static_cast<double>(below) / static_cast<double>(genuine.size());
    c.fmr[t] = impostor.empty() ? 0 : static_cast<double>(atOrAbove) / static_cast<double>(impostor.size());
    below += g[t];
    atOrAbove -= im[t];
  }
  return c;
}

double FalseMatchRate(const std::vector<int>& impostor, int threshold) {
  if (impostor.empty()) return 0;
  return static_cast<double>(std::count_if(impostor.begin(), impostor.end(), [&](int s) { return s >= threshold; })) /
         static_cast<double>(impostor.size());
}

double FalseNonMatchRate(const std::vector<int>& genuine, int threshold) {
  if (genuine.empty()) return 0;
  return static_cast<double>(std::count_if(genuine.begin(), genuine.end(), [&](int s) { return s < threshold; })) /
         static_cast<double>(genuine.size());
}

ErrorRates ComputeErrorRates(const std::vector<int>& genuine, const std::vector<int>& impostor, int threshold) {
  ErrorRates r;
  // The zeros returned here are not measurements; valid stays false to tell them apart.
  if (genuine.empty() || impostor.empty()) return r;
  r.valid = true;
  const ErrorCurve c = BuildErrorCurve(genuine, impostor);
  // The equal error rate between the last threshold where FNMR <= FMR and the first where
  // FNMR >= FMR, taking the closer of the two bracketing points.
  int t1 = 0, t2 = kScoreLimit;
  for (int t = 0; t <= kScoreLimit; ++t)
    if (c.fnmr[t] <= c.fmr[t]) t1 = t;
  for (int t = kScoreLimit; t >= 0; --t)
    if (c.fnmr[t] >= c.fmr[t]) t2 = t;
  double low, high;
  // Genuine {3, 7, 8, 9} and impostor {1, 5} give t1 = 5 with rates 0.25 and 0.5, and t2 = 6 with
  // 0.25 and 0. The smaller sum is at t2, so the result is 0.125.
  if (c.fnmr[t1] + c.fmr[t1] <= c.fmr[t2] + c.fnmr[t2]) {
    low = c.fnmr[t1];
    high = c.fmr[t1];
  } else {
    low = c.fmr[t2];
    high = c.fnmr[t2];
  }
  r.eer = (low + high) / 2;
  r.fmr100 = LowestFnmr(c, 0.01);
  r.fmr1000 = LowestFnmr(c, 0.001);
  r.zeroFmr = LowestFnmr(c, 0);
  r.fmrAtThreshold = FalseMatchRate(impostor, threshold);
  r.fnmrAtThreshold = FalseNonMatchRate(genuine, threshold);
  return r;
}

}  // namespace evaluation

// Error rates of a verification test from its genuine and impostor scores (0..9999, a score
// at or above the threshold is a match): FMR and FNMR at every threshold, the equal error
// rate and the lowest FNMR at fixed FMR limits.
#pragma once

#include <vector>

namespace evaluation {

inline constexpr int kScoreLimit = 10000;  // scores run from 0 to 9999

struct ErrorRates {
  bool valid = false;  // both kinds of comparison present
  double eer = 0;
  double fmr100 = 0;   // lowest FNMR with FMR <= 1 %
  double fmr1000 = 0;  // lowest FNMR with FMR <= 0.1 %
  double zeroFmr = 0;  // lowest FNMR with FMR = 0
  double fmrAtThreshold = 0, fnmrAtThreshold = 0;
};

// FMR and FNMR for every threshold 0..kScoreLimit (index = threshold), from running sums of
// the counts per score; scores outside 0..kScoreLimit count as the nearest end.
struct ErrorCurve {
  std::vector<double> fmr, fnmr;
};
ErrorCurve BuildErrorCurve(const std::vector<int>& genuine, const std::vector<int>& impostor);

double FalseMatchRate(const std::vector<int>& impostor, int threshold);
double FalseNonMatchRate(const std::vector<int>& genuine, int threshold);
ErrorRates ComputeErrorRates(const std::vector<int>& genuine, const std::vector<int>& impostor, int threshold);

}  // namespace evaluation

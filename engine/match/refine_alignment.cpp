// Second pass: re-derives the alignment from every ordered pair of first-pass pairs.
#include <algorithm>

#include "engine/match/alignment_common.h"
#include "engine/match/matcher.h"

namespace engine {

int RefineAlignment(MatchWorkspace& ws, const MatchParameters& params) {
  const MatchSet& p = ws.probe;
  const MatchSet& g = ws.gallery;
  const MatchAlignment& first = ws.first;
  MatchAlignment& best = ws.second;
  MatchAlignment& trial = ws.scratch;
  best.pairCount = 0;
  if (first.pairCount == 0) return 0;

  int paired[kMatchMaxMinutiae];
  int pairedCount = 0;
  for (int k = 0; k < p.n; ++k)
    if (first.pairing[k] >= 0) paired[pairedCount++] = k;

  const int radius = (params.DistanceTolerance + 1) * (params.DistanceTolerance + 1);
  const int tol = params.AngleTolerance;
  std::int64_t B2 = 0;
  for (int a = 0; a < pairedCount; ++a) {
    const int i = paired[a], pi = first.pairing[i];
    for (int b = 0; b < pairedCount; ++b) {
      if (a == b) continue;
      const int w = paired[b], pw = first.pairing[w];
      const int theta = WrapSigned360(g.dir[pi][pw] - p.dir[i][w]);
      const int c = CosTable[theta], s = SinTable[theta];
      int tx, ty;
      match_detail::TranslationFor(c, s, p.x[i], p.y[i], g.x[pi], g.y[pi], tx, ty);
      std::int64_t sum = 0;
      int survivors = 0;
      for (int m = 0; m < pairedCount; ++m) {
        const int k = paired[m];
        trial.pairing[k] = -1;
        if (k == i || k == w) continue;
        const int gk = first.pairing[k];
        int mx, my;
        match_detail::MapForward(c, s, tx, ty, p.x[k], p.y[k], mx, my);
        const std::int64_t dx = mx - g.x[gk], dy = my - g.y[gk];
        if (dx * dx + dy * dy > radius) continue;
        if (!match_detail::Agree(ws.diff[k][gk] - theta, tol)) continue;
        if (!match_detail::Agree(p.rel[i][k] - g.rel[pi][gk], tol)) continue;
        sum += ws.sim[k][gk];
        ++survivors;
        trial.pairing[k] = static_cast<std::int16_t>(gk);
      }
      if (survivors == 0) continue;
      const int f1 = match_detail::KindFactor(g.kind[pi], p.kind[i], params.AnchorKindMismatchWeight);
      const int f2 = match_detail::KindFactor(g.kind[pw], p.kind[w], params.AnchorKindMismatchWeight);
      const std::int64_t n = sum * f1 * f2 / 100;
      if (!match_detail::SquareOverExceeds(n, first.overlap, B2)) continue;
      B2 = match_detail::SquareOver(n, first.overlap);
      best.theta = theta;
      best.tx = tx;
      best.ty = ty;
      best.anchor1 = i;
      best.anchor2 = w;
      best.f1 = f1;
      best.f2 = f2;
      best.overlap = first.overlap;
      best.pairCount = survivors + 2;
      for (int k = 0; k < p.n; ++k) best.pairing[k] = -1;
      for (int m = 0; m < pairedCount; ++m) best.pairing[paired[m]] = trial.pairing[paired[m]];
      best.pairing[i] = static_cast<std::int16_t>(pi);
      best.pairing[w] = static_cast<std::int16_t>(pw);
    }
  }
  if (best.pairCount == 0) return 0;
  match_detail::ComputeSupport(ws, best, false);
  const std::int64_t score = match_detail::WeightedScore(ws, best);
  return static_cast<int>(std::min<std::int64_t>(score / ScoreNormaliser(p.n, g.n) / 100, 1 << 30));
}

}  // namespace engine

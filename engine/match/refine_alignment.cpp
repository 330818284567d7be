// Second pass: re-derives the alignment from every ordered pair of first-pass pairs.
#include <algorithm>
#include <bit>
#include <cstdint>

#include "engine/extract/vector_dispatch.h"
#include "engine/match/alignment_common.h"
#include "engine/match/matcher.h"
#include "engine/match/wide_map.h"

#if defined(FP_EXTRACT_AVX2_KERNELS)
#include <immintrin.h>
#endif

namespace engine {
namespace {

// The first pass's pairs, in probe order: paired[m] is the probe minutia of pair m.
struct FirstPairs {
  int paired[kMatchMaxMinutiae];
  int count = 0;
};

// Which of the first pass's pairs survive the alignment that pairs a and b set: mapped within
// the pairing radius of their partner, turned like the alignment and with relative angles
// from pair a that agree. Pair by pair.
class PlainSurvey {
 public:
  PlainSurvey(MatchWorkspace& ws, const MatchParameters& params, const FirstPairs& pairs)
      : ws_(ws),
        pairs_(pairs),
        radius_((params.DistanceTolerance + 1) * (params.DistanceTolerance + 1)),
        tolerance_(params.AngleTolerance) {}

  void Begin(int) {}

  // The survivors' similarity sum and count under the alignment of pairs a and b.
  void Survey(int a, int b, int theta, int c, int s, int tx, int ty, std::int64_t& sum, int& survivors) {
    const MatchSet& p = ws_.probe;
    const MatchSet& g = ws_.gallery;
    const MatchAlignment& first = ws_.first;
    MatchAlignment& trial = ws_.scratch;
    const int i = pairs_.paired[a], w = pairs_.paired[b], pi = first.pairing[i];
    sum = 0;
    survivors = 0;
    for (int m = 0; m < pairs_.count; ++m) {
      const int k = pairs_.paired[m];
      trial.pairing[k] = -1;
      if (k == i || k == w) continue;
      const int gk = first.pairing[k];
      int mx, my;
      match_detail::MapForward(c, s, tx, ty, p.x[k], p.y[k], mx, my);
      const std::int64_t dx = mx - g.x[gk], dy = my - g.y[gk];
      if (dx * dx + dy * dy > radius_) continue;
      if (!match_detail::Agree(ws_.diff[k][gk] - theta, tolerance_)) continue;
      if (!match_detail::Agree(p.rel[i][k] - g.rel[pi][gk], tolerance_)) continue;
      sum += ws_.sim[k][gk];
      ++survivors;
      trial.pairing[k] = static_cast<std::int16_t>(gk);
    }
  }

  // The last survey's survivors with their partners (the others -1), into pairing.
  void Survivors(std::int16_t* pairing) const {
    for (int m = 0; m < pairs_.count; ++m) pairing[pairs_.paired[m]] = ws_.scratch.pairing[pairs_.paired[m]];
  }

 private:
  MatchWorkspace& ws_;
  const FirstPairs& pairs_;
  int radius_, tolerance_;
};

#if defined(FP_EXTRACT_AVX2_KERNELS)
// PlainSurvey eight pairs at a time with 256-bit vectors, for pairing radii up to 16: each
// pair's figures are laid out once per pass, the relative angle test once per pair a, and the
// rest per alignment in 32-bit lanes. A coordinate difference is clamped to +-32 before it is
// squared: past 16 it fails either way, and the squares stay exact.
class WideSurvey {
 public:
  static constexpr int kLargestReach = 16;

  static bool Serve(const MatchParameters& params) {
    return params.DistanceTolerance >= -kLargestReach - 1 && params.DistanceTolerance <= kLargestReach - 1;
  }

  WideSurvey(const MatchWorkspace& ws, const MatchParameters& params, const FirstPairs& pairs)
      : ws_(ws),
        pairs_(pairs),
        groups_((pairs.count + 7) / 8),
        radius_((params.DistanceTolerance + 1) * (params.DistanceTolerance + 1)),
        tolerance_(std::clamp(params.AngleTolerance, -1, 360)) {
    const MatchSet& p = ws.probe;
    const MatchSet& g = ws.gallery;
    for (int m = 0; m < 8 * groups_; ++m) {
      const bool listed = m < pairs.count;
      const int k = listed ? pairs.paired[m] : 0, gk = listed ? ws.first.pairing[k] : 0;
      position_[m] =
          static_cast<int>((static_cast<unsigned>(p.y[k]) << 16) | (static_cast<unsigned>(p.x[k]) & 0xFFFFu));
      partnerX_[m] = g.x[gk];
      partnerY_[m] = g.y[gk];
      turn_[m] = ws.diff[k][gk];
      sim_[m] = listed ? ws.sim[k][gk] : 0;
    }
  }

  // Marks the pairs whose relative angles from pair a agree (pair a left out).
  void Begin(int a) {
    const MatchSet& p = ws_.probe;
    const MatchSet& g = ws_.gallery;
    const int i = pairs_.paired[a], pi = ws_.first.pairing[i];
    std::fill(related_, related_ + groups_, std::uint8_t{0});
    for (int m = 0; m < pairs_.count; ++m) {
      const int k = pairs_.paired[m];
      if (m != a && match_detail::Agree(p.rel[i][k] - g.rel[pi][ws_.first.pairing[k]], tolerance_))
        related_[m >> 3] = static_cast<std::uint8_t>(related_[m >> 3] | 1u << (m & 7));
    }
  }

  FP_EXTRACT_AVX2 void Survey(int, int b, int theta, int c, int s, int tx, int ty, std::int64_t& sum, int& survivors) {
    const match_detail::WideMap map(c, s, 512 + 1024 * tx, 512 + 1024 * ty);
    const __m256i reach = _mm256_set1_epi32(32), radius = _mm256_set1_epi32(radius_);
    const __m256i turn = _mm256_set1_epi32(theta);
    const __m256i within = _mm256_set1_epi32(tolerance_ + 1), beyond = _mm256_set1_epi32(359 - tolerance_);
    __m256i total = _mm256_setzero_si256();
    survivors = 0;
    for (int group = 0; group < groups_; ++group) {
      const int m = 8 * group;
      const __m256i xy = Load(position_ + m);
      const __m256i mx = map.X(xy), my = map.Y(xy);
      const __m256i dx = Clamp(_mm256_sub_epi32(mx, Load(partnerX_ + m)), reach);
      const __m256i dy = Clamp(_mm256_sub_epi32(my, Load(partnerY_ + m)), reach);
      const __m256i far =
          _mm256_cmpgt_epi32(_mm256_add_epi32(_mm256_mullo_epi32(dx, dx), _mm256_mullo_epi32(dy, dy)), radius);
      const __m256i angle = _mm256_abs_epi32(_mm256_sub_epi32(Load(turn_ + m), turn));
      const __m256i turned = _mm256_or_si256(_mm256_cmpgt_epi32(within, angle), _mm256_cmpgt_epi32(angle, beyond));
      unsigned kept = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_andnot_si256(far, turned))));
      kept &= related_[group];
      if (b >> 3 == group) kept &= ~(1u << (b & 7));
      kept_[group] = static_cast<std::uint8_t>(kept);
      survivors += std::popcount(kept);
      total = _mm256_add_epi32(total, _mm256_and_si256(Load(sim_ + m), LaneMask(kept)));
    }
    const __m128i half = _mm_add_epi32(_mm256_castsi256_si128(total), _mm256_extracti128_si256(total, 1));
    const __m128i quarter = _mm_add_epi32(half, _mm_shuffle_epi32(half, _MM_SHUFFLE(1, 0, 3, 2)));
    sum = _mm_cvtsi128_si32(_mm_add_epi32(quarter, _mm_shuffle_epi32(quarter, _MM_SHUFFLE(2, 3, 0, 1))));
  }

  void Survivors(std::int16_t* pairing) const {
    for (int m = 0; m < pairs_.count; ++m) {
      const int k = pairs_.paired[m];
      pairing[k] = static_cast<std::int16_t>(kept_[m >> 3] >> (m & 7) & 1u ? ws_.first.pairing[k] : -1);
    }
  }

 private:
  FP_EXTRACT_AVX2 static __m256i Load(const std::int32_t* from) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(from));
  }
  FP_EXTRACT_AVX2 static __m256i Clamp(__m256i v, __m256i limit) {
    return _mm256_max_epi32(_mm256_min_epi32(v, limit), _mm256_sub_epi32(_mm256_setzero_si256(), limit));
  }
  // All ones in the lanes set in bits.
  FP_EXTRACT_AVX2 static __m256i LaneMask(unsigned bits) {
    const __m256i lanes = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    return _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(bits)), lanes), lanes);
  }

  const MatchWorkspace& ws_;
  const FirstPairs& pairs_;
  int groups_, radius_, tolerance_;
  alignas(32) std::int32_t position_[kMatchStride], partnerX_[kMatchStride], partnerY_[kMatchStride];
  alignas(32) std::int32_t turn_[kMatchStride], sim_[kMatchStride];
  std::uint8_t related_[kMatchStride / 8], kept_[kMatchStride / 8];
};
#endif

// The second pass over every ordered pair (a, b) of first-pass pairs, their survivors told by
// the survey: the best alignment into ws.second (pairCount 0 when none has survivors).
template <typename Survey>
void BestRealignment(MatchWorkspace& ws, const MatchParameters& params, const FirstPairs& pairs, Survey& survey) {
  const MatchSet& p = ws.probe;
  const MatchSet& g = ws.gallery;
  const MatchAlignment& first = ws.first;
  MatchAlignment& best = ws.second;
  std::int64_t B2 = 0;
  for (int a = 0; a < pairs.count; ++a) {
    const int i = pairs.paired[a], pi = first.pairing[i];
    survey.Begin(a);
    for (int b = 0; b < pairs.count; ++b) {
      if (a == b) continue;
      const int w = pairs.paired[b], pw = first.pairing[w];
      const int theta = WrapSigned360(g.dir[pi][pw] - p.dir[i][w]);
      const int c = CosTable[theta], s = SinTable[theta];
      int tx, ty;
      match_detail::TranslationFor(c, s, p.x[i], p.y[i], g.x[pi], g.y[pi], tx, ty);
      std::int64_t sum = 0;
      int survivors = 0;
      survey.Survey(a, b, theta, c, s, tx, ty, sum, survivors);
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
      survey.Survivors(best.pairing);
      best.pairing[i] = static_cast<std::int16_t>(pi);
      best.pairing[w] = static_cast<std::int16_t>(pw);
    }
  }
}

}  // namespace

int RefineAlignment(MatchWorkspace& ws, const MatchParameters& params) {
  const MatchSet& p = ws.probe;
  const MatchSet& g = ws.gallery;
  const MatchAlignment& first = ws.first;
  MatchAlignment& best = ws.second;
  best.pairCount = 0;
  if (first.pairCount == 0) return 0;

  FirstPairs pairs;
  for (int k = 0; k < p.n; ++k)
    if (first.pairing[k] >= 0) pairs.paired[pairs.count++] = k;

#if defined(FP_EXTRACT_AVX2_KERNELS)
  if (WideVectorsAvailable() && WideSurvey::Serve(params)) {
    WideSurvey survey(ws, params, pairs);
    BestRealignment(ws, params, pairs, survey);
  } else
#endif
  {
    PlainSurvey survey(ws, params, pairs);
    BestRealignment(ws, params, pairs, survey);
  }
  if (best.pairCount == 0) return 0;
  match_detail::ComputeSupport(ws, best, false);
  const std::int64_t score = match_detail::WeightedScore(ws, best);
  return static_cast<int>(std::min<std::int64_t>(score / ScoreNormaliser(p.n, g.n) / 100, 1 << 30));
}

}  // namespace engine

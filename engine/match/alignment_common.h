// Small integer helpers shared by the alignment stages.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "engine/match/match_parameters.h"
#include "engine/match/match_tables.h"
#include "engine/match/match_workspace.h"

namespace engine::match_detail {

// Two angles agree when they differ by at most the tolerance, the short way round.
inline bool Agree(int difference, int tolerance) {
  difference = std::abs(difference);
  return difference <= tolerance || difference >= 360 - tolerance;
}

// Turns a probe point by theta (cos c, sin s scaled by 1024) and moves it by (tx, ty).
inline void MapForward(int c, int s, int tx, int ty, int x, int y, int& mx, int& my) {
  mx = tx + ((c * x - s * y + 512) >> 10);
  my = ty + ((c * y + s * x + 512) >> 10);
}

// The inverse: a gallery point back into probe coordinates.
inline void MapBackward(int c, int s, int tx, int ty, int x, int y, int& bx, int& by) {
  bx = ((x - tx) * c + (y - ty) * s + 512) >> 10;
  by = ((y - ty) * c - (x - tx) * s + 512) >> 10;
}

// Translation that carries the turned probe point (px, py) onto the gallery point (gx, gy).
inline void TranslationFor(int c, int s, int px, int py, int gx, int gy, int& tx, int& ty) {
  tx = gx - ((c * px - s * py + 512) >> 10);
  ty = gy - ((c * py + s * px + 512) >> 10);
}

// n^2 / h, computed as n (n / h) once n^2 could leave 32 bits.
inline std::int64_t SquareOver(std::int64_t n, std::int64_t h) {
  if (h <= 0) return 0;
  return n > 32767 ? n * (n / h) : n * n / h;
}

// Whether SquareOver(n, h) > least, for least >= 0, without its division where n^2 / h is
// taken: floor(n^2 / h) > least exactly when n^2 >= (least + 1) h. Most alignments a search
// tries fall short of the best so far.
inline bool SquareOverExceeds(std::int64_t n, std::int64_t h, std::int64_t least) {
  if (h <= 0) return false;
  if (n > 32767) return SquareOver(n, h) > least;
  return n * n >= (least + 1) * h;
}

inline int KindFactor(std::uint8_t a, std::uint8_t b, int mismatchWeight) {
  return a == b ? 10 : mismatchWeight;
}

// Neighbourhood support of every paired probe minutia, from how many of its and its
// partner's neighbours are paired too. firstPass selects the formula and the limits.
inline void ComputeSupport(MatchWorkspace& ws, const MatchAlignment& alignment, bool firstPass) {
  const MatchSet& p = ws.probe;
  const MatchSet& g = ws.gallery;
  std::int16_t* galleryPartner = ws.assignment;
  for (int L = 0; L < g.n; ++L) galleryPartner[L] = -1;
  for (int k = 0; k < p.n; ++k)
    if (alignment.pairing[k] >= 0) galleryPartner[alignment.pairing[k]] = static_cast<std::int16_t>(k);
  for (int k = 0; k < p.n; ++k) {
    const int partner = alignment.pairing[k];
    if (partner < 0) continue;
    int f = 1, e = 1;
    const int Z = 1 + p.neighbourCount[k];
    const int Y = 1 + g.neighbourCount[partner];
    for (int j = 0; j < p.neighbourCount[k]; ++j)
      if (alignment.pairing[p.neighbours[k][j]] >= 0) ++f;
    for (int j = 0; j < g.neighbourCount[partner]; ++j)
      if (galleryPartner[g.neighbours[partner][j]] >= 0) ++e;
    int support;
    if (firstPass) {
      support = std::clamp(((f + e) * 2048) / (Z + Y), 800, 1200);
    } else {
      support = std::clamp(Y < Z ? f * 2048 / Z : e * 2048 / Y, 800, 1024);
    }
    ws.support[k] = static_cast<std::int16_t>(support);
  }
}

// The weighted pair sum of an alignment, anchors left out, and its score before normalising.
inline std::int64_t WeightedScore(const MatchWorkspace& ws, const MatchAlignment& alignment) {
  std::int64_t m = 0;
  for (int k = 0; k < ws.probe.n; ++k) {
    const int partner = alignment.pairing[k];
    if (partner < 0 || k == alignment.anchor1 || k == alignment.anchor2) continue;
    m += (static_cast<std::int64_t>(ws.sim[k][partner]) * ws.support[k] + 512) >> 10;
  }
  m = m * alignment.f1 * alignment.f2 / 100;
  return SquareOver(m, alignment.overlap);
}

}  // namespace engine::match_detail

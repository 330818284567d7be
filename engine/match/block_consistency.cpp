// Scales a score by how well the two block orientation maps agree under an alignment.
#include <algorithm>
#include <cstdlib>

#include "engine/match/alignment_common.h"
#include "engine/match/matcher.h"

namespace engine {

int CheckBlockConsistency(const MatchSet& probe, const MatchSet& gallery, const MatchAlignment& alignment, int score) {
  const int phi = alignment.theta % 180;
  const int c = CosTable[alignment.theta], s = SinTable[alignment.theta];
  int visited = 0, overlap = 0, agree = 0;
  for (int r = 0; r < probe.rows; ++r) {
    for (int q = 0; q < probe.columns; ++q) {
      const int v = probe.blockOrientation[r][q];
      if (v == kNoBlock) continue;
      ++visited;
      int mx, my;
      match_detail::MapForward(c, s, alignment.tx, alignment.ty, 16 * q + 8, 16 * r + 8, mx, my);
      if (mx <= 15 || my <= 15 || mx / 16 >= gallery.columns || my / 16 >= gallery.rows) continue;
      const int u = gallery.blockOrientation[my / 16][mx / 16];
      if (u == kNoBlock) continue;
      ++overlap;
      int turned = phi + v;
      if (turned >= 180) turned -= 180;
      const int w = std::abs(turned - u);
      if (std::min(w, 180 - w) <= 30) ++agree;
    }
  }
  if (overlap == 0) return 0;
  std::int64_t scaled =
      static_cast<std::int64_t>(agree) * (static_cast<std::int64_t>(agree) * score / overlap) / overlap;
  const int share = overlap * 100 / std::max(gallery.presentBlocks, visited);
  scaled = (scaled * (share >= 50 ? 100 : 2 * share) + 50) / 100;
  return static_cast<int>(scaled);
}

}  // namespace engine

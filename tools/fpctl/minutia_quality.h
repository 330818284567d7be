// A minutia's quality in the interchange records and text lists (1..100), from what the
// extractor measures at each minutia: the spread of the ridge orientation around it (0 when
// the flow is perfectly regular, about 127 when it has no direction at all). A regular flow
// is where a minutia is found reliably, so the quality falls as the spread grows. Read back,
// a quality gives the spread the matcher compares; a record without qualities (0) gives the
// spread most minutiae of good prints have.
#pragma once

#include <algorithm>
#include <cstdint>

namespace fpctl {

inline constexpr int kSpreadOfNoDirection = 127;
// The median spread of the minutiae of generated prints.
inline constexpr int kTypicalSpread = 12;

inline int MinutiaQuality(int spread) {
  const int s = std::clamp(spread, 0, kSpreadOfNoDirection);
  return 100 - (99 * s + kSpreadOfNoDirection / 2) / kSpreadOfNoDirection;
}

inline int SpreadFromQuality(int quality) {
  if (quality <= 0 || quality > 100) return kTypicalSpread;
  return ((100 - quality) * kSpreadOfNoDirection + 49) / 99;
}

}  // namespace fpctl

// Half-turn of a feature set inside its own block grid, used to compare a template that was
// captured upside down.
#include <algorithm>

#include "engine/match/matcher.h"

namespace engine {

void RotateFeatureSet180(FeatureSet& destination, const FeatureSet& source) {
  const int n = std::clamp<int>(source.count, 0, kMaxMinutiae);
  const int columns = std::min<int>(source.mapColumns, kMapSize);
  const int rows = std::min<int>(source.mapRows, kMapSize);
  const int width = 16 * columns, height = 16 * rows;
  destination.count = n;
  for (int j = 0; j < n; ++j) {
    const int i = n - 1 - j;
    destination.x[j] = static_cast<std::int16_t>(width - source.x[i]);
    destination.y[j] = static_cast<std::int16_t>(height - source.y[i]);
    const int a = source.angle[i];
    destination.angle[j] = static_cast<std::int16_t>(a <= 180 ? a + 180 : a - 180);
    destination.spread[j] = source.spread[i];
    destination.kind[j] = source.kind[i];
  }
  destination.mapColumns = static_cast<std::uint8_t>(columns);
  destination.mapRows = static_cast<std::uint8_t>(rows);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) destination.map[r][c] = source.map[rows - 1 - r][columns - 1 - c];
}

}  // namespace engine

// What a feature record costs as a compact template, and the choice of record and map forms
// for a byte limit. The extractor's budget fit and the template encoder share this one rule.
#pragma once

#include <cstddef>

#include "engine/features/feature_set.h"

namespace engine {

// Size in bytes of the compact template of `minutiae` minutiae and a map of `blocks` blocks:
// an 8-byte header, the records, and one byte per block (or one per two blocks when packed).
inline constexpr int CompactTemplateSize(int blocks, int minutiae, int bytesPerMinutia, bool packedMap) {
  return (packedMap ? (blocks + 1) / 2 : blocks) + minutiae * bytesPerMinutia + 8;
}

// The largest forms that fit `limit`: 5-byte records with a byte map, else a packed map, else
// 4-byte records with a packed map. Records the choice in state and returns its size (which
// may still exceed the limit).
inline std::size_t ChooseTemplateForms(ExtractorState& state, int minutiae, int blocks, std::size_t limit) {
  state.bytesPerMinutia = 5;
  state.packedMap = 0;
  auto planned = [&] {
    return static_cast<std::size_t>(CompactTemplateSize(blocks, minutiae, state.bytesPerMinutia, state.packedMap != 0));
  };
  if (planned() <= limit) return planned();
  state.packedMap = 1;
  if (planned() <= limit) return planned();
  state.bytesPerMinutia = 4;
  return planned();
}

}  // namespace engine

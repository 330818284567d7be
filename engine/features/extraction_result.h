// The working record one extraction fills: minutia candidates, singular points, ridge density
// and the block map, before conversion into a FeatureSet / GlobalFeatures pair.
#pragma once

#include <cstdint>

#include "engine/features/feature_set.h"

namespace engine {

struct ExtractionResult {
  std::int32_t count = 0;  // candidates, 0..1000
  std::int16_t x[kMaxMinutiae] = {};
  std::int16_t y[kMaxMinutiae] = {};
  std::int16_t angle[kMaxMinutiae] = {};  // degrees 0..359; negative marks a rejected candidate
  std::uint8_t kind[kMaxMinutiae] = {};   // 0 ending, 1 bifurcation
  std::uint8_t spread[kMaxMinutiae] = {};
  std::int32_t pointCount = 0;
  std::int16_t pointX[kMaxSingularPoints] = {};
  std::int16_t pointY[kMaxSingularPoints] = {};
  std::int16_t pointDirection[kMaxSingularPoints] = {};
  std::int8_t pointKind[kMaxSingularPoints] = {};
  std::uint8_t ridgeDensity = 0;
  std::uint8_t mapColumns = 0;
  std::uint8_t mapRows = 0;
  std::uint8_t map[kMapSize][kMapSize] = {};
};

// Why a candidate was rejected (stored as its negative angle; only the sign matters later).
enum RejectMark : std::int16_t {
  kRejectShortBranch = -666,  // a bifurcation branch too short
  kRejectShortTrace = -20,    // an ending trace too short, or all branches within 90 degrees
  kRejectShortFork = -30,     // the closest branches both short and ending at junctions
  kRejectCrowded = -15,
  kRejectFacingPair = -45,
  kRejectBackground = -25,
  kRejectLowContrast = -1,
};

}  // namespace engine

/*
 * Creates, copies and releases the feature records, whose five minutia arrays are separate heap
 * blocks that FeatureSet holds as raw pointers and has no destructor to free.
 */
#include "engine/features/feature_set.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace engine {

void AllocateFeatureSet(FeatureSet** featureSet, GlobalFeatures** globalFeatures) {
  if (featureSet) *featureSet = nullptr;
  if (globalFeatures) *globalFeatures = nullptr;
  if (!featureSet || !globalFeatures) return;

  auto* set = new (std::nothrow) FeatureSet();
  if (!set) return;
  set->x = new (std::nothrow) std::int16_t[kMaxMinutiae]();
  set->y = new (std::nothrow) std::int16_t[kMaxMinutiae]();
  set->angle = new (std::nothrow) std::int16_t[kMaxMinutiae]();
  set->spread = new (std::nothrow) std::uint8_t[kMaxMinutiae]();
  set->kind = new (std::nothrow) std::uint8_t[kMaxMinutiae]();
  auto* global = new (std::nothrow) GlobalFeatures();
  // One check covers all six allocations: a failed one leaves null, which delete accepts, so
  // FreeFeatureSet can release a partly built record.
  if (!set->x || !set->y || !set->angle || !set->spread || !set->kind || !global) {
    FreeFeatureSet(set, global);
    return;
  }
  // An unfilled record reports the full capacity of zero minutiae.
  set->count = kMaxMinutiae;
  set->mapColumns = 0;
  set->mapRows = 0;
  *featureSet = set;
  *globalFeatures = global;
}

void CopyFeatureSet(const FeatureSet& source, FeatureSet& destination) {
  // A count of 1200 becomes 1000 and -5 becomes 0; the destination arrays must already have room
  // for that many entries.
  const int count = std::clamp<int>(source.count, 0, kMaxMinutiae);
  destination.count = count;
  const auto n = static_cast<std::size_t>(count);
  // With no minutiae the array pointers are not touched, so they may be null.
  if (n > 0) {
    std::memcpy(destination.x, source.x, n * sizeof(std::int16_t));
    std::memcpy(destination.y, source.y, n * sizeof(std::int16_t));
    std::memcpy(destination.angle, source.angle, n * sizeof(std::int16_t));
    std::memcpy(destination.spread, source.spread, n);
    std::memcpy(destination.kind, source.kind, n);
  }
  const int columns = std::min<int>(source.mapColumns, kMapSize);
  const int rows = std::min<int>(source.mapRows, kMapSize);
  destination.mapColumns = static_cast<std::uint8_t>(columns);
  destination.mapRows = static_cast<std::uint8_t>(rows);
  // Rows lie 64 bytes apart whatever the column count, so each is copied separately.
  for (int r = 0; r < rows; ++r) std::memcpy(destination.map[r], source.map[r], static_cast<std::size_t>(columns));
}

void FreeFeatureSet(FeatureSet* featureSet, GlobalFeatures* globalFeatures) {
  delete globalFeatures;
  // Tested only after the global record is deleted, so that one is freed even without a feature
  // set.
  if (!featureSet) return;
  delete[] featureSet->kind;
  delete[] featureSet->spread;
  delete[] featureSet->angle;
  delete[] featureSet->y;
  delete[] featureSet->x;
  delete featureSet;
}

}  // namespace engine

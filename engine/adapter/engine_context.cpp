#include "engine/adapter/engine_context.h"

#include <cstring>
#include <new>

namespace engine {

int MatchThreshold(int securityLevel) {
  static constexpr int kThresholds[7] = {65, 115, 200, 325, 465, 630, 820};
  const int level = securityLevel < 1 ? 1 : (securityLevel > 7 ? 7 : securityLevel);
  return kThresholds[level - 1];
}

void Wipe(void* data, std::size_t size) {
  if (data == nullptr || size == 0) return;
  volatile std::uint8_t* p = static_cast<volatile std::uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

void SecureBytes::clear() {
  Wipe(bytes_.data(), bytes_.size());
  bytes_.clear();
  bytes_.shrink_to_fit();
}

void SecureBytes::take(std::vector<std::uint8_t>& other) {
  clear();
  bytes_.swap(other);
}

FeaturePair::FeaturePair(FeaturePair&& other) noexcept : features(other.features), global(other.global) {
  other.features = nullptr;
  other.global = nullptr;
}

FeaturePair& FeaturePair::operator=(FeaturePair&& other) noexcept {
  if (this != &other) {
    _AdapterReleaseFeatures(*this);
    features = other.features;
    global = other.global;
    other.features = nullptr;
    other.global = nullptr;
  }
  return *this;
}

FeaturePair::~FeaturePair() {
  _AdapterReleaseFeatures(*this);
}

bool _AdapterAllocateFeatures(FeaturePair& pair) {
  _AdapterReleaseFeatures(pair);
  AllocateFeatureSet(&pair.features, &pair.global);
  if (pair.held()) return true;
  FreeFeatureSet(pair.features, pair.global);
  pair.features = nullptr;
  pair.global = nullptr;
  return false;
}

bool _AdapterEnsureFeatures(FeaturePair& pair) {
  if (pair.held()) return true;
  return _AdapterAllocateFeatures(pair);
}

void _AdapterReleaseFeatures(FeaturePair& pair) {
  FeatureSet* fs = pair.features;
  if (fs == nullptr) {
    // A lone GlobalFeatures (the FeatureSet's allocation failed) is freed as well.
    Wipe(pair.global, pair.global != nullptr ? sizeof(GlobalFeatures) : 0);
    FreeFeatureSet(nullptr, pair.global);
    pair.global = nullptr;
    return;
  }
  Wipe(fs->x, sizeof(std::int16_t) * kMaxMinutiae);
  Wipe(fs->y, sizeof(std::int16_t) * kMaxMinutiae);
  Wipe(fs->angle, sizeof(std::int16_t) * kMaxMinutiae);
  Wipe(fs->spread, sizeof(std::uint8_t) * kMaxMinutiae);
  Wipe(fs->kind, sizeof(std::uint8_t) * kMaxMinutiae);
  // The array pointers must survive the wipe of the record so that they can be freed.
  FeatureSet pointers = *fs;
  Wipe(fs, sizeof(FeatureSet));
  fs->x = pointers.x;
  fs->y = pointers.y;
  fs->angle = pointers.angle;
  fs->spread = pointers.spread;
  fs->kind = pointers.kind;
  Wipe(pair.global, pair.global != nullptr ? sizeof(GlobalFeatures) : 0);
  FreeFeatureSet(fs, pair.global);
  pair.features = nullptr;
  pair.global = nullptr;
}

void _AdapterReleaseContextData(EngineContext& context) {
  _AdapterReleaseFeatures(context.current);
  _AdapterReleaseFeatures(context.templateFeatures);
  _AdapterReleaseFeatures(context.altFeatures);
  context.lastSample.clear();
  context.enrollmentTemplate.clear();
}

EngineContext* ContextOf(WINBIO_PIPELINE* pipeline) {
  return pipeline == nullptr ? nullptr : reinterpret_cast<EngineContext*>(pipeline->EngineContext);
}

FirstCaptureSlot& FirstCaptureFeatures() {
  static FirstCaptureSlot slot;
  return slot;
}

void ReleaseFirstCapture() {
  auto guard = FirstCaptureFeatures().lock();
  _AdapterReleaseFeatures(guard.pair());
}

}  // namespace engine

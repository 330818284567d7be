// Engine pieces the engine fuzz targets and the starting-corpus writer share: hand-made
// feature sets, their compact entries and enrollment templates, and a pipeline
// with the engine attached to an in-memory template database.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "engine/adapter/engine_interface.h"
#include "engine/extract/feature_set.h"
#include "engine/template/compact_template.h"
#include "engine/template/enrollment_template.h"
#include "host/storage/identity_key.h"
#include "host/storage/storage_adapter.h"

namespace fuzzing {

using Bytes = std::vector<std::uint8_t>;

// A feature set pair owned for one scope.
struct OwnedSet {
  engine::FeatureSet* set = nullptr;
  engine::GlobalFeatures* global = nullptr;
  OwnedSet() { engine::AllocateFeatureSet(&set, &global); }
  ~OwnedSet() { engine::FreeFeatureSet(set, global); }
  OwnedSet(const OwnedSet&) = delete;
  OwnedSet& operator=(const OwnedSet&) = delete;
};

// Reproducible minutiae at least 14 pixels apart over a 20 x 25 block grid of one orientation.
inline void RandomFeatures(std::uint32_t seed, int count, engine::FeatureSet& set) {
  std::mt19937 rng(seed);
  const auto orientation = static_cast<std::uint8_t>(rng() % 120);
  set.count = 0;
  while (set.count < count) {
    const int x = static_cast<int>(16 + rng() % 290), y = static_cast<int>(16 + rng() % 370);
    bool apart = true;
    for (int i = 0; i < set.count; ++i)
      apart = apart && (set.x[i] - x) * (set.x[i] - x) + (set.y[i] - y) * (set.y[i] - y) >= 196;
    if (!apart) continue;
    set.x[set.count] = static_cast<std::int16_t>(x);
    set.y[set.count] = static_cast<std::int16_t>(y);
    set.angle[set.count] = static_cast<std::int16_t>(rng() % 360);
    set.kind[set.count] = static_cast<std::uint8_t>(rng() % 2);
    set.spread[set.count] = static_cast<std::uint8_t>(rng() % 20);
    ++set.count;
  }
  std::memset(set.map, 255, sizeof set.map);
  set.mapColumns = 20;
  set.mapRows = 25;
  for (int r = 0; r < 25; ++r) std::memset(set.map[r], orientation, 20);
}

// One compact entry of the hand-made features of `seed`.
inline Bytes Entry(std::uint32_t seed, int count = 30) {
  OwnedSet features;
  RandomFeatures(seed, count, *features.set);
  engine::ExtractorState state;
  Bytes out(engine::kMaxTemplateSize);
  out.resize(engine::EncodeCompactTemplate(state, *features.set, 100, out.data(), out.size()));
  return out;
}

// An enrollment template holding one entry per seed.
inline Bytes Template(const std::vector<std::uint32_t>& seeds) {
  Bytes t;
  for (std::uint32_t s : seeds) {
    const Bytes e = Entry(s);
    engine::AppendEnrollmentEntry(t, e.data(), e.size());
  }
  return t;
}

inline WINBIO_IDENTITY Identity(std::uint32_t n) {
  return host::GuidIdentity(GUID{n, 7, 7, {7, 7, 7, 7, 7, 7, 7, 7}});
}

// The engine attached to a pipeline with an in-memory template database.
class EnginePipeline {
 public:
  EnginePipeline() {
    engine::QueryEngineInterface(&engine_);
    pipeline_.EngineHandle = INVALID_HANDLE_VALUE;
    pipeline_.StorageHandle = INVALID_HANDLE_VALUE;
    pipeline_.EngineInterface = engine_;
    attached_ = engine_->Attach(&pipeline_) == S_OK;
    host::StorageOptions options;
    options.path = host::kInMemoryDatabase;
    attached_ = attached_ && host::AttachSqliteStorage(&pipeline_, options) == S_OK;
  }
  ~EnginePipeline() {
    engine_->Detach(&pipeline_);
    if (pipeline_.StorageContext != nullptr) host::SqliteStorageInterface()->Detach(&pipeline_);
  }
  EnginePipeline(const EnginePipeline&) = delete;
  EnginePipeline& operator=(const EnginePipeline&) = delete;

  bool attached() const { return attached_; }
  WINBIO_PIPELINE* get() { return &pipeline_; }
  WINBIO_ENGINE_INTERFACE& engine() { return *engine_; }

  HRESULT Store(std::uint32_t person, WINBIO_BIOMETRIC_SUBTYPE finger, Bytes tmpl) {
    WINBIO_IDENTITY id = Identity(person);
    WINBIO_STORAGE_RECORD record{&id,         finger,  nullptr, 0, tmpl.empty() ? nullptr : tmpl.data(),
                                 tmpl.size(), nullptr, 0};
    return host::SqliteStorageInterface()->AddRecord(&pipeline_, &record);
  }

 private:
  WINBIO_ENGINE_INTERFACE* engine_ = nullptr;
  WINBIO_PIPELINE pipeline_{};
  bool attached_ = false;
};

}  // namespace fuzzing

// Shared fixture of the engine slot tests: an attached pipeline on an in-memory template
// database, hand-made feature sets placed as the current sample, and templates built from
// them. Hand-made features keep the slot tests exact and fast; generated fingers are used
// where the whole road from image to features matters.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "engine/adapter/engine_context.h"
#include "engine/adapter/engine_interface.h"
#include "engine/adapter/engine_slots.h"
#include "engine/match/matcher.h"
#include "engine/template/compact_template.h"
#include "engine/template/enrollment_template.h"
#include "host/service/sample_builder.h"
#include "host/storage/identity_key.h"
#include "host/storage/storage_adapter.h"
#include "sim/fingers/synth.h"

namespace fixture {

using Bytes = std::vector<std::uint8_t>;

// The fields are plain ints for easy writing in tests. Fill narrows them to the smaller types of
// the feature set, so values must fit those.
struct Minutia {
  int x, y, angle, kind, spread;
};

// A feature set over a 20 x 25 block grid whose blocks all hold one orientation.
struct Features {
  int columns = 20;
  int rows = 25;
  std::uint8_t orientation = 30;
  std::vector<Minutia> minutiae;
};

// Reproducible random minutiae at least 14 pixels apart.
inline Features RandomFeatures(std::uint32_t seed, int count = 30) {
  // The same seed gives the same features on every platform: the output of mt19937 is fixed by the
  // standard, while the standard distributions are not. Reordering the draws would change the
  // features of every seed.
  Features f;
  std::mt19937 rng(seed);
  f.orientation = static_cast<std::uint8_t>(rng() % 120);
  // Runs until count minutiae are placed, so count must be small enough for them to fit at this
  // spacing. A rejected candidate still uses up its five draws.
  while (static_cast<int>(f.minutiae.size()) < count) {
    // Braces evaluate their values left to right, so the five draws go to x, y, angle, kind and
    // spread in that order. x lies in 16 to 305 and y in 16 to 385.
    Minutia m{static_cast<int>(16 + rng() % 290), static_cast<int>(16 + rng() % 370), static_cast<int>(rng() % 360),
              static_cast<int>(rng() % 2), static_cast<int>(rng() % 20)};
    bool apart = true;
    // Compares squared distances, with 196 = 14 * 14. An offset of (10, 10) gives 200 and passes,
    // while (13, 5) gives 194 and is rejected.
    for (const auto& o : f.minutiae) apart = apart && (o.x - m.x) * (o.x - m.x) + (o.y - m.y) * (o.y - m.y) >= 196;
    if (apart) f.minutiae.push_back(m);
  }
  return f;
}

// Overwrites the count, the minutiae and the whole map, so a set that was used before can be
// filled again. The minutiae must fit the arrays of the set.
inline void Fill(const Features& f, engine::FeatureSet& set) {
  set.count = static_cast<int>(f.minutiae.size());
  for (int i = 0; i < set.count; ++i) {
    const Minutia& m = f.minutiae[static_cast<std::size_t>(i)];
    set.x[i] = static_cast<std::int16_t>(m.x);
    set.y[i] = static_cast<std::int16_t>(m.y);
    set.angle[i] = static_cast<std::int16_t>(m.angle);
    set.kind[i] = static_cast<std::uint8_t>(m.kind);
    set.spread[i] = static_cast<std::uint8_t>(m.spread);
  }
  // Map cells outside the grid are left at 255, so the clearing must come before the orientation
  // is written.
  std::memset(set.map, 255, sizeof set.map);
  set.mapColumns = static_cast<std::uint8_t>(f.columns);
  set.mapRows = static_cast<std::uint8_t>(f.rows);
  for (int r = 0; r < f.rows; ++r)
    for (int c = 0; c < f.columns; ++c) set.map[r][c] = f.orientation;
}

// Owns a feature set pair for the duration of a test.
struct OwnedFeatures {
  engine::FeaturePair pair;
  explicit OwnedFeatures(const Features& f) {
    // Allocation comes first because Fill writes through pair.features.
    engine::_AdapterAllocateFeatures(pair);
    Fill(f, *pair.features);
  }
  engine::FeatureSet& set() { return *pair.features; }
};

// One encoded entry of the features, turned by 180 degrees first when asked.
inline Bytes Entry(const Features& f, bool turned = false) {
  OwnedFeatures source(f);
  OwnedFeatures rotated(f);
  // The target comes first and the source second. The source is left as it was, and rotated is
  // used only when a turn is asked for.
  if (turned) engine::RotateFeatureSet180(rotated.set(), source.set());
  engine::ExtractorState state;
  // The encoder writes into a 1024-byte buffer and returns the length used, to which the result is
  // then cut.
  Bytes out(1024);
  const std::size_t length =
      engine::EncodeCompactTemplate(state, turned ? rotated.set() : source.set(), 100, out.data(), out.size());
  out.resize(length);
  return out;
}

inline Bytes Template(const std::vector<Bytes>& entries) {
  Bytes t;
  // Entries are appended in the given order. A failed append is reported but does not stop the
  // loop, and an empty list gives an empty template.
  for (const auto& e : entries) EXPECT_TRUE(engine::AppendEnrollmentEntry(t, e.data(), e.size()));
  return t;
}

inline WINBIO_IDENTITY Person(std::uint32_t n) {
  // Only the first GUID field depends on n, so equal numbers name the same person and different
  // numbers different ones.
  return host::GuidIdentity(GUID{n, 7, 7, {7, 7, 7, 7, 7, 7, 7, 7}});
}

// A generated finger impression as a capture sample (300 x 400, as the family A sensor).
inline Bytes FingerSample(int finger, int impression) {
  sim::ImpressionOptions options;
  options.width = 300;
  options.height = 400;
  const sim::Impression im = sim::MakeImpression(sim::MakeMaster(2024, finger), impression, options);
  return host::BuildSample(im.image.pixels, im.image.width, im.image.height);
}

class EngineSlots : public ::testing::Test {
 protected:
  // The order matters: the table is needed before Attach can be called, and both handles must be
  // INVALID_HANDLE_VALUE beforehand because Attach refuses a pipeline whose engine handle looks
  // attached.
  void SetUp() override {
    ASSERT_EQ(engine::QueryEngineInterface(&e_), S_OK);
    pipeline_.EngineHandle = INVALID_HANDLE_VALUE;
    pipeline_.StorageHandle = INVALID_HANDLE_VALUE;
    pipeline_.EngineInterface = e_;
    ASSERT_EQ(e_->Attach(&pipeline_), S_OK);
    host::StorageOptions options;
    options.path = host::kInMemoryDatabase;
    ASSERT_EQ(host::AttachSqliteStorage(&pipeline_, options), S_OK);
  }
  void TearDown() override {
    e_->Detach(&pipeline_);
    // TearDown also runs when an ASSERT has ended SetUp early, so storage may never have been
    // attached.
    if (pipeline_.StorageContext != nullptr) host::SqliteStorageInterface()->Detach(&pipeline_);
  }

  WINBIO_PIPELINE* p() { return &pipeline_; }
  engine::EngineContext& context() { return *engine::ContextOf(&pipeline_); }

  // Places features where an accepted sample would put them, without running extraction. The
  // former set is released first, or its memory would be lost when the pair is allocated again.
  void SetCurrent(const Features& f) {
    engine::_AdapterReleaseFeatures(context().current);
    ASSERT_TRUE(engine::_AdapterAllocateFeatures(context().current));
    Fill(f, *context().current.features);
  }

  void Store(std::uint32_t person, WINBIO_BIOMETRIC_SUBTYPE finger, const Bytes& tmpl, const Bytes& payload = {}) {
    WINBIO_IDENTITY id = Person(person);
    // The record takes pointers to writable data, so it gets local copies that live until
    // AddRecord returns. An empty payload is passed as null with size 0.
    Bytes t = tmpl, pl = payload;
    WINBIO_STORAGE_RECORD record{&id,      finger, nullptr, 0, t.data(), t.size(), pl.empty() ? nullptr : pl.data(),
                                 pl.size()};
    ASSERT_EQ(host::SqliteStorageInterface()->AddRecord(&pipeline_, &record), S_OK);
  }

  HRESULT Verify(std::uint32_t person, WINBIO_BIOMETRIC_SUBTYPE finger, BOOLEAN& match, Bytes& payload,
                 WINBIO_REJECT_DETAIL& reject) {
    WINBIO_IDENTITY id = Person(person);
    UCHAR* pl = nullptr;
    SIZE_T size = 0;
    // The hash outputs and the reject detail start with values that a correct call must replace.
    // The checks after the call then prove that the hash pointer and size are cleared whatever the
    // result was.
    UCHAR* hash = reinterpret_cast<UCHAR*>(1);
    SIZE_T hashSize = 9;
    reject = 99;
    const HRESULT hr = e_->VerifyFeatureSet(&pipeline_, &id, finger, &match, &pl, &size, &hash, &hashSize, &reject);
    EXPECT_EQ(hash, nullptr);
    EXPECT_EQ(hashSize, 0u);
    // The payload is copied out, and a null pointer becomes an empty vector.
    payload = pl != nullptr ? Bytes(pl, pl + size) : Bytes{};
    return hr;
  }

  HRESULT Identify(WINBIO_IDENTITY& id, WINBIO_BIOMETRIC_SUBTYPE& finger, WINBIO_REJECT_DETAIL& reject) {
    UCHAR* pl = nullptr;
    SIZE_T size = 0;
    UCHAR* hash = nullptr;
    SIZE_T hashSize = 0;
    // Payload and hash are dropped, so this helper suits tests that care only about who was found,
    // which finger, and why a sample was rejected.
    return e_->IdentifyFeatureSet(&pipeline_, &id, &finger, &pl, &size, &hash, &hashSize, &reject);
  }

  WINBIO_ENGINE_INTERFACE* e_ = nullptr;
  WINBIO_PIPELINE pipeline_{};
};

}  // namespace fixture

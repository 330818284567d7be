// A stored enrollment template of any bytes, kept in the template database
// next to a sound one, meets verification, identification and the duplicate
// check of an enrollment. Every slot must answer with a result code; the
// database must still hold both records unchanged.
#include <cstdio>
#include <cstdlib>

#include "engine/adapter/engine_slots.h"
#include "engine/adapter/engine_context.h"
#include "fuzz/engine_support.h"
#include "host/storage/storage_adapter.h"

namespace {

constexpr WINBIO_BIOMETRIC_SUBTYPE kFinger = WINBIO_ANSI_381_POS_RH_INDEX_FINGER;

// Places hand-made features as the pipeline's current sample.
void SetCurrent(WINBIO_PIPELINE* pipeline, std::uint32_t seed) {
  engine::EngineContext& context = *engine::ContextOf(pipeline);
  engine::_AdapterReleaseFeatures(context.current);
  if (!engine::_AdapterAllocateFeatures(context.current)) std::abort();
  fuzzing::RandomFeatures(seed, 30, *context.current.features);
}

void Verify(fuzzing::EnginePipeline& p, std::uint32_t person) {
  WINBIO_IDENTITY id = fuzzing::Identity(person);
  BOOLEAN match = FALSE;
  UCHAR* payload = nullptr;
  SIZE_T payloadSize = 0;
  UCHAR* hash = nullptr;
  SIZE_T hashSize = 0;
  WINBIO_REJECT_DETAIL reject = 0;
  p.engine().VerifyFeatureSet(p.get(), &id, kFinger, &match, &payload, &payloadSize, &hash, &hashSize, &reject);
}

void Identify(fuzzing::EnginePipeline& p) {
  WINBIO_IDENTITY id{};
  WINBIO_BIOMETRIC_SUBTYPE finger = 0;
  UCHAR* payload = nullptr;
  SIZE_T payloadSize = 0;
  UCHAR* hash = nullptr;
  SIZE_T hashSize = 0;
  WINBIO_REJECT_DETAIL reject = 0;
  p.engine().IdentifyFeatureSet(p.get(), &id, &finger, &payload, &payloadSize, &hash, &hashSize, &reject);
}

void Enroll(fuzzing::EnginePipeline& p) {
  WINBIO_REJECT_DETAIL reject = 0;
  p.engine().CreateEnrollment(p.get());
  p.engine().UpdateEnrollment(p.get(), &reject);
  WINBIO_IDENTITY id{};
  WINBIO_BIOMETRIC_SUBTYPE finger = 0;
  BOOLEAN duplicate = FALSE;
  p.engine().CheckForDuplicate(p.get(), &id, &finger, &duplicate);
  p.engine().DiscardEnrollment(p.get());
}

// The stored template of a person, as the storage gives it back.
fuzzing::Bytes Stored(fuzzing::EnginePipeline& p, std::uint32_t person) {
  WINBIO_IDENTITY id = fuzzing::Identity(person);
  auto* storage = host::SqliteStorageInterface();
  if (FAILED(storage->QueryBySubject(p.get(), &id, kFinger)) || FAILED(storage->FirstRecord(p.get()))) return {};
  WINBIO_STORAGE_RECORD record{};
  if (FAILED(storage->GetCurrentRecord(p.get(), &record))) return {};
  return {record.TemplateBlob, record.TemplateBlob + record.TemplateBlobSize};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  fuzzing::EnginePipeline p;
  if (!p.attached()) std::abort();
  const fuzzing::Bytes sound = fuzzing::Template({21, 22});
  const fuzzing::Bytes hostile(data + 1, data + size);
  if (FAILED(p.Store(1, kFinger, hostile)) && !hostile.empty()) std::abort();
  p.Store(2, kFinger, sound);
  // The first byte picks the probe: one of the sound template's fingers or another.
  SetCurrent(p.get(), data[0] % 3 == 0 ? 21 : 30 + data[0]);
  Verify(p, 1);
  Verify(p, 2);
  Identify(p);
  Enroll(p);
  if (Stored(p, 2) != sound || (!hostile.empty() && Stored(p, 1) != hostile)) {
    std::fprintf(stderr, "a stored record changed\n");
    std::abort();
  }
  return 0;
}

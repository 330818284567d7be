#include "host/service/service_pipeline.h"

#include "platform/engine_control.h"

#include <cstring>

namespace host {

SampleSource SamplesFromList(std::vector<Bytes> samples) {
  auto list = std::make_shared<std::vector<Bytes>>(std::move(samples));
  auto next = std::make_shared<std::size_t>(0);
  return [list, next](Bytes& sample) -> HRESULT {
    if (*next >= list->size()) return S_FALSE;
    sample = (*list)[(*next)++];
    return S_OK;
  };
}

ServicePipeline::ServicePipeline() {
  pipeline_.SensorHandle = INVALID_HANDLE_VALUE;
  pipeline_.EngineHandle = INVALID_HANDLE_VALUE;
  pipeline_.StorageHandle = INVALID_HANDLE_VALUE;
}

HRESULT ServicePipeline::Create(const EngineModule& engine, const StorageAttach& attachStorage,
                                std::unique_ptr<ServicePipeline>& pipeline) {
  pipeline.reset();
  std::unique_ptr<ServicePipeline> created(new ServicePipeline());
  WINBIO_PIPELINE* p = created->get();
  p->EngineInterface = engine.table();
  HRESULT hr = p->EngineInterface->Attach(p);
  if (FAILED(hr)) {
    p->EngineInterface = nullptr;
    return hr;
  }
  if (attachStorage) {
    hr = attachStorage(p);
    if (FAILED(hr)) return hr;  // the destructor detaches the engine
  }
  pipeline = std::move(created);
  return S_OK;
}

ServicePipeline::~ServicePipeline() {
  if (pipeline_.EngineInterface != nullptr) pipeline_.EngineInterface->Detach(&pipeline_);
  if (pipeline_.StorageInterface != nullptr && pipeline_.StorageInterface->Detach != nullptr &&
      pipeline_.StorageContext != nullptr) {
    pipeline_.StorageInterface->Detach(&pipeline_);
  }
}

HRESULT ServicePipeline::Accept(const Bytes& sample, WINBIO_BIR_PURPOSE purpose, WINBIO_REJECT_DETAIL& rejectDetail) {
  if (sample.empty()) return E_INVALIDARG;
  // The engine reads the sample in place; give it an aligned copy it may not keep.
  Bytes copy(sample);
  return engine().AcceptSampleData(&pipeline_, reinterpret_cast<WINBIO_BIR*>(copy.data()), copy.size(), purpose,
                                   &rejectDetail);
}

HRESULT ServicePipeline::Enroll(const SampleSource& samples, const WINBIO_IDENTITY& identity,
                                WINBIO_BIOMETRIC_SUBTYPE subFactor, const Bytes& payload, EnrollOutcome& outcome,
                                const EnrollOptions& options) {
  outcome = EnrollOutcome{};
  const WINBIO_ENGINE_INTERFACE& e = engine();
  e.ClearContext(&pipeline_);
  HRESULT hr = e.CreateEnrollment(&pipeline_);
  if (FAILED(hr)) return hr;
  auto discard = [&](HRESULT result) {
    e.DiscardEnrollment(&pipeline_);
    return result;
  };

  bool ready = false;
  HRESULT lastFailure = WINBIO_E_BAD_CAPTURE;
  Bytes sample;
  while (!ready || outcome.samplesTaken < options.samplesWanted) {
    hr = samples ? samples(sample) : S_FALSE;
    if (hr == S_FALSE) break;
    if (FAILED(hr)) return discard(hr);
    SampleStep step;
    step.accept = Accept(sample, WINBIO_PURPOSE_ENROLL, step.rejectDetail);
    if (SUCCEEDED(step.accept)) {
      step.update = e.UpdateEnrollment(&pipeline_, &step.rejectDetail);
      if (step.update == S_OK) {
        ready = true;
        ++outcome.samplesTaken;
      } else if (FAILED(step.update)) {
        lastFailure = step.update;
      }
    } else {
      lastFailure = step.accept;
    }
    outcome.steps.push_back(step);
  }
  if (!ready) return discard(lastFailure);

  WINBIO_IDENTITY found{};
  WINBIO_BIOMETRIC_SUBTYPE foundSubFactor = 0;
  BOOLEAN duplicate = FALSE;
  hr = e.CheckForDuplicate(&pipeline_, &found, &foundSubFactor, &duplicate);
  outcome.skippedRecords = SkippedRecords();
  if (FAILED(hr)) return discard(hr);
  if (duplicate) {
    outcome.duplicate = true;
    outcome.duplicateIdentity = found;
    outcome.duplicateSubFactor = foundSubFactor;
    return discard(WINBIO_E_DUPLICATE_ENROLLMENT);
  }
  WINBIO_IDENTITY id = identity;
  Bytes payloadCopy(payload);
  hr = e.CommitEnrollment(&pipeline_, &id, subFactor, payloadCopy.empty() ? nullptr : payloadCopy.data(),
                          payloadCopy.size());
  if (FAILED(hr)) return discard(hr);
  return S_OK;
}

HRESULT ServicePipeline::Verify(const Bytes& sample, const WINBIO_IDENTITY& identity,
                                WINBIO_BIOMETRIC_SUBTYPE subFactor, VerifyOutcome& outcome) {
  outcome = VerifyOutcome{};
  const WINBIO_ENGINE_INTERFACE& e = engine();
  e.ClearContext(&pipeline_);
  HRESULT hr = Accept(sample, WINBIO_PURPOSE_VERIFY, outcome.rejectDetail);
  if (FAILED(hr)) return hr;
  WINBIO_IDENTITY id = identity;
  BOOLEAN match = FALSE;
  UCHAR* payload = nullptr;
  SIZE_T payloadSize = 0;
  UCHAR* hash = nullptr;
  SIZE_T hashSize = 0;
  hr = e.VerifyFeatureSet(&pipeline_, &id, subFactor, &match, &payload, &payloadSize, &hash, &hashSize,
                          &outcome.rejectDetail);
  outcome.match = match != FALSE;
  // The payload belongs to the storage until its next query: copy it now.
  if (payload != nullptr && payloadSize != 0) outcome.payload.assign(payload, payload + payloadSize);
  return hr;
}

HRESULT ServicePipeline::Identify(const Bytes& sample, IdentifyOutcome& outcome) {
  outcome = IdentifyOutcome{};
  const WINBIO_ENGINE_INTERFACE& e = engine();
  e.ClearContext(&pipeline_);
  HRESULT hr = Accept(sample, WINBIO_PURPOSE_IDENTIFY, outcome.rejectDetail);
  if (FAILED(hr)) return hr;
  UCHAR* payload = nullptr;
  SIZE_T payloadSize = 0;
  UCHAR* hash = nullptr;
  SIZE_T hashSize = 0;
  hr = e.IdentifyFeatureSet(&pipeline_, &outcome.identity, &outcome.subFactor, &payload, &payloadSize, &hash, &hashSize,
                            &outcome.rejectDetail);
  if (payload != nullptr && payloadSize != 0) outcome.payload.assign(payload, payload + payloadSize);
  // Unusable stored records do not stop identification; the engine counts what it passed over.
  outcome.skippedRecords = SkippedRecords();
  return hr;
}

std::uint32_t ServicePipeline::SkippedRecords() {
  const WINBIO_ENGINE_INTERFACE& e = engine();
  UCHAR none = 0;
  UCHAR count[4] = {};
  SIZE_T received = 0;
  ULONG status = 0;
  if (e.ControlUnit == nullptr ||
      e.ControlUnit(&pipeline_, kEngineControlSkippedRecords, &none, 0, count, sizeof count, &received, &status) !=
          S_OK ||
      received != 4) {
    return 0;
  }
  return static_cast<std::uint32_t>(count[0] | count[1] << 8 | count[2] << 16) | static_cast<std::uint32_t>(count[3])
                                                                                     << 24;
}

}  // namespace host

// One processing pipeline of a biometric unit, driven the way the biometric service drives
// an engine adapter: Attach at creation, then per operation the slots in the service's
// order, Detach at the end.
//
//   enrollment:     ClearContext, CreateEnrollment, then per sample AcceptSampleData and
//                   UpdateEnrollment until the engine reports ready (and as many samples as
//                   asked for were taken), CheckForDuplicate, CommitEnrollment
//                   (DiscardEnrollment on any failure);
//   verification:   ClearContext, AcceptSampleData, VerifyFeatureSet;
//   identification: ClearContext, AcceptSampleData, IdentifyFeatureSet.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/service/engine_module.h"
#include "platform/winbio_adapter.h"

namespace host {

using Bytes = std::vector<std::uint8_t>;

// Yields WINBIO_BIR samples one at a time: S_OK with a sample, S_FALSE when there are no
// more, or a failure (which ends the operation with that code). Image files, generated
// fingers and a sensor are all sample sources.
using SampleSource = std::function<HRESULT(Bytes& sample)>;
SampleSource SamplesFromList(std::vector<Bytes> samples);

// Opens the storage adapter into a pipeline (sets StorageInterface and StorageContext).
using StorageAttach = std::function<HRESULT(WINBIO_PIPELINE*)>;

struct SampleStep {
  HRESULT accept = S_OK;  // AcceptSampleData
  HRESULT update = S_OK;  // UpdateEnrollment (not called when the sample was refused)
  WINBIO_REJECT_DETAIL rejectDetail = 0;
};

struct EnrollOptions {
  // Samples to append before committing; the engine's readiness is always required too.
  std::size_t samplesWanted = 1;
};

struct EnrollOutcome {
  std::vector<SampleStep> steps;  // one per sample offered
  std::size_t samplesTaken = 0;   // samples appended to the template
  bool duplicate = false;         // CheckForDuplicate found the finger enrolled already
  WINBIO_IDENTITY duplicateIdentity{};
  WINBIO_BIOMETRIC_SUBTYPE duplicateSubFactor = 0;
  std::uint32_t skippedRecords = 0;  // unusable stored records the duplicate check passed over
};

struct VerifyOutcome {
  bool match = false;
  Bytes payload;  // the stored record's payload (also on WINBIO_E_NO_MATCH)
  WINBIO_REJECT_DETAIL rejectDetail = 0;
};

struct IdentifyOutcome {
  WINBIO_IDENTITY identity{};
  WINBIO_BIOMETRIC_SUBTYPE subFactor = 0;
  Bytes payload;
  WINBIO_REJECT_DETAIL rejectDetail = 0;
  std::uint32_t skippedRecords = 0;  // unusable stored records the engine passed over
};

class ServicePipeline {
 public:
  // Attaches the engine and then the storage; on failure nothing stays attached.
  static HRESULT Create(const EngineModule& engine, const StorageAttach& attachStorage,
                        std::unique_ptr<ServicePipeline>& pipeline);
  ~ServicePipeline();
  ServicePipeline(const ServicePipeline&) = delete;
  ServicePipeline& operator=(const ServicePipeline&) = delete;

  // Result: S_OK when committed; WINBIO_E_DUPLICATE_ENROLLMENT when the finger is enrolled
  // already (under any identity); WINBIO_E_BAD_CAPTURE when no sample was usable; otherwise
  // the failing slot's code.
  HRESULT Enroll(const SampleSource& samples, const WINBIO_IDENTITY& identity, WINBIO_BIOMETRIC_SUBTYPE subFactor,
                 const Bytes& payload, EnrollOutcome& outcome, const EnrollOptions& options = {});
  // S_OK on a match, WINBIO_E_NO_MATCH otherwise, or the failing slot's code.
  HRESULT Verify(const Bytes& sample, const WINBIO_IDENTITY& identity, WINBIO_BIOMETRIC_SUBTYPE subFactor,
                 VerifyOutcome& outcome);
  // S_OK with the identity found, WINBIO_E_UNKNOWN_ID, or the failing slot's code.
  HRESULT Identify(const Bytes& sample, IdentifyOutcome& outcome);

  WINBIO_PIPELINE* get() { return &pipeline_; }
  const WINBIO_ENGINE_INTERFACE& engine() const { return *pipeline_.EngineInterface; }

 private:
  ServicePipeline();
  HRESULT Accept(const Bytes& sample, WINBIO_BIR_PURPOSE purpose, WINBIO_REJECT_DETAIL& rejectDetail);
  // Unusable stored records the engine passed over in its last walk of the storage.
  std::uint32_t SkippedRecords();
  WINBIO_PIPELINE pipeline_{};
};

}  // namespace host

// CreateEnrollment, UpdateEnrollment, GetEnrollmentStatus, GetEnrollmentHash,
// CheckForDuplicate, CommitEnrollment and DiscardEnrollment.
#include <cstring>
#include <new>
#include <vector>

#include "engine/adapter/engine_context.h"
#include "engine/adapter/engine_slots.h"
#include "engine/adapter/storage_calls.h"
#include "engine/adapter/template_compare.h"
#include "engine/match/matcher.h"
#include "engine/template/compact_template.h"
#include "engine/template/enrollment_template.h"

namespace engine::adapter {
namespace {

// Wipes a local byte vector when it goes out of scope.
struct WipeOnExit {
  std::vector<std::uint8_t>& bytes;
  ~WipeOnExit() { Wipe(bytes.data(), bytes.size()); }
};

bool EnrollmentOpen(const EngineContext* context) {
  return context != nullptr && context->enrollmentInProgress != 0;
}

// The template already holds as many entries as its one-byte count can say.
constexpr HRESULT kTemplateFull = S_FALSE;

// Encodes the current features and appends them as a new entry of the enrollment template.
HRESULT _AdapterAppendSampleToEnrollment(EngineContext& context, WINBIO_REJECT_DETAIL* rejectDetail) {
  const bool held = !context.enrollmentTemplate.empty();
  const bool usable =
      held && IsUsableEnrollmentTemplate(context.enrollmentTemplate.data(), context.enrollmentTemplate.size());
  // The decoding below allocates the pair when it is missing; running out of memory there is
  // not a bad capture.
  if (usable && !_AdapterEnsureFeatures(context.templateFeatures)) return E_OUTOFMEMORY;
  if (usable && !_AdapterExtractSubTemplate(context.enrollmentTemplate.data(), context.enrollmentTemplate.size(), 0,
                                            &context.templateFeatures.features, &context.templateFeatures.global)) {
    *rejectDetail = kEngineRejectDetail;
    return WINBIO_E_BAD_CAPTURE;
  }
  if (held && !usable) return WINBIO_E_UNSUPPORTED_DATA_FORMAT;
  if (usable && EnrollmentEntryCount(context.enrollmentTemplate.data(), context.enrollmentTemplate.size()) >=
                    kMaxEnrollmentEntries) {
    return kTemplateFull;
  }

  std::vector<std::uint8_t> entry(context.maxTemplateSize, 0);
  WipeOnExit wipeEntry{entry};
  const std::size_t length = EncodeCompactTemplate(context.extractorState, *context.current.features,
                                                   context.current.global->ridgeDensity, entry.data(), entry.size());
  // An entry that the matcher could never use does not make an enrollment ready.
  if (length == 0 || CompactTemplateMinutiaCount(entry.data(), length) < kFewestUsableMinutiae) {
    *rejectDetail = kEngineRejectDetail;
    return WINBIO_E_BAD_CAPTURE;
  }
  std::vector<std::uint8_t> grown = context.enrollmentTemplate.copy();
  WipeOnExit wipeGrown{grown};
  if (!AppendEnrollmentEntry(grown, entry.data(), length)) return WINBIO_E_BAD_CAPTURE;
  context.enrollmentTemplate.take(grown);
  return S_OK;
}

HRESULT EnrollmentStatus(EngineContext& context, WINBIO_REJECT_DETAIL* rejectDetail) {
  if (context.enrollmentSampleCount == 0) return WINBIO_I_MORE_DATA;
  if (context.enrollmentTemplate.empty()) {
    *rejectDetail = kEngineRejectDetail;
    return WINBIO_E_BAD_CAPTURE;
  }
  _AdapterReleaseFeatures(context.templateFeatures);
  return S_OK;
}

// The sample must show the finger of the last identification, if one is held; on success
// the first-capture copy is released.
HRESULT CheckFirstCapture(EngineContext& context) {
  auto guard = FirstCaptureFeatures().lock();
  FeaturePair& first = guard.pair();
  if (!first.held()) return S_OK;
  if (!_AdapterEnsureFeatures(context.templateFeatures) || !_AdapterEnsureFeatures(context.altFeatures)) {
    return E_OUTOFMEMORY;
  }
  CopyFeatureSet(*context.current.features, *context.templateFeatures.features);
  CopyFeatureSet(*first.features, *context.altFeatures.features);
  MatchResult result;
  const int score = MatchFeatureSets(*context.templateFeatures.features, *context.altFeatures.features,
                                     *context.workspace, context.matchParameters, result);
  if (score < MatchThreshold(context.securityLevel)) return WINBIO_E_BAD_CAPTURE;
  _AdapterReleaseFeatures(first);
  return S_OK;
}

}  // namespace

HRESULT CreateEnrollment(WINBIO_PIPELINE* Pipeline) noexcept {
  if (Pipeline == nullptr) return E_POINTER;
  EngineContext* context = ContextOf(Pipeline);
  if (context == nullptr) return WINBIO_E_INVALID_OPERATION;
  if (context->enrollmentInProgress != 0) return S_OK;
  context->enrollmentTemplate.clear();
  context->enrollmentSampleCount = 0;
  context->enrollmentInProgress = 1;
  return S_OK;
}

HRESULT UpdateEnrollment(WINBIO_PIPELINE* Pipeline, WINBIO_REJECT_DETAIL* RejectDetail) noexcept {
  if (Pipeline == nullptr || RejectDetail == nullptr) return E_POINTER;
  EngineContext* context = ContextOf(Pipeline);
  if (!EnrollmentOpen(context)) return WINBIO_E_INVALID_DEVICE_STATE;
  if (!context->current.held()) {
    *RejectDetail = kEngineRejectDetail;
    return WINBIO_E_BAD_CAPTURE;
  }
  try {
    if (const HRESULT hr = CheckFirstCapture(*context); FAILED(hr)) return hr;
    const HRESULT appended = _AdapterAppendSampleToEnrollment(*context, RejectDetail);
    if (FAILED(appended)) return appended;
    if (appended != kTemplateFull) ++context->enrollmentSampleCount;
    return EnrollmentStatus(*context, RejectDetail);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT GetEnrollmentStatus(WINBIO_PIPELINE* Pipeline, WINBIO_REJECT_DETAIL* RejectDetail) noexcept {
  if (Pipeline == nullptr || RejectDetail == nullptr) return E_POINTER;
  EngineContext* context = ContextOf(Pipeline);
  if (!EnrollmentOpen(context)) return WINBIO_E_INVALID_DEVICE_STATE;
  return EnrollmentStatus(*context, RejectDetail);
}

HRESULT GetEnrollmentHash(WINBIO_PIPELINE*, UCHAR**, SIZE_T*) noexcept {
  return E_NOTIMPL;
}

HRESULT CheckForDuplicate(WINBIO_PIPELINE* Pipeline, WINBIO_IDENTITY* Identity, WINBIO_BIOMETRIC_SUBTYPE* SubFactor,
                          BOOLEAN* Duplicate) noexcept {
  if (Pipeline == nullptr || Identity == nullptr || SubFactor == nullptr || Duplicate == nullptr) return E_POINTER;
  EngineContext* context = ContextOf(Pipeline);
  if (!EnrollmentOpen(context)) return WINBIO_E_INVALID_DEVICE_STATE;
  std::memset(Identity, 0, sizeof(WINBIO_IDENTITY));
  *SubFactor = 0;
  *Duplicate = FALSE;
  context->skippedRecords = 0;

  auto settle = [](HRESULT hr) { return hr == WINBIO_E_DATABASE_NO_RESULTS ? S_OK : hr; };
  HRESULT hr = CallStorage(Pipeline, &WINBIO_STORAGE_INTERFACE::QueryByContent, WINBIO_SUBTYPE_ANY,
                           static_cast<ULONG*>(nullptr), SIZE_T{0});
  if (FAILED(hr)) return settle(hr);
  WINBIO_STORAGE_RECORD record{};
  bool duplicate = false;
  try {
    hr = FindStoredRecord(
        Pipeline,
        [context](const WINBIO_STORAGE_RECORD& stored, bool& hit) {
          return _AdapterCompareTemplateToEnrollmentTemplate(*context, stored.TemplateBlob, stored.TemplateBlobSize,
                                                             hit);
        },
        record, duplicate);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  if (FAILED(hr)) return settle(hr);
  if (duplicate) {
    if (record.Identity != nullptr) std::memcpy(Identity, record.Identity, sizeof(WINBIO_IDENTITY));
    *SubFactor = record.SubFactor;
    *Duplicate = TRUE;
  }
  return S_OK;
}

HRESULT CommitEnrollment(WINBIO_PIPELINE* Pipeline, WINBIO_IDENTITY* Identity, WINBIO_BIOMETRIC_SUBTYPE SubFactor,
                         UCHAR* PayloadBlob, SIZE_T PayloadBlobSize) noexcept {
  if (Pipeline == nullptr || Identity == nullptr) return E_POINTER;
  if (PayloadBlob != nullptr && PayloadBlobSize == 0) return E_INVALIDARG;
  EngineContext* context = ContextOf(Pipeline);
  if (!EnrollmentOpen(context)) return WINBIO_E_INVALID_DEVICE_STATE;
  WINBIO_STORAGE_RECORD record{};
  record.Identity = Identity;
  record.SubFactor = SubFactor;
  record.IndexVector = nullptr;
  record.IndexElementCount = 0;
  record.TemplateBlob = context->enrollmentTemplate.data();
  record.TemplateBlobSize = context->enrollmentTemplate.size();
  record.PayloadBlob = PayloadBlob;
  record.PayloadBlobSize = PayloadBlobSize;
  const HRESULT hr = CallStorage(Pipeline, &WINBIO_STORAGE_INTERFACE::AddRecord, &record);
  if (FAILED(hr)) return hr;
  context->enrollmentInProgress = 0;
  return S_OK;
}

HRESULT DiscardEnrollment(WINBIO_PIPELINE* Pipeline) noexcept {
  if (Pipeline == nullptr) return E_POINTER;
  EngineContext* context = ContextOf(Pipeline);
  if (!EnrollmentOpen(context)) return WINBIO_E_INVALID_DEVICE_STATE;
  context->enrollmentInProgress = 0;
  return S_OK;
}

}  // namespace engine::adapter

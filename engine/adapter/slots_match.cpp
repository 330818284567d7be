// VerifyFeatureSet and IdentifyFeatureSet.
#include <cstring>
#include <new>

#include "engine/adapter/engine_context.h"
#include "engine/adapter/engine_slots.h"
#include "engine/adapter/storage_calls.h"
#include "engine/adapter/template_compare.h"

namespace engine::adapter {
namespace {

// Replaces the process-wide first-capture copy by a copy of the current features (or just
// releases it when there are none).
HRESULT ReplaceFirstCapture(const EngineContext& context) {
  auto guard = FirstCaptureFeatures().lock();
  FeaturePair& first = guard.pair();
  _AdapterReleaseFeatures(first);
  if (!context.current.held()) return S_OK;
  if (!_AdapterAllocateFeatures(first)) return E_OUTOFMEMORY;
  CopyFeatureSet(*context.current.features, *first.features);
  return S_OK;
}

}  // namespace

HRESULT VerifyFeatureSet(WINBIO_PIPELINE* Pipeline, WINBIO_IDENTITY* Identity, WINBIO_BIOMETRIC_SUBTYPE SubFactor,
                         BOOLEAN* Match, UCHAR** PayloadBlob, SIZE_T* PayloadBlobSize, UCHAR** HashValue,
                         SIZE_T* HashSize, WINBIO_REJECT_DETAIL* RejectDetail) noexcept {
  if (Pipeline == nullptr || Identity == nullptr || Match == nullptr || PayloadBlob == nullptr ||
      PayloadBlobSize == nullptr || HashValue == nullptr || HashSize == nullptr || RejectDetail == nullptr) {
    return E_POINTER;
  }
  *Match = FALSE;
  *PayloadBlob = nullptr;
  *PayloadBlobSize = 0;
  *HashValue = nullptr;
  *HashSize = 0;
  *RejectDetail = 0;
  EngineContext* context = ContextOf(Pipeline);
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  if (context->enrollmentInProgress != 0) return WINBIO_E_ENROLLMENT_IN_PROGRESS;
  if (SubFactor == 0) return E_INVALIDARG;

  auto settle = [](HRESULT hr) { return hr == WINBIO_E_DATABASE_NO_RESULTS ? WINBIO_E_NO_MATCH : hr; };
  HRESULT hr = CallStorage(Pipeline, &WINBIO_STORAGE_INTERFACE::QueryBySubject, Identity, SubFactor);
  if (FAILED(hr)) return settle(hr);
  hr = CallStorage(Pipeline, &WINBIO_STORAGE_INTERFACE::FirstRecord);
  if (FAILED(hr)) return settle(hr);
  WINBIO_STORAGE_RECORD record{};
  hr = CallStorage(Pipeline, &WINBIO_STORAGE_INTERFACE::GetCurrentRecord, &record);
  if (FAILED(hr)) return settle(hr);

  bool match = false;
  bool probePrepared = false;
  try {
    hr = _AdapterCompareTemplateToCurrentFeatureSet(*context, record.TemplateBlob, record.TemplateBlobSize, match,
                                                    RejectDetail, probePrepared);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  if (FAILED(hr)) return settle(hr);
  *Match = match ? TRUE : FALSE;
  *PayloadBlob = record.PayloadBlob;
  *PayloadBlobSize = record.PayloadBlobSize;
  return match ? S_OK : WINBIO_E_NO_MATCH;
}

HRESULT IdentifyFeatureSet(WINBIO_PIPELINE* Pipeline, WINBIO_IDENTITY* Identity, WINBIO_BIOMETRIC_SUBTYPE* SubFactor,
                           UCHAR** PayloadBlob, SIZE_T* PayloadBlobSize, UCHAR** HashValue, SIZE_T* HashSize,
                           WINBIO_REJECT_DETAIL* RejectDetail) noexcept {
  if (Pipeline == nullptr || Identity == nullptr || SubFactor == nullptr || PayloadBlob == nullptr ||
      PayloadBlobSize == nullptr || HashValue == nullptr || HashSize == nullptr || RejectDetail == nullptr) {
    return E_POINTER;
  }
  std::memset(Identity, 0, sizeof(WINBIO_IDENTITY));
  *SubFactor = 0;
  *PayloadBlob = nullptr;
  *PayloadBlobSize = 0;
  *HashValue = nullptr;
  *HashSize = 0;
  *RejectDetail = 0;
  EngineContext* context = ContextOf(Pipeline);
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  if (context->enrollmentInProgress != 0) return WINBIO_E_ENROLLMENT_IN_PROGRESS;

  auto settle = [](HRESULT hr) { return hr == WINBIO_E_DATABASE_NO_RESULTS ? WINBIO_E_UNKNOWN_ID : hr; };
  const HRESULT query = CallStorage(Pipeline, &WINBIO_STORAGE_INTERFACE::QueryByContent, WINBIO_SUBTYPE_ANY,
                                    static_cast<ULONG*>(nullptr), SIZE_T{0});
  if (const HRESULT hr = ReplaceFirstCapture(*context); FAILED(hr)) return hr;
  if (FAILED(query)) return settle(query);

  bool probePrepared = false;
  WINBIO_STORAGE_RECORD record{};
  bool match = false;
  HRESULT hr = S_OK;
  try {
    hr = FindStoredRecord(
        Pipeline,
        [context, RejectDetail, &probePrepared](const WINBIO_STORAGE_RECORD& stored, bool& hit) {
          return _AdapterCompareTemplateToCurrentFeatureSet(*context, stored.TemplateBlob, stored.TemplateBlobSize, hit,
                                                            RejectDetail, probePrepared);
        },
        record, match);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  if (FAILED(hr)) return settle(hr);
  if (!match) return WINBIO_E_UNKNOWN_ID;
  if (record.Identity != nullptr) std::memcpy(Identity, record.Identity, sizeof(WINBIO_IDENTITY));
  *SubFactor = record.SubFactor;
  *PayloadBlob = record.PayloadBlob;
  *PayloadBlobSize = record.PayloadBlobSize;
  return S_OK;
}

}  // namespace engine::adapter

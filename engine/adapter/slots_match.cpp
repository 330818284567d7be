// VerifyFeatureSet and IdentifyFeatureSet.
#include <cstring>
#include <new>

#include "engine/adapter/engine_context.h"
#include "engine/adapter/engine_slots.h"
#include "engine/adapter/gallery_cache.h"
#include "engine/adapter/storage_calls.h"
#include "engine/adapter/template_compare.h"
#include "engine/match/matcher.h"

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

// Reads every record of the query into the kept gallery, rebuilding those whose bytes
// changed; records past the end of the walk are forgotten.
HRESULT ReadGallery(WINBIO_PIPELINE* pipeline, EngineContext& context, IdentifyState& state) {
  SIZE_T count = 0;
  HRESULT hr = CallStorage(pipeline, &WINBIO_STORAGE_INTERFACE::GetRecordCount, &count);
  if (FAILED(hr)) return hr;
  hr = CallStorage(pipeline, &WINBIO_STORAGE_INTERFACE::FirstRecord);
  if (FAILED(hr)) return hr;
  std::size_t read = 0;
  while (read < count) {
    WINBIO_STORAGE_RECORD record{};
    hr = CallStorage(pipeline, &WINBIO_STORAGE_INTERFACE::GetCurrentRecord, &record);
    if (FAILED(hr)) return hr;
    state.gallery.Refresh(read++, record.TemplateBlob, record.TemplateBlob != nullptr ? record.TemplateBlobSize : 0,
                          context.matchParameters, context.workspace->gallery, state.decoded, state.turned);
    if (read == count) break;
    hr = CallStorage(pipeline, &WINBIO_STORAGE_INTERFACE::NextRecord);
    if (hr == WINBIO_E_DATABASE_NO_MORE_RECORDS) break;
    if (FAILED(hr)) return hr;
  }
  state.gallery.Truncate(read);
  return S_OK;
}

// The record at `index` of the last query's walk.
HRESULT RecordAt(WINBIO_PIPELINE* pipeline, std::size_t index, WINBIO_STORAGE_RECORD& record) {
  HRESULT hr = CallStorage(pipeline, &WINBIO_STORAGE_INTERFACE::FirstRecord);
  for (std::size_t i = 0; SUCCEEDED(hr) && i < index; ++i)
    hr = CallStorage(pipeline, &WINBIO_STORAGE_INTERFACE::NextRecord);
  if (FAILED(hr)) return hr;
  return CallStorage(pipeline, &WINBIO_STORAGE_INTERFACE::GetCurrentRecord, &record);
}

// Identification over the kept gallery: unusable stored records are passed over (and
// counted); the first record in walk order that matches is the answer.
HRESULT _AdapterIdentify(WINBIO_PIPELINE* pipeline, EngineContext& context, WINBIO_REJECT_DETAIL* rejectDetail,
                         WINBIO_STORAGE_RECORD& found, bool& match) {
  match = false;
  context.skippedRecords = 0;
  if (!context.identify) context.identify = std::make_shared<IdentifyState>();
  IdentifyState& state = *context.identify;
  if (const HRESULT hr = ReadGallery(pipeline, context, state); FAILED(hr)) return hr;
  const GalleryCache& gallery = state.gallery;
  if (gallery.size() == 0) return S_OK;
  if (!_AdapterCurrentUsable(context)) {
    *rejectDetail = kEngineRejectDetail;
    return WINBIO_E_BAD_CAPTURE;
  }
  for (std::size_t i = 0; i < gallery.size(); ++i) context.skippedRecords += gallery[i].usable ? 0 : 1;
  PrepareProbe(*context.current.features, *context.workspace, context.matchParameters);
  const std::size_t hit = FindFirstMatch(state, *context.current.features, *context.workspace, context.matchParameters,
                                         MatchThreshold(context.securityLevel), context.identifyThreads);
  if (hit == gallery.size()) return S_OK;
  if (const HRESULT hr = RecordAt(pipeline, hit, found); FAILED(hr)) return hr;
  match = true;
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

  WINBIO_STORAGE_RECORD record{};
  bool match = false;
  try {
    const HRESULT hr = _AdapterIdentify(Pipeline, *context, RejectDetail, record, match);
    if (FAILED(hr)) return settle(hr);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  if (!match) return WINBIO_E_UNKNOWN_ID;
  if (record.Identity != nullptr) std::memcpy(Identity, record.Identity, sizeof(WINBIO_IDENTITY));
  *SubFactor = record.SubFactor;
  *PayloadBlob = record.PayloadBlob;
  *PayloadBlobSize = record.PayloadBlobSize;
  return S_OK;
}

}  // namespace engine::adapter

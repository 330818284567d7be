// AcceptSampleData and ExportEngineData.
#include <cstring>
#include <new>
#include <utility>

#include "engine/adapter/engine_context.h"
#include "engine/adapter/engine_slots.h"
#include "engine/adapter/sample_image.h"
#include "engine/adapter/sample_record.h"
#include "engine/extract/extract.h"

namespace engine::adapter {
namespace {

constexpr int kScalePercent = 100;

// A working image whose pixels are wiped when it goes.
struct WipedImage {
  WorkingImage image;
  ~WipedImage() { Wipe(image.pixels.data(), image.pixels.size()); }
};

}  // namespace

HRESULT AcceptSampleData(WINBIO_PIPELINE* Pipeline, WINBIO_BIR* SampleBuffer, SIZE_T SampleSize,
                         WINBIO_BIR_PURPOSE Purpose, WINBIO_REJECT_DETAIL* RejectDetail) noexcept {
  if (Pipeline == nullptr || SampleBuffer == nullptr || RejectDetail == nullptr) return E_POINTER;
  EngineContext* context = ContextOf(Pipeline);
  if (context == nullptr || SampleSize == 0 || Purpose == 0) return E_INVALIDARG;

  FeaturePair fresh;
  if (!_AdapterAllocateFeatures(fresh)) return E_OUTOFMEMORY;

  const auto* bytes = reinterpret_cast<const std::uint8_t*>(SampleBuffer);
  SampleRecord record;
  if (const HRESULT hr = ReadSampleRecord(bytes, SampleSize, record); FAILED(hr)) return hr;

  try {
    WipedImage work{WorkingImage(ResampledLength(record.width), ResampledLength(record.height))};
    WorkingImage& image = work.image;
    ResampleImage(record.pixels, record.width, record.height, kSampleResolution, image.rowTable(), image.width,
                  image.height, kWorkingResolution);
    if (!_AdapterCheckImageContrast(image.rowTable(), image.width, image.height)) {
      *RejectDetail = kEngineRejectDetail;
      return WINBIO_E_BAD_CAPTURE;
    }
    const int extracted =
        ExtractFeatures(context->extractorState, image.width, image.height, image.rowTable(), kScalePercent,
                        fresh.features, fresh.global, static_cast<int>(context->maxTemplateSize), kQualityMode);
    if (extracted == 0) {
      // No usable features: the following slots must not fall back on an earlier sample.
      _AdapterReleaseFeatures(context->current);
      return S_OK;
    }
    std::vector<std::uint8_t> copy(bytes, bytes + record.recordLength);
    context->current = std::move(fresh);
    context->lastSample.take(copy);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT ExportEngineData(WINBIO_PIPELINE* Pipeline, WINBIO_BIR_DATA_FLAGS Flags, WINBIO_BIR* SampleBuffer,
                         SIZE_T* SampleSize) noexcept {
  if (Pipeline == nullptr || SampleBuffer == nullptr || SampleSize == nullptr) return E_POINTER;
  EngineContext* context = ContextOf(Pipeline);
  if (context == nullptr || context->lastSample.empty()) return WINBIO_E_INVALID_DEVICE_STATE;
  const std::size_t needed = context->lastSample.size();
  if (*SampleSize < needed) {
    *SampleSize = needed;
    return E_INVALIDARG;
  }
  const unsigned levels = WINBIO_DATA_FLAG_RAW | WINBIO_DATA_FLAG_INTERMEDIATE | WINBIO_DATA_FLAG_PROCESSED;
  const bool raw = (Flags & WINBIO_DATA_FLAG_RAW) != 0;
  if ((Flags & levels) == 0 || (raw && (Flags & (WINBIO_DATA_FLAG_PRIVACY | WINBIO_DATA_FLAG_INTEGRITY)) != 0)) {
    return E_INVALIDARG;
  }
  std::memcpy(SampleBuffer, context->lastSample.data(), needed);
  return S_OK;
}

}  // namespace engine::adapter

// Attach, Detach, ClearContext and the query and setting slots.
#include <new>

#include "engine/adapter/engine_context.h"
#include "engine/adapter/engine_interface.h"
#include "engine/adapter/engine_slots.h"
#include "platform/engine_control.h"

namespace engine::adapter {
namespace {

void DestroyContext(EngineContext* context) {
  _AdapterReleaseContextData(*context);
  FreeMatchWorkspace(context->workspace);
  context->workspace = nullptr;
  delete context;
}

}  // namespace

HRESULT Attach(WINBIO_PIPELINE* Pipeline) noexcept {
  if (Pipeline == nullptr) return E_POINTER;
  if (Pipeline->EngineContext != nullptr || Pipeline->EngineHandle != INVALID_HANDLE_VALUE) {
    return WINBIO_E_INVALID_DEVICE_STATE;
  }
  auto* context = new (std::nothrow) EngineContext();
  if (context == nullptr) return E_OUTOFMEMORY;
  context->matchParameters = kDefaultMatchParameters;
  context->workspace = AllocateMatchWorkspace();
  if (context->workspace == nullptr || !_AdapterAllocateFeatures(context->templateFeatures) ||
      !_AdapterAllocateFeatures(context->altFeatures)) {
    DestroyContext(context);
    return E_OUTOFMEMORY;
  }
  ReleaseFirstCapture();
  Pipeline->EngineContext = reinterpret_cast<WINIBIO_ENGINE_CONTEXT*>(context);
  Pipeline->EngineHandle = nullptr;
  return S_OK;
}

HRESULT Detach(WINBIO_PIPELINE* Pipeline) noexcept {
  if (Pipeline == nullptr) return E_POINTER;
  EngineContext* context = ContextOf(Pipeline);
  if (context == nullptr) return S_OK;
  Pipeline->EngineContext = nullptr;
  Pipeline->EngineHandle = INVALID_HANDLE_VALUE;
  ReleaseFirstCapture();
  DestroyContext(context);
  return S_OK;
}

HRESULT ClearContext(WINBIO_PIPELINE* Pipeline) noexcept {
  if (Pipeline == nullptr) return E_POINTER;
  if (EngineContext* context = ContextOf(Pipeline)) {
    _AdapterReleaseContextData(*context);
    context->enrollmentSampleCount = 0;
    context->enrollmentInProgress = 0;
  }
  return S_OK;
}

HRESULT QueryPreferredFormat(WINBIO_PIPELINE* Pipeline, WINBIO_REGISTERED_FORMAT* StandardFormat,
                             GUID* VendorFormat) noexcept {
  if (Pipeline == nullptr || StandardFormat == nullptr || VendorFormat == nullptr) return E_POINTER;
  StandardFormat->Owner = WINBIO_ANSI_381_FORMAT_OWNER;
  StandardFormat->Type = WINBIO_ANSI_381_FORMAT_TYPE;
  *VendorFormat = kEngineVendorFormat;
  return S_OK;
}

HRESULT QueryIndexVectorSize(WINBIO_PIPELINE* Pipeline, SIZE_T* IndexElementCount) noexcept {
  if (Pipeline == nullptr || IndexElementCount == nullptr) return E_POINTER;
  *IndexElementCount = 0;
  return S_OK;
}

HRESULT QueryHashAlgorithms(WINBIO_PIPELINE*, SIZE_T*, SIZE_T*, UCHAR**) noexcept {
  return E_NOTIMPL;
}

HRESULT SetHashAlgorithm(WINBIO_PIPELINE*, SIZE_T, UCHAR*) noexcept {
  return E_NOTIMPL;
}

HRESULT QuerySampleHint(WINBIO_PIPELINE* Pipeline, SIZE_T* SampleHint) noexcept {
  if (Pipeline == nullptr || SampleHint == nullptr) return E_POINTER;
  *SampleHint = 1;
  return S_OK;
}

HRESULT ControlUnit(WINBIO_PIPELINE* Pipeline, ULONG ControlCode, UCHAR* SendBuffer, SIZE_T, UCHAR* ReceiveBuffer,
                    SIZE_T ReceiveBufferSize, SIZE_T* ReceiveDataSize, ULONG* OperationStatus) noexcept {
  if (Pipeline == nullptr || SendBuffer == nullptr || ReceiveBuffer == nullptr || ReceiveDataSize == nullptr ||
      OperationStatus == nullptr) {
    return E_POINTER;
  }
  const EngineContext* context = ContextOf(Pipeline);
  if (ControlCode != kEngineControlSkippedRecords || context == nullptr) return E_INVALIDARG;
  if (ReceiveBufferSize < 4) return E_INVALIDARG;
  const std::uint32_t skipped = context->skippedRecords;
  for (int b = 0; b < 4; ++b) ReceiveBuffer[b] = static_cast<UCHAR>(skipped >> (8 * b));
  *ReceiveDataSize = 4;
  *OperationStatus = 0;
  return S_OK;
}

HRESULT ControlUnitPrivileged(WINBIO_PIPELINE* Pipeline, ULONG ControlCode, UCHAR* SendBuffer, SIZE_T SendBufferSize,
                              UCHAR* ReceiveBuffer, SIZE_T ReceiveBufferSize, SIZE_T* ReceiveDataSize,
                              ULONG* OperationStatus) noexcept {
  return ControlUnit(Pipeline, ControlCode, SendBuffer, SendBufferSize, ReceiveBuffer, ReceiveBufferSize,
                     ReceiveDataSize, OperationStatus);
}

}  // namespace engine::adapter

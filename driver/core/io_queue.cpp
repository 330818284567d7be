#include "driver/core/io_queue.h"

#include "driver/core/biometric_device.h"
#include "driver/diag/log.h"
#include "driver/diag/trace.h"
#include "platform/winbio_types.h"

namespace driver {

namespace {

constexpr std::uint32_t kVendorRange = 0x00440000;
constexpr std::uint32_t kControlUnitBits = 0x00442000;

void CompleteUnsupported(IWDFIoRequest* request) {
  WriteLog("[%s(%d)]Unsupported IOCTL\n", "OnDeviceIoControl", __LINE__);
  request->Complete(HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION));
}

}  // namespace

HRESULT CBiometricIoQueue::CreateInstanceAndInitialize(IWDFDevice* fxDevice, CBiometricDevice* device,
                                                       CBiometricIoQueue** queue) {
  if (queue == nullptr) return E_POINTER;
  *queue = nullptr;
  if (fxDevice == nullptr) {
    TraceQueueError(QueueTrace::NoFrameworkDevice);
    return E_INVALIDARG;
  }
  if (device == nullptr) {
    TraceQueueError(QueueTrace::NoDeviceObject);
    return E_INVALIDARG;
  }
  auto* object = new (std::nothrow) CBiometricIoQueue();
  if (object == nullptr) return E_OUTOFMEMORY;

  IUnknown* callback = nullptr;
  HRESULT hr = object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&callback));
  IWDFIoQueue* fxQueue = nullptr;
  if (SUCCEEDED(hr)) {
    hr = fxDevice->CreateIoQueue(callback, false, WdfIoQueueDispatchParallel, false, false, &fxQueue);
    if (SUCCEEDED(hr) && fxQueue == nullptr) hr = E_UNEXPECTED;
  }
  SafeRelease(callback);
  if (FAILED(hr)) {
    TraceQueueError(QueueTrace::QueueCreationFailed);
    object->Release();
    return hr;
  }
  hr = fxDevice->ConfigureRequestDispatching(fxQueue, WdfRequestDeviceIoControl, true);
  if (FAILED(hr)) {
    fxQueue->Release();
    object->Release();
    return hr;
  }
  object->m_FxQueue = fxQueue;
  object->m_BiometricDevice = device;
  // The framework keeps its queue alive; the plain pointer suffices.
  fxQueue->Release();
  *queue = object;
  return S_OK;
}

HRESULT CBiometricIoQueue::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IQueueCallbackDeviceIoControl)) {
    *object = static_cast<IQueueCallbackDeviceIoControl*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

std::uint32_t CBiometricIoQueue::AddRef() {
  return refs_.Add();
}

std::uint32_t CBiometricIoQueue::Release() {
  const std::uint32_t left = refs_.Drop();
  if (left == 0) delete this;
  return left;
}

void CBiometricIoQueue::OnDeviceIoControl(IWDFIoQueue*, IWDFIoRequest* request, std::uint32_t controlCode, std::size_t,
                                          std::size_t) {
  WriteLog("[%s(%d)] IN m_BiometricDevice = 0x%X\n", __func__, __LINE__, LogAddress(m_BiometricDevice));
  if (request == nullptr) return;
  CBiometricDevice* device = m_BiometricDevice;
  if (device == nullptr) {
    WriteLog("[%s(%d)]NULL pointer to device object.\n", __func__, __LINE__);
    request->Complete(E_POINTER);
    return;
  }
  WriteLog("[%s(%d)](%X) ControlCode = 0x%X\n", __func__, __LINE__, LogAddress(device), controlCode);
  switch (controlCode) {
    case IOCTL_BIOMETRIC_GET_ATTRIBUTES:
      device->OnGetAttributes(request);
      return;
    case IOCTL_BIOMETRIC_RESET:
      device->OnReset(request);
      return;
    case IOCTL_BIOMETRIC_CALIBRATE:
      device->OnCalibrate(request);
      return;
    case IOCTL_BIOMETRIC_GET_SENSOR_STATUS:
      device->OnGetSensorStatus(request);
      return;
    case IOCTL_BIOMETRIC_CAPTURE_DATA:
      device->OnCaptureData(request);
      return;
    case IOCTL_BIOMETRIC_UPDATE_FIRMWARE:
      device->OnUpdateFirmware(request);
      return;
    case IOCTL_BIOMETRIC_GET_SUPPORTED_ALGORITHMS:
      device->OnGetSupportedAlgorithms(request);
      return;
    case IOCTL_BIOMETRIC_GET_INDICATOR:
      device->OnGetIndicator(request);
      return;
    case IOCTL_BIOMETRIC_SET_INDICATOR:
      device->OnSetIndicator(request);
      return;
    default:
      break;
  }
  if ((controlCode & 0xFFFF0000u) == kVendorRange) {
    WriteLog("[%s(%d)] Vendor command(ControlCode = 0x%X)\n", __func__, __LINE__, controlCode);
    if ((controlCode & kControlUnitBits) == kControlUnitBits) {
      device->OnControlUnit(request);
      return;
    }
  } else {
    WriteLog("[%s(%d)] Legacy control units not supported(ControlCode = 0x%X)\n", __func__, __LINE__, controlCode);
  }
  CompleteUnsupported(request);
}

}  // namespace driver

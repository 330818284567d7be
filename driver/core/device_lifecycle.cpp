// Creation, configuration, hardware preparation and release, and destruction
// of the device object, with its COM plumbing.
#include <mutex>
#include <new>
#include <vector>

#include "driver/core/biometric_device.h"
#include "driver/core/io_queue.h"
#include "driver/diag/log.h"
#include "driver/sensor/sensor_factory.h"
#include "platform/clock.h"

namespace driver {

namespace {

constexpr DWORD kPrepareDelayMs = 3000;
constexpr DWORD kDestroyWaitMs = 1000;
constexpr std::uint16_t kEnglishUs = 0x0409;

}  // namespace

CBiometricDevice::CBiometricDevice() = default;

HRESULT CBiometricDevice::CreateInstanceAndInitialize(IWDFDriver* fxDriver, IWDFDeviceInitialize* fxDeviceInit,
                                                      CBiometricDevice** device) {
  if (device == nullptr) return E_POINTER;
  *device = nullptr;
  // The first device of the process names the log file after the local time.
  InitProcessLogFileName();
  WriteLog("[%s(%d)]IN(FxDriver=%X, FxDeviceInit=%X)\n", __func__, __LINE__, LogAddress(fxDriver),
           LogAddress(fxDeviceInit));
  auto* object = new (std::nothrow) CBiometricDevice();
  HRESULT hr = object != nullptr ? S_OK : E_OUTOFMEMORY;
  if (SUCCEEDED(hr)) {
    hr = object->Initialize(fxDriver, fxDeviceInit);
    if (FAILED(hr)) {
      object->Release();
    } else {
      *device = object;
    }
  }
  WriteLog("[%s(%d)]DONE (result=0x%X)\n", __func__, __LINE__, hr);
  return hr;
}

HRESULT CBiometricDevice::Initialize(IWDFDriver* fxDriver, IWDFDeviceInitialize* fxDeviceInit) {
  WriteLog("[%s(%d)](%X) IN\n", __func__, __LINE__, LogAddress(this));
  HRESULT hr = fxDriver != nullptr && fxDeviceInit != nullptr ? S_OK : E_INVALIDARG;
  if (SUCCEEDED(hr)) {
    fxDeviceInit->SetPowerPolicyOwnership(true);
    IUnknown* callback = nullptr;
    hr = QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&callback));
    IWDFDevice* fxDevice = nullptr;
    if (SUCCEEDED(hr)) hr = fxDriver->CreateDevice(fxDeviceInit, callback, &fxDevice);
    if (SUCCEEDED(hr) && fxDevice == nullptr) hr = E_UNEXPECTED;
    SafeRelease(callback);
    if (SUCCEEDED(hr)) {
      m_FxDevice = fxDevice;
      // The framework keeps its device alive for as long as we exist.
      fxDevice->Release();
    }
  }
  WriteLog("[%s(%d)](%X) DONE(result = %x)\n", __func__, __LINE__, LogAddress(this), hr);
  return hr;
}

HRESULT CBiometricDevice::Configure() {
  WriteLog("[%s(%d)](%X) IN\n", __func__, __LINE__, LogAddress(this));
  HRESULT hr = CBiometricIoQueue::CreateInstanceAndInitialize(m_FxDevice, this, &m_IoQueue);
  WriteLog("[%s(%d)] m_IoQueue = 0x%X\n", __func__, __LINE__, LogAddress(m_IoQueue));
  if (SUCCEEDED(hr)) {
    hr = m_FxDevice->CreateDeviceInterface(&GUID_DEVINTERFACE_BIOMETRIC_READER, nullptr);
    WriteLog("[%s(%d)]CreateDeviceInterface = %p\n", __func__, __LINE__,
             reinterpret_cast<void*>(static_cast<std::uintptr_t>(static_cast<std::uint32_t>(hr))));
  }
  if (SUCCEEDED(hr)) {
    hr = m_FxDevice->AssignDeviceInterfaceState(&GUID_DEVINTERFACE_BIOMETRIC_READER, nullptr, true);
    WriteLog("[%s(%d)]AssignDeviceInterfaceState = %p\n", __func__, __LINE__,
             reinterpret_cast<void*>(static_cast<std::uintptr_t>(static_cast<std::uint32_t>(hr))));
  }
  WriteLog("[%s(%d)](%X) DONE(result = %x)\n", __func__, __LINE__, LogAddress(this), hr);
  return hr;
}

IWDFIoQueue* CBiometricDevice::FxQueue() const {
  return m_IoQueue != nullptr ? m_IoQueue->m_FxQueue : nullptr;
}

HRESULT CBiometricDevice::CreateUsbIoTargets() {
  return m_Usb.CreateUsbIoTargets(m_FxDevice);
}

HRESULT CBiometricDevice::SetPowerManagement() {
  WriteLog("[%s(%d)] IN\n", __func__, __LINE__);
  return S_OK;
}

HRESULT CBiometricDevice::OnPrepareHardware(IWDFDevice*) {
  WriteLog("[%s(%d)] IN\n", __func__, __LINE__);
  // The sensor needs time after enumeration before it answers.
  Sleep(kPrepareDelayMs);

  HRESULT hr = m_FxDevice != nullptr ? S_OK : E_UNEXPECTED;
  std::vector<char16_t> name;
  if (SUCCEEDED(hr)) {
    std::uint32_t length = 0;
    hr = m_FxDevice->RetrieveDeviceName(nullptr, &length);
    if (hr == HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)) hr = S_OK;
    if (FAILED(hr)) {
      WriteLog("[%s(%d)] RetrieveDeviceName (getting size) failed (0x%x)\n", __func__, __LINE__, hr);
    } else {
      try {
        name.assign(static_cast<std::size_t>(length) + 1, u'\0');
      } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
      }
    }
    if (SUCCEEDED(hr)) {
      hr = m_FxDevice->RetrieveDeviceName(name.data(), &length);
      if (FAILED(hr)) {
        WriteLog("[%s(%d)] RetrieveDeviceName failed (0x%x)\n", __func__, __LINE__, hr);
      } else {
        name.back() = u'\0';
        WriteLogW(u"DeviceName = %s\n", name.data());
        hr = CreateUsbIoTargets();
      }
    }
  }
  if (FAILED(hr)) {
    WriteLog("[%s(%d)] CreateUsbIoTargets failed\n", __func__, __LINE__);
  } else {
    std::uint32_t size = sizeof m_Speed;
    hr = m_Usb.m_pIUsbTargetDevice->RetrieveDeviceInformation(DEVICE_SPEED, &size, &m_Speed);
    if (FAILED(hr)) {
      WriteLog("[%s(%d)] RetrieveDeviceInformation failed (0x%x)\n", __func__, __LINE__, hr);
    } else {
      WriteLog("[%s(%d)] Speed = %d\n", __func__, __LINE__, m_Speed);
      hr = SetPowerManagement();
    }
  }
  if (SUCCEEDED(hr)) {
    // An unreadable descriptor keeps the previous content (product 0 at
    // first), which selects the controller family.
    USB_DEVICE_DESCRIPTOR descriptor{};
    std::uint32_t size = sizeof descriptor;
    if (SUCCEEDED(m_Usb.m_pIUsbTargetDevice->RetrieveDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, kEnglishUs, &size,
                                                                &descriptor)) &&
        size >= sizeof descriptor) {
      m_DeviceInfo = descriptor;
    }
    m_pDevice.reset();
    WriteLog("[%s(%d)] m_DeviceInfo.idProduct = 0x%.4X\n", __func__, __LINE__, m_DeviceInfo.idProduct);
    m_pDevice = CreateSensorDevice(m_DeviceInfo.idProduct, this);

    WriteLog("[%s(%d)] m_IoQueue = %p\n", __func__, __LINE__, static_cast<void*>(m_IoQueue));
    if (IWDFIoQueue* queue = FxQueue()) queue->Start();
    m_CurrentSensorStatus = WINBIO_SENSOR_READY;
    m_bReleasing = false;
  }
  WriteLog("[%s(%d)] result = %x\n", __func__, __LINE__, hr);
  return hr;
}

HRESULT CBiometricDevice::OnReleaseHardware(IWDFDevice*) {
  WriteLog("[OnReleaseHardware]\n");
  // No capture request is accepted from here on: one that waited for the
  // previous capture thread would otherwise start a new capture that the
  // queue's stop then waits for.
  m_bReleasing = true;
  m_bCancelCapturing = 1;
  CompletePendingRequest(HRESULT_FROM_WIN32(ERROR_CANCELLED), 0);
  if (IWDFIoQueue* queue = FxQueue()) queue->StopSynchronously();
  m_Usb.DeleteTargetDevice();
  JoinCaptureThread();
  WriteLog("OnReleaseHardware done\n");
  return S_OK;
}

CBiometricDevice::~CBiometricDevice() {
  WriteLog("~CBiometricDevice()\n");
  if (platform::EventPtr busy = m_hBusyEvent.Get()) {
    if (m_bCancelCapturing != 0) {
      WriteLog("Canceling capture...\n");
      m_bCancelCapturing = 1;
      if (busy->Wait(kDestroyWaitMs) == WAIT_OBJECT_0) m_hBusyEvent.Take();
    } else {
      m_hBusyEvent.Take();
    }
  }
  WriteLog("[%s(%d)](%X)DeleteCriticalSection\n", "~CBiometricDevice", __LINE__, LogAddress(this));
  // A capture thread still running would use this object: wait for it.
  m_bCancelCapturing = 1;
  JoinCaptureThread();
  m_pDevice.reset();
  SafeRelease(m_IoQueue);
  WriteLog("[%s(%d)] done.\n", "~CBiometricDevice", __LINE__);
}

HRESULT CBiometricDevice::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IRequestCallbackRequestCompletion)) {
    *object = static_cast<IRequestCallbackRequestCompletion*>(this);
  } else if (IsEqualGUID(iid, IID_IRequestCallbackCancel)) {
    *object = static_cast<IRequestCallbackCancel*>(this);
  } else if (IsEqualGUID(iid, IID_IPnpCallbackHardware)) {
    *object = static_cast<IPnpCallbackHardware*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

std::uint32_t CBiometricDevice::AddRef() {
  return refs_.Add();
}

std::uint32_t CBiometricDevice::Release() {
  const std::uint32_t left = refs_.Drop();
  if (left == 0) delete this;
  return left;
}

}  // namespace driver

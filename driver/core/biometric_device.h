// The device callback object: one per device node. It owns the I/O queue
// callback object, the USB targets' pointers and the sensor family object, and
// answers the biometric driver requests.
//
// Its code is split by concern:
//   device_lifecycle.cpp  creation, configuration, hardware preparation and
//                         release, destruction, COM plumbing
//   device_transfers.cpp  the USB operations the sensor families use
//   simple_handlers.cpp   attributes, reset, calibration, status, unsupported
//   pending_request.cpp   busy state, completion and cancellation of the one
//                         pending capture request
//   capture_*.cpp         the capture request, the capture thread and payload
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "driver/core/com_object.h"
#include "driver/core/load_thread.h"
#include "driver/sensor/sensor_device.h"
#include "driver/sensor/sensor_link.h"
#include "driver/usb/usb_io_targets.h"
#include "platform/threads.h"
#include "platform/umdf/wdf.h"
#include "platform/winbio_types.h"

namespace driver {

class CBiometricIoQueue;
class CaptureRun;

// What OnCaptureData hands to the capture thread.
struct CaptureParams {
  std::uint32_t TimeoutSeconds = 0;
  HRESULT Hresult = S_OK;
  // The pending request's output buffer; cleared under m_RequestLock when the
  // request completes, read by the capture thread without the lock.
  std::atomic<WINBIO_CAPTURE_DATA*> CaptureData{nullptr};
};

// The busy event's slot. The event is created and dropped only by SetBusy;
// waiters take their own reference so that the event outlives their wait.
class BusyEventSlot {
 public:
  platform::EventPtr Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return event_;
  }
  void Put(platform::EventPtr event) {
    std::lock_guard<std::mutex> lock(mutex_);
    event_ = std::move(event);
  }
  platform::EventPtr Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(event_);
  }
  explicit operator bool() const { return Get() != nullptr; }

 private:
  mutable std::mutex mutex_;
  platform::EventPtr event_;
};

class CBiometricDevice final : public IRequestCallbackRequestCompletion,
                               public IRequestCallbackCancel,
                               public IPnpCallbackHardware,
                               public SensorLink {
 public:
  // Sets the process log file name (first device only), creates and
  // initialises the device object. *device receives it with one reference.
  static HRESULT CreateInstanceAndInitialize(IWDFDriver* fxDriver, IWDFDeviceInitialize* fxDeviceInit,
                                             CBiometricDevice** device);
  // Creates the I/O queue and enables the biometric device interface.
  HRESULT Configure();

  // IUnknown
  HRESULT QueryInterface(REFIID iid, void** object) override;
  std::uint32_t AddRef() override;
  std::uint32_t Release() override;

  // IPnpCallbackHardware
  HRESULT OnPrepareHardware(IWDFDevice* fxDevice) override;
  HRESULT OnReleaseHardware(IWDFDevice* fxDevice) override;
  // IRequestCallbackCancel
  void OnCancel(IWDFIoRequest* request) override;
  // IRequestCallbackRequestCompletion
  void OnCompletion(IWDFIoRequest* request, IWDFIoTarget* target, IWDFRequestCompletionParams* params,
                    void* context) override;

  // Request handlers (each completes its request, except OnCaptureData,
  // which leaves it pending).
  void OnGetAttributes(IWDFIoRequest* request);
  void OnReset(IWDFIoRequest* request);
  void OnCalibrate(IWDFIoRequest* request);
  void OnGetSensorStatus(IWDFIoRequest* request);
  void OnCaptureData(IWDFIoRequest* request);
  void OnUpdateFirmware(IWDFIoRequest* request);
  void OnGetSupportedAlgorithms(IWDFIoRequest* request);
  void OnGetIndicator(IWDFIoRequest* request);
  void OnSetIndicator(IWDFIoRequest* request);
  void OnControlUnit(IWDFIoRequest* request);

  // Pending capture request.
  void SetBusy(bool isBusy);
  void CompletePendingRequest(HRESULT hr, std::size_t information);
  // Waits for the capture thread of the last request, if any, and drops it.
  // Never called with m_RequestLock held.
  void JoinCaptureThread();

  // USB discovery and transfers.
  HRESULT CreateUsbIoTargets();
  HRESULT SetPowerManagement();
  HRESULT SendControlTransferSynchronously(WINUSB_SETUP_PACKET* setup, void* buffer, std::uint32_t size,
                                           std::uint32_t* transferred);

  // SensorLink: what the sensor family objects call.
  bool IsCancelled() const override;
  HRESULT ReceiveBulkTransferSynchronously(void* buffer, std::uint32_t size, std::uint32_t* transferred) override;
  HRESULT SendBulkTransferSynchronously(void* buffer, std::uint32_t size, std::uint32_t* transferred) override;
  HRESULT ReceiveInterruptTransferSynchronously(void* buffer, std::uint32_t size, std::uint32_t timeoutMs,
                                                std::uint32_t* transferred) override;
  HRESULT SendInterruptTransferSynchronously(void* buffer, std::uint32_t size, std::uint32_t* transferred) override;
  HRESULT ReceiveControlTransfer(std::uint8_t requestType, std::uint8_t request, void* buffer,
                                 std::uint16_t length) override;
  HRESULT SendControlTransfer(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                              void* buffer, std::uint16_t length) override;

  // Read-only views for diagnostics and tests.
  SensorDevice* sensorDevice() const { return m_pDevice.get(); }
  WINBIO_SENSOR_STATUS currentSensorStatus() const { return m_CurrentSensorStatus.load(); }
  IWDFDevice* fxDevice() const { return m_FxDevice; }
  std::uint8_t speed() const { return m_Speed; }

 private:
  CBiometricDevice();
  ~CBiometricDevice();
  HRESULT Initialize(IWDFDriver* fxDriver, IWDFDeviceInitialize* fxDeviceInit);
  // The capture thread of one accepted request (its phases are CaptureRun's)
  // and its closing step.
  friend class CaptureRun;
  DWORD CaptureLoop();
  void FinishCapturing();
  // OnCaptureData under m_RequestLock: accepts the request and starts its
  // capture thread, or completes it; true when the thread was started.
  bool AcceptCaptureRequest(IWDFIoRequest* request);
  // Waits for a running capture to end (its busy event), with the log lines
  // under the caller's name.
  void WaitWhileBusy(const char* caller);
  // Starts CaptureLoop for the accepted request (m_RequestLock held).
  void StartCaptureThread(IWDFMemory* outputMemory);
  IWDFIoQueue* FxQueue() const;
  // The vendor control unit's packet handling (control_unit.cpp).
  struct VendorOutcome {
    HRESULT status = S_OK;
    std::size_t information = 0;
    bool logDone = true;  // false: completed at once, without the closing line
  };
  VendorOutcome HandleVendorPacket(std::uint16_t type, std::span<const std::uint8_t> payload,
                                   std::span<const std::uint8_t> after, std::span<std::uint8_t> output);
  VendorOutcome Bypass(std::span<const std::uint8_t> payload, std::span<const std::uint8_t> after,
                       std::span<std::uint8_t> output);

  RefCount refs_;

  IWDFDevice* m_FxDevice = nullptr;
  CBiometricIoQueue* m_IoQueue = nullptr;
  // Target device, interface 0 and its pipes (m_pIUsbTargetDevice,
  // m_pIUsbInterface, m_pIUsbInputPipe, m_pIUsbOutputPipe,
  // m_pIUsbInterruptInPipe, m_pIUsbInterruptOutPipe).
  UsbIoTargets m_Usb;
  std::uint8_t m_Speed = 0;
  const std::uint8_t m_ControlSelector = 1;
  std::atomic<WINBIO_SENSOR_STATUS> m_CurrentSensorStatus{0};
  IWDFIoRequest* m_PendingRequest = nullptr;
  platform::CriticalSection m_RequestLock;
  // The capture thread; null when there is none. Read and replaced under
  // m_RequestLock; waiters keep their own reference while they wait.
  std::shared_ptr<platform::WorkerThread> m_hCaptureThread;
  // The load thread of the running capture (capture thread only).
  std::unique_ptr<CaptureLoadThread> m_LoadThread;
  CaptureParams m_CaptureParams;
  std::atomic<std::int32_t> m_bCapturing{0};
  BusyEventSlot m_hBusyEvent;
  USB_DEVICE_DESCRIPTOR m_DeviceInfo{};
  std::atomic<std::int32_t> m_bCancelCapturing{0};
  // Set while the hardware is being released (capture requests refused).
  std::atomic<bool> m_bReleasing{false};
  std::unique_ptr<SensorDevice> m_pDevice;
};

}  // namespace driver

// The device's USB I/O targets (target device, interface 0 and its pipes) and
// the blocking transfers every sensor exchange goes through.
//
// Each transfer builds its own framework request around the caller's buffer
// (no copy), sends it synchronously with a time-out and reports the completion
// status and the bytes moved. Nothing here locks: transfers may run on any
// thread at once.
#pragma once

#include <cstdint>

#include "platform/hresult.h"
#include "platform/umdf/wdf.h"

namespace driver {

// Time-outs of the synchronous transfers, in milliseconds.
inline constexpr std::uint32_t kBulkReadTimeoutMs = 330;
inline constexpr std::uint32_t kBulkWriteTimeoutMs = 1000;
inline constexpr std::uint32_t kInterruptWriteTimeoutMs = 1000;
inline constexpr std::uint32_t kControlTimeoutMs = 5000;
// The framework counts time-outs in 100-nanosecond units.
inline constexpr std::int64_t kTimeoutUnitsPerMs = 10000;

// Result of a transfer on a pipe the interface does not have.
inline constexpr HRESULT kNoSuchPipe = HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);

class UsbIoTargets {
 public:
  UsbIoTargets() = default;
  UsbIoTargets(const UsbIoTargets&) = delete;
  UsbIoTargets& operator=(const UsbIoTargets&) = delete;
  ~UsbIoTargets();

  // Finds the USB target device of fxDevice, interface 0 and its pipes.
  // E_UNEXPECTED for more than two endpoints or no usable pipe; otherwise the
  // first failing framework call's result.
  HRESULT CreateUsbIoTargets(IWDFDevice* fxDevice);
  // Deletes the target device (and with it its pipes). Pointers stay held
  // until the next discovery or destruction so that a transfer still running
  // on another thread fails instead of touching freed memory.
  void DeleteTargetDevice();

  HRESULT ReceiveBulkTransferSynchronously(void* buffer, std::uint32_t size, std::uint32_t* transferred);
  HRESULT SendBulkTransferSynchronously(void* buffer, std::uint32_t size, std::uint32_t* transferred);
  HRESULT ReceiveInterruptTransferSynchronously(void* buffer, std::uint32_t size, std::uint32_t timeoutMs,
                                                std::uint32_t* transferred);
  HRESULT SendInterruptTransferSynchronously(void* buffer, std::uint32_t size, std::uint32_t* transferred);
  HRESULT SendControlTransferSynchronously(WINUSB_SETUP_PACKET* setup, void* buffer, std::uint32_t size,
                                           std::uint32_t* transferred);

  // Vendor read: value = low four bits of selector, index = its high four bits.
  HRESULT ReceiveControlTransfer(std::uint8_t requestType, std::uint8_t request, void* buffer, std::uint16_t length,
                                 std::uint8_t selector);
  HRESULT SendControlTransfer(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                              void* buffer, std::uint16_t length);

  IWDFUsbTargetDevice* m_pIUsbTargetDevice = nullptr;
  IWDFUsbInterface* m_pIUsbInterface = nullptr;
  IWDFUsbTargetPipe* m_pIUsbInputPipe = nullptr;         // bulk IN
  IWDFUsbTargetPipe* m_pIUsbOutputPipe = nullptr;        // bulk OUT
  IWDFUsbTargetPipe* m_pIUsbInterruptInPipe = nullptr;   // interrupt IN
  IWDFUsbTargetPipe* m_pIUsbInterruptOutPipe = nullptr;  // interrupt OUT

 private:
  void ReleaseAll();

  IWDFDevice* fxDevice_ = nullptr;
};

}  // namespace driver

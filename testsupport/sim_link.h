// A device link straight onto a simulated USB device, without the framework
// host: the sensor-family object talks to the simulated sensor's endpoints.
#pragma once

#include <atomic>
#include <memory>

#include "driver/sensor/sensor_link.h"
#include "host/usb/simulated_device.h"

namespace sensortest {

// Turns the driver's link calls into transfers on a simulated USB device and reduces each outcome
// to S_OK or E_FAIL. Bulk input and control transfers reach the device, while bulk output and
// interrupt transfers always fail with a count of 0. Sensor code under test must therefore get by
// on the first two.
class SimLink final : public driver::SensorLink {
 public:
  explicit SimLink(std::shared_ptr<host::usb::SimulatedUsbDevice> usb, std::uint8_t bulkIn = 0x82)
      : usb_(std::move(usb)), bulkIn_(bulkIn) {}

  bool IsCancelled() const override { return cancelled.load(); }
  HRESULT ReceiveBulkTransferSynchronously(void* buffer, std::uint32_t size, std::uint32_t* transferred) override {
    // The count is passed on even when the transfer fails, so the caller can see what arrived
    // before the error. `transferred` must not be null.
    const auto r = usb_->Bulk(bulkIn_, {static_cast<std::uint8_t*>(buffer), size}, std::chrono::milliseconds(330));
    *transferred = static_cast<std::uint32_t>(r.transferred);
    return r.ok() ? S_OK : E_FAIL;
  }
  HRESULT SendBulkTransferSynchronously(void*, std::uint32_t, std::uint32_t* transferred) override {
    *transferred = 0;
    return E_FAIL;
  }
  HRESULT ReceiveInterruptTransferSynchronously(void*, std::uint32_t, std::uint32_t, std::uint32_t* t) override {
    *t = 0;
    return E_FAIL;
  }
  HRESULT SendInterruptTransferSynchronously(void*, std::uint32_t, std::uint32_t* t) override {
    *t = 0;
    return E_FAIL;
  }
  HRESULT ReceiveControlTransfer(std::uint8_t type, std::uint8_t request, void* buffer, std::uint16_t length) override {
    // The receiving call has no value or index parameter, so each such request goes out with value
    // 1 and index 0.
    return Control(type, request, 1, 0, buffer, length);
  }
  HRESULT SendControlTransfer(std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                              void* buffer, std::uint16_t length) override {
    return Control(type, request, value, index, buffer, length);
  }

  // Public so that a test can request cancellation, also from another thread. It only changes what
  // IsCancelled reports; transfers through this link don't look at it.
  std::atomic<bool> cancelled{false};

 private:
  // Serves both directions, which the request type's top bit tells apart. Only the status comes
  // back, so a reply shorter than `length` isn't reported to the caller.
  HRESULT Control(std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t index, void* buffer,
                  std::uint16_t length) {
    host::usb::SetupPacket setup{type, request, value, index, length};
    const auto r = usb_->Control(setup, {static_cast<std::uint8_t*>(buffer), length}, std::chrono::milliseconds(1000));
    return r.ok() ? S_OK : E_FAIL;
  }

  std::shared_ptr<host::usb::SimulatedUsbDevice> usb_;
  std::uint8_t bulkIn_;
};

}  // namespace sensortest

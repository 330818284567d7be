// The driver in the framework host, in this process, on a simulated clock: the
// road a request takes from the biometric service (queue, framework threads,
// cancellation) with hours of device time taking milliseconds. Fuzz targets
// build one per device under test.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "driver/core/biometric_driver.h"
#include "host/umdf/umdf_host.h"
#include "host/usb/simulated_device.h"
#include "platform/clock.h"
#include "platform/winbio_types.h"

namespace fuzzing {

// Stops the run with a message: a rule the driver or host must keep was broken.
[[noreturn]] inline void Broken(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "rule broken: %s %s\n", what, detail.c_str());
  std::abort();
}

class DriverHostRig {
 public:
  // Adds the device and prepares it; prepared() tells whether the driver took it.
  explicit DriverHostRig(std::shared_ptr<host::usb::DeviceModel> model) : clockScope_(clock_) {
    clock_.AutoAdvanceWaits(true, 1);
    usb_ = std::make_shared<host::usb::SimulatedUsbDevice>(std::move(model));
    IClassFactory* factory = nullptr;
    if (driver::GetClassObject(driver::CLSID_BiometricDriver, IID_IClassFactory, reinterpret_cast<void**>(&factory)) !=
        S_OK) {
      Broken("no class object");
    }
    IDriverEntry* entry = nullptr;
    if (factory->CreateInstance(nullptr, IID_IDriverEntry, reinterpret_cast<void**>(&entry)) != S_OK) {
      Broken("no driver entry");
    }
    factory->Release();
    if (host_.UseDriver(entry) != S_OK) Broken("driver not initialised", host_.LastError());
    entry->Release();
    if (host_.AddDevice(usb_, &node_) != S_OK) Broken("device not added", host_.LastError());
    prepared_ =
        SUCCEEDED(host_.PrepareHardware(*node_)) &&
        SUCCEEDED(host_.Open(GUID_DEVINTERFACE_BIOMETRIC_READER, &handle_, host::umdf::ClientIdentity::Service()));
  }
  ~DriverHostRig() {
    handle_.reset();
    host_.Shutdown();
    CheckHost();
  }

  bool prepared() const { return prepared_; }
  host::umdf::DeviceHandle& handle() { return *handle_; }
  host::usb::SimulatedUsbDevice& usb() { return *usb_; }
  platform::SimulatedClock& clock() { return clock_; }

  // A request sent and waited for; the answer must fit the buffer and the host
  // must have seen no double or missing completion.
  host::umdf::IoResult Send(std::uint32_t code, std::span<const std::uint8_t> input, std::size_t outputSize) {
    auto io = handle_->Submit(code, input, outputSize);
    // A capture may wait for a finger that never comes: the service cancels it.
    if (!io->WaitFor(60'000)) io->Cancel();
    host::umdf::IoResult r = io->Wait();
    if (r.information > outputSize && SUCCEEDED(r.status)) Broken("answer longer than the output buffer");
    CheckHost();
    return r;
  }

  // What the service asks of a sensor in turn: attributes, a verification capture (its
  // answer buffer `captureAnswer` bytes), status and a reset.
  void RunServiceSession(std::span<const std::uint8_t> captureParameters, std::size_t captureAnswer) {
    Send(IOCTL_BIOMETRIC_GET_ATTRIBUTES, {}, 4096);
    Send(IOCTL_BIOMETRIC_CAPTURE_DATA, captureParameters, captureAnswer);
    Send(IOCTL_BIOMETRIC_GET_SENSOR_STATUS, {}, 64);
    Send(IOCTL_BIOMETRIC_RESET, {}, 64);
  }

  void CheckHost() {
    if (!host_.Errors().Empty()) Broken("host saw", host_.Errors().Text());
  }

 private:
  platform::SimulatedClock clock_;
  platform::ScopedClock clockScope_;
  std::shared_ptr<host::usb::SimulatedUsbDevice> usb_;
  host::umdf::UmdfHost host_;
  std::shared_ptr<host::umdf::DeviceNode> node_;
  std::unique_ptr<host::umdf::DeviceHandle> handle_;
  bool prepared_ = false;
};

}  // namespace fuzzing

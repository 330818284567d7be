// A driver instance on fake framework objects: class object, driver entry,
// one device added, hardware preparation on demand, requests with real
// buffers. Runs on a simulated clock so the preparation delay costs nothing.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "driver/core/biometric_device.h"
#include "driver/core/biometric_driver.h"
#include "platform/clock.h"
#include "tests/driver/core/fakes.h"

namespace fakes {

// Answers packet-family commands on the interrupt pipes of a fake device.
struct PacketResponder {
  std::string name = "Kestrel-B";
  std::string serial = "SN-0042";
  std::string version = "2.15.7";
  std::deque<std::vector<std::uint8_t>> pending;
  int commands = 0;

  void Attach(FakePipe& in, FakePipe& out) {
    out.handler = [this](Transfer& t) {
      ++commands;
      std::vector<std::uint8_t> e(512, 0);
      e[0] = 0x02;
      e[1] = static_cast<std::uint8_t>(t.data[1] | 0x80);
      e[2] = t.data[2];
      e[3] = t.data[3];
      e[4] = t.data[4];
      if (t.data[1] == 3 && t.data[2] == 0x06 && t.data[4] == 0x00) {
        std::copy(name.begin(), name.end(), e.begin() + 6);
        std::copy(version.begin(), version.end(), e.begin() + 38);
      } else if (t.data[1] == 3 && t.data[2] == 0x06 && t.data[4] == 0x03) {
        std::copy(serial.begin(), serial.end(), e.begin() + 6);
      }
      pending.push_back(e);
      return TransferResult{S_OK, t.data.size()};
    };
    in.handler = [this](Transfer& t) {
      if (pending.empty()) return TransferResult{HRESULT_FROM_WIN32(ERROR_SEM_TIMEOUT), 0};
      const auto e = pending.front();
      pending.pop_front();
      std::copy(e.begin(), e.begin() + static_cast<long>(std::min(e.size(), t.data.size())), t.data.begin());
      return TransferResult{S_OK, std::min(e.size(), t.data.size())};
    };
  }
};

class DriverRig {
 public:
  DriverRig() : clockScope_(clock) {
    IClassFactory* factory = nullptr;
    EXPECT_EQ(
        driver::GetClassObject(driver::CLSID_BiometricDriver, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
        S_OK);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IDriverEntry, reinterpret_cast<void**>(&entry)), S_OK);
    factory->Release();
    EXPECT_EQ(entry->OnInitialize(&fxDriver), S_OK);
  }
  ~DriverRig() {
    fxDriver.device.reset();  // device teardown releases the driver's callbacks
    entry->OnDeinitialize(&fxDriver);
    entry->Release();
  }

  HRESULT AddDevice() { return entry->OnDeviceAdd(&fxDriver, &init); }
  FakeDevice& device() { return *fxDriver.device; }
  driver::CBiometricDevice& biometric() { return *static_cast<driver::CBiometricDevice*>(device().pnp); }

  // A device that speaks the packet protocol (product 0x0461) or the
  // controller family (bulk pipes, vendor requests answered by control).
  void MakePacketSensor() {
    device().usb->productId = 0x0461;
    auto in = device().AddPipe(true, UsbdPipeTypeInterrupt);
    auto out = device().AddPipe(false, UsbdPipeTypeInterrupt);
    responder.Attach(*in, *out);
  }
  void MakeControllerSensor(std::uint16_t productId = 0x0460) {
    device().usb->productId = productId;
    device().AddPipe(true, UsbdPipeTypeBulk);
    device().AddPipe(false, UsbdPipeTypeBulk);
  }

  HRESULT Prepare() { return device().pnp->OnPrepareHardware(&device()); }
  HRESULT ReleaseHardware() { return device().pnp->OnReleaseHardware(&device()); }

  // Sends one I/O control request through the queue callback.
  std::shared_ptr<FakeRequest> Send(std::uint32_t code, std::size_t inSize, std::size_t outSize) {
    auto request = std::make_shared<FakeRequest>(code, inSize, outSize);
    device().queueCallback->OnDeviceIoControl(device().queue.get(), request.get(), code, inSize, outSize);
    return request;
  }

  platform::SimulatedClock clock;
  FakeDriver fxDriver;
  FakeDeviceInit init;
  IDriverEntry* entry = nullptr;
  PacketResponder responder;

 private:
  platform::ScopedClock clockScope_;
};

}  // namespace fakes

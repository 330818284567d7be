// The driver in the framework host, in this process, on one simulated device,
// with vendor control packets built as a client would build them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/core/biometric_device.h"
#include "driver/core/biometric_driver.h"
#include "host/umdf/umdf_host.h"
#include "host/usb/simulated_device.h"
#include "platform/clock.h"
#include "platform/winbio_types.h"

namespace vendortest {

using host::umdf::ClientIdentity;
using host::umdf::IoResult;

// One vendor packet: type, payload length, payload, then trailing data.
inline std::vector<std::uint8_t> VendorPacket(std::uint16_t type, const std::vector<std::uint8_t>& payload = {},
                                              const std::vector<std::uint8_t>& data = {}) {
  // The four header bytes are type and payload length, each low byte first, so type 0x0102 with a
  // 3-byte payload starts 02 01 03 00. The length counts the payload alone: trailing data is
  // appended without being announced in the header. Only the low 16 bits of the size are kept.
  std::vector<std::uint8_t> p = {static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(type >> 8),
                                 static_cast<std::uint8_t>(payload.size()),
                                 static_cast<std::uint8_t>(payload.size() >> 8)};
  p.insert(p.end(), payload.begin(), payload.end());
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

// The 16-byte request of a raw transfer.
inline std::vector<std::uint8_t> BypassRequest(std::uint8_t commandType, std::uint8_t command, std::uint32_t bufferSize,
                                               std::uint16_t value = 0, std::uint16_t index = 0,
                                               std::uint16_t timeout = 0) {
  // The command goes in before its type, the reverse of the parameter order. Multi-byte values are
  // stored low byte first: a bufferSize of 0x12345 becomes 45 23 01 00 at offsets 8 to 11. The
  // bytes at 6, 7, 14 and 15 stay zero.
  return {command,
          commandType,
          static_cast<std::uint8_t>(value),
          static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(index),
          static_cast<std::uint8_t>(index >> 8),
          0,
          0,
          static_cast<std::uint8_t>(bufferSize),
          static_cast<std::uint8_t>(bufferSize >> 8),
          static_cast<std::uint8_t>(bufferSize >> 16),
          static_cast<std::uint8_t>(bufferSize >> 24),
          static_cast<std::uint8_t>(timeout),
          static_cast<std::uint8_t>(timeout >> 8),
          0,
          0};
}

inline std::vector<std::uint8_t> Text(const std::string& s) {
  return {s.begin(), s.end()};
}

// Construction loads the driver into the host, Attach brings up the device and opens the handle,
// and only then can Vendor be used. The clock is declared before scope_, so it already exists when
// scope_ takes it and is destroyed after it.
class VendorRig {
 public:
  explicit VendorRig(ClientIdentity caller = ClientIdentity::Service()) : caller_(std::move(caller)), scope_(clock) {
    clock.AutoAdvanceWaits(true);
    IClassFactory* factory = nullptr;
    // These checks are EXPECT because gtest's ASSERT macros return from the function, which a
    // constructor does not allow.
    EXPECT_EQ(
        driver::GetClassObject(driver::CLSID_BiometricDriver, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
        S_OK);
    IDriverEntry* entry = nullptr;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IDriverEntry, reinterpret_cast<void**>(&entry)), S_OK);
    factory->Release();
    EXPECT_EQ(host.UseDriver(entry), S_OK) << host.LastError();
    // The local references are given back once used: the factory after it has made the entry, the
    // entry after the host has been handed it.
    entry->Release();
  }
  ~VendorRig() {
    // The handle closes while the host is still running. Errors are read last, so those recorded
    // during closing and shutdown fail the test too.
    handle.reset();
    host.Shutdown();
    EXPECT_TRUE(host.Errors().Empty()) << host.Errors().Text();
  }

  // Adds the device, prepares it and opens the interface; the preparation's
  // result (the interface is opened even when it failed).
  HRESULT Attach(std::shared_ptr<host::usb::DeviceModel> model) {
    usb = std::make_shared<host::usb::SimulatedUsbDevice>(std::move(model));
    HRESULT hr = host.AddDevice(usb, &node);
    // Returning here leaves handle null, so a test must check the result before it calls Vendor.
    if (FAILED(hr)) return hr;
    hr = host.PrepareHardware(*node);
    EXPECT_EQ(host.Open(GUID_DEVINTERFACE_BIOMETRIC_READER, &handle, caller_), S_OK) << host.LastError();
    return hr;
  }
  // The cast is unchecked and relies on the driver's Pnp object being a CBiometricDevice. Attach
  // must have filled node first.
  driver::CBiometricDevice& Biometric() { return *static_cast<driver::CBiometricDevice*>(node->device()->Pnp()); }

  IoResult Vendor(const std::vector<std::uint8_t>& packet, std::size_t outputSize = 0) {
    return handle->Control(IOCTL_BIOMETRIC_VENDOR, packet, outputSize);
  }

  platform::SimulatedClock clock;
  host::umdf::UmdfHost host;
  std::shared_ptr<host::usb::SimulatedUsbDevice> usb;
  std::shared_ptr<host::umdf::DeviceNode> node;
  std::unique_ptr<host::umdf::DeviceHandle> handle;

 private:
  ClientIdentity caller_;
  platform::ScopedClock scope_;
};

}  // namespace vendortest

// A minimal family A device for firmware tests: bulk pipes, the simulated
// controller for everything firmware, and the information block (request
// 0xC6) with the booted firmware's version while that firmware runs.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>

#include "host/usb/simulated_device.h"
#include "sim/sensors/fx2_controller.h"

namespace vendortest {

// Answers the host's USB calls for a test device, leaving firmware behaviour to a shared
// Fx2Controller, so a test holding the same controller sees the state the device reports. Control
// requests go to the controller first, and only those it declines reach the information block or a
// stall. Bulk output is accepted and dropped.
class Fx2TestDevice final : public host::usb::DeviceModel {
 public:
  explicit Fx2TestDevice(std::shared_ptr<sim::Fx2Controller> controller) : controller_(std::move(controller)) {}

  host::usb::DeviceDescriptor Descriptor() const override {
    host::usb::DeviceDescriptor d;
    d.idVendor = 0x2F1A;
    d.idProduct = 0x0460;
    // Asked of the controller on each call, so the descriptor follows its current state.
    d.bcdDevice = controller_->DeviceRelease();
    return d;
  }
  std::vector<host::usb::InterfaceInfo> Interfaces() const override {
    host::usb::InterfaceInfo i;
    // Bit 7 of an endpoint address marks the direction: 0x82 is IN and 0x02 is OUT.
    i.endpoints = {{0x82, host::usb::EndpointType::kBulk, 512, 0}, {0x02, host::usb::EndpointType::kBulk, 512, 0}};
    return {i};
  }
  std::string Name() const override { return "fx2-test"; }

  host::usb::TransferResult OnControl(const host::usb::SetupPacket& setup, std::span<std::uint8_t> data,
                                      host::usb::SimMillis, host::usb::ModelOutput&) override {
    if (auto handled = controller_->OnControl(setup, data)) return *handled;
    if (setup.requestType == 0xC0 && setup.request == 0xC6) {
      // Zeroing first leaves a version shorter than five characters padded with zeros. The name's
      // eight bytes start at 21, so the version follows at 21 + 8 = 29.
      std::fill(data.begin(), data.end(), 0);
      const std::string version = controller_->VersionText();
      const std::string name = "KESTREL8";
      std::memcpy(data.data() + 21, name.data(), std::min<std::size_t>(8, data.size() - 21));
      std::memcpy(data.data() + 29, version.data(), std::min<std::size_t>(version.size(), 5));
      return {host::usb::UsbStatus::kOk, data.size()};
    }
    return {host::usb::UsbStatus::kStall, 0};
  }
  host::usb::TransferResult OnOut(std::uint8_t, std::span<const std::uint8_t> data, host::usb::SimMillis,
                                  host::usb::ModelOutput&) override {
    return {host::usb::UsbStatus::kOk, data.size()};
  }

 private:
  std::shared_ptr<sim::Fx2Controller> controller_;
};

}  // namespace vendortest

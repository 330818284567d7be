// Simulated sensors for driving the driver through the framework host:
// a controller-family sensor answering vendor requests, and packet-family
// sensors that misbehave (texts without terminators, floods of stale packets,
// oversized packets, image trains that never end).
#pragma once

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "host/usb/simulated_device.h"

namespace fakes {

using host::usb::DeviceDescriptor;
using host::usb::EndpointInfo;
using host::usb::EndpointType;
using host::usb::InterfaceInfo;
using host::usb::ModelOutput;
using host::usb::SetupPacket;
using host::usb::SimMillis;
using host::usb::TransferResult;
using host::usb::UsbStatus;

// Family A: bulk pipes and vendor requests. Every identification read fills
// the whole block with `fill` unless texts are given.
class ControllerSensorModel final : public host::usb::DeviceModel {
 public:
  explicit ControllerSensorModel(std::uint16_t productId = 0x0460) : productId_(productId) {}

  DeviceDescriptor Descriptor() const override {
    DeviceDescriptor d;
    d.idVendor = 0x2F1A;
    d.idProduct = productId_;
    return d;
  }
  std::vector<InterfaceInfo> Interfaces() const override {
    InterfaceInfo i;
    i.endpoints = {EndpointInfo{0x82, EndpointType::kBulk, 512, 0}, EndpointInfo{0x02, EndpointType::kBulk, 512, 0}};
    return {i};
  }
  std::string Name() const override { return "controller"; }

  TransferResult OnControl(const SetupPacket& setup, std::span<std::uint8_t> data, SimMillis, ModelOutput&) override {
    std::lock_guard<std::mutex> lock(mutex);
    requests.push_back(setup.request);
    if (!setup.IsIn()) return {UsbStatus::kOk, data.size()};
    std::fill(data.begin(), data.end(), fill);
    if (setup.request == 0xC6 && !name.empty()) {
      std::memset(data.data() + 21, 0, 13);
      std::memcpy(data.data() + 21, name.data(), std::min<std::size_t>(name.size(), 8));
      std::memcpy(data.data() + 29, version.data(), std::min<std::size_t>(version.size(), 5));
    }
    return {UsbStatus::kOk, data.size()};
  }
  TransferResult OnOut(std::uint8_t, std::span<const std::uint8_t> data, SimMillis, ModelOutput&) override {
    return {UsbStatus::kOk, data.size()};
  }

  std::mutex mutex;
  std::vector<std::uint8_t> requests;
  std::uint8_t fill = 'Z';
  std::string name, version;

 private:
  std::uint16_t productId_;
};

// Family B that answers each command with a matching echo whose reply fields
// are full of non-terminated text, and that can flood its IN endpoint.
class HostilePacketSensorModel final : public host::usb::DeviceModel {
 public:
  DeviceDescriptor Descriptor() const override {
    DeviceDescriptor d;
    d.idVendor = 0x2F1A;
    d.idProduct = 0x0461;
    return d;
  }
  std::vector<InterfaceInfo> Interfaces() const override {
    InterfaceInfo i;
    i.endpoints = endpoints;
    return {i};
  }
  std::string Name() const override { return "hostile-b"; }

  TransferResult OnOut(std::uint8_t endpoint, std::span<const std::uint8_t> data, SimMillis,
                       ModelOutput& out) override {
    if (endpoint != 0x01 || data.size() < 6) return {UsbStatus::kInvalidArgument, 0};
    ++commands;
    std::vector<std::uint8_t> echo(512, fieldByte);
    echo[0] = 0x02;
    echo[1] = static_cast<std::uint8_t>(data[1] | 0x80);
    echo[2] = data[2];
    echo[3] = data[3];
    echo[4] = data[4];
    echo[5] = 0;
    if (oversizedEchoes) echo.resize(4096, fieldByte);
    out.Queue(0x81, echo);
    for (int i = 0; i < floodPerCommand; ++i) out.Queue(0x81, std::vector<std::uint8_t>(512, 0xEE));
    return {UsbStatus::kOk, data.size()};
  }

  std::vector<EndpointInfo> endpoints = {EndpointInfo{0x01, EndpointType::kInterrupt, 512, 1},
                                         EndpointInfo{0x81, EndpointType::kInterrupt, 512, 1}};
  int commands = 0;
  std::uint8_t fieldByte = 'X';
  bool oversizedEchoes = false;
  int floodPerCommand = 0;
};

}  // namespace fakes

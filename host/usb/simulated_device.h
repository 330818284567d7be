// The simulated backend: a UsbDevice whose far side is a DeviceModel (a simulated
// sensor). The wrapper owns everything a host sees of a real bus: per-endpoint
// queues of IN packets, time-outs measured on the platform clock, cancellation, and
// a device that can vanish. The model only reacts to what the host sends and says
// which packets it puts on its IN endpoints; it is called with the wrapper's lock
// held, one call at a time, and never calls back into the wrapper.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "host/usb/usb_device.h"

namespace host::usb {

using SimMillis = std::chrono::milliseconds;  // time since the device was attached

// One packet a model puts on an IN endpoint.
struct InPacket {
  std::vector<std::uint8_t> bytes;
  SimMillis visibleAt{0};  // the host sees it from this time on (a late reply)
  bool vanish = false;     // instead of data: the device disappears when this is reached
};

struct ModelOutput {
  std::vector<std::pair<std::uint8_t, InPacket>> packets;  // endpoint, packet
  bool flushIn = false;                                    // drop every queued IN packet first (a reboot)
  bool vanish = false;                                     // the device disappears now
  void Queue(std::uint8_t endpoint, std::vector<std::uint8_t> bytes, SimMillis visibleAt = {}) {
    packets.push_back({endpoint, InPacket{std::move(bytes), visibleAt, false}});
  }
};

class DeviceModel {
 public:
  virtual ~DeviceModel() = default;
  virtual DeviceDescriptor Descriptor() const = 0;
  virtual std::vector<InterfaceInfo> Interfaces() const = 0;
  virtual UsbSpeed Speed() const { return UsbSpeed::kFull; }
  virtual std::string Name() const = 0;

  // A control request other than the standard device-descriptor read, which the
  // wrapper answers itself. IN requests fill `data`; the default stalls.
  virtual TransferResult OnControl(const SetupPacket& setup, std::span<std::uint8_t> data, SimMillis now,
                                   ModelOutput& out);
  // The host wrote `data` to an OUT endpoint.
  virtual TransferResult OnOut(std::uint8_t endpoint, std::span<const std::uint8_t> data, SimMillis now,
                               ModelOutput& out) = 0;
};

class SimulatedUsbDevice final : public UsbDevice {
 public:
  explicit SimulatedUsbDevice(std::shared_ptr<DeviceModel> model);
  ~SimulatedUsbDevice() override;

  DeviceDescriptor Descriptor() const override;
  std::vector<InterfaceInfo> Interfaces() const override;
  UsbSpeed Speed() const override;
  std::string Location() const override;

  TransferResult Control(const SetupPacket& setup, std::span<std::uint8_t> data, Timeout timeout,
                         CancelToken* cancel = nullptr) override;
  TransferResult Bulk(std::uint8_t endpoint, std::span<std::uint8_t> data, Timeout timeout,
                      CancelToken* cancel = nullptr) override;
  TransferResult Interrupt(std::uint8_t endpoint, std::span<std::uint8_t> data, Timeout timeout,
                           CancelToken* cancel = nullptr) override;

  // The device disappears: waiting and later transfers fail with kNoDevice.
  void Unplug();
  bool Attached() const;
  // IN packets waiting on an endpoint (visible or not yet).
  std::size_t QueuedPackets(std::uint8_t endpoint) const;
  // Time since attachment on the platform clock.
  SimMillis Now() const;

 private:
  TransferResult Transfer(EndpointType type, std::uint8_t endpoint, std::span<std::uint8_t> data, Timeout timeout,
                          CancelToken* cancel);
  TransferResult ReadIn(std::uint8_t endpoint, std::span<std::uint8_t> data, Timeout timeout, CancelToken* cancel);
  void Apply(ModelOutput& out);  // with mutex_ held

  std::shared_ptr<DeviceModel> model_;
  std::uint64_t attachTick_ = 0;
  DeviceDescriptor descriptor_;
  std::vector<InterfaceInfo> interfaces_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool attached_ = true;
  std::uint64_t version_ = 0;  // bumped on every change a waiting reader must look at
  std::map<std::uint8_t, std::deque<InPacket>> in_;
};

}  // namespace host::usb

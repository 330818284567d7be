/*
 * Stands in for a real bus between a host-side caller and a DeviceModel. Control requests and OUT
 * transfers run the model at once under mutex_, and Apply turns its ModelOutput into queued
 * packets, a flush or a disappearance. IN transfers don't call the model: ReadIn sleeps until the
 * packet at the front of the endpoint's queue is due, the device is gone, the token is cancelled
 * or the time-out passes. Whatever a sleeping reader must notice bumps version_ under the lock
 * before changed_ is notified, and packet times count from attachTick_.
 */
#include "host/usb/simulated_device.h"

#include <algorithm>
#include <cstring>

#include "platform/clock.h"

namespace host::usb {

TransferResult DeviceModel::OnControl(const SetupPacket&, std::span<std::uint8_t>, SimMillis, ModelOutput&) {
  return {UsbStatus::kStall, 0};
}

namespace {

std::uint64_t Ticks() {
  return platform::CurrentClock().TickCount64();
}

// Configuration descriptor with its interface and endpoint descriptors.
std::vector<std::uint8_t> ConfigurationBytes(const std::vector<InterfaceInfo>& interfaces) {
  // The two zeros after the type hold the total length, which is known only after the interfaces
  // and endpoints have been appended.
  std::vector<std::uint8_t> b = {
      9, kDescriptorTypeConfiguration, 0, 0, static_cast<std::uint8_t>(interfaces.size()), 1, 0, 0x80, 50};
  for (const auto& itf : interfaces) {
    b.insert(b.end(), {9, 0x04, itf.number, itf.alternateSetting, static_cast<std::uint8_t>(itf.endpoints.size()),
                       itf.interfaceClass, itf.interfaceSubClass, itf.interfaceProtocol, 0});
    for (const auto& ep : itf.endpoints) {
      b.insert(b.end(), {7, 0x05, ep.address, static_cast<std::uint8_t>(ep.type),
                         static_cast<std::uint8_t>(ep.maxPacketSize & 0xFF),
                         static_cast<std::uint8_t>(ep.maxPacketSize >> 8), ep.interval});
    }
  }
  // The total covers the nested descriptors too, low byte first: one interface with two endpoints
  // gives 9 + 9 + 2 * 7 = 32, stored as 0x20 0x00.
  b[2] = static_cast<std::uint8_t>(b.size() & 0xFF);
  b[3] = static_cast<std::uint8_t>(b.size() >> 8);
  return b;
}

}  // namespace

// The model must not be null. Its descriptors are copied once here and not changed later, so
// transfers can read them without taking mutex_.
SimulatedUsbDevice::SimulatedUsbDevice(std::shared_ptr<DeviceModel> model)
    : model_(std::move(model)),
      attachTick_(Ticks()),
      descriptor_(model_->Descriptor()),
      interfaces_(model_->Interfaces()) {}

SimulatedUsbDevice::~SimulatedUsbDevice() = default;

DeviceDescriptor SimulatedUsbDevice::Descriptor() const {
  return descriptor_;
}
std::vector<InterfaceInfo> SimulatedUsbDevice::Interfaces() const {
  return interfaces_;
}
UsbSpeed SimulatedUsbDevice::Speed() const {
  return model_->Speed();
}
std::string SimulatedUsbDevice::Location() const {
  return "sim:" + model_->Name();
}

// Takes no lock, because Control and Transfer call it while they hold mutex_.
SimMillis SimulatedUsbDevice::Now() const {
  return SimMillis(static_cast<std::int64_t>(Ticks() - attachTick_));
}

void SimulatedUsbDevice::Unplug() {
  std::lock_guard lock(mutex_);
  attached_ = false;
  in_.clear();
  ++version_;
  changed_.notify_all();
}

bool SimulatedUsbDevice::Attached() const {
  std::lock_guard lock(mutex_);
  return attached_;
}

std::size_t SimulatedUsbDevice::QueuedPackets(std::uint8_t endpoint) const {
  std::lock_guard lock(mutex_);
  auto it = in_.find(endpoint);
  return it == in_.end() ? 0 : it->second.size();
}

// The order matters: the flush comes first so that packets from the same output survive it, and
// vanish comes last so that it discards those as well.
void SimulatedUsbDevice::Apply(ModelOutput& out) {
  if (out.flushIn) in_.clear();
  for (auto& [endpoint, packet] : out.packets) in_[endpoint].push_back(std::move(packet));
  if (out.vanish) {
    attached_ = false;
    in_.clear();
  }
  ++version_;
  changed_.notify_all();
}

TransferResult SimulatedUsbDevice::Control(const SetupPacket& setup, std::span<std::uint8_t> data, Timeout,
                                           CancelToken* cancel) {
  if (data.size() < setup.length) return {UsbStatus::kInvalidArgument, 0};
  if (cancel != nullptr && cancel->IsCancelled()) return {UsbStatus::kCancelled, 0};
  std::lock_guard lock(mutex_);
  if (!attached_) return {UsbStatus::kNoDevice, 0};
  if (setup.requestType == 0x80 && setup.request == kRequestGetDescriptor) {
    // The high byte of value is the descriptor type and the low byte, an index, is ignored: 0x0200
    // asks for type 2, the configuration.
    std::uint8_t type = static_cast<std::uint8_t>(setup.value >> 8);
    std::vector<std::uint8_t> bytes;
    if (type == kDescriptorTypeDevice) {
      auto d = descriptor_.Serialize();
      bytes.assign(d.begin(), d.end());
    } else if (type == kDescriptorTypeConfiguration) {
      bytes = ConfigurationBytes(interfaces_);
    } else {
      // Other descriptor types, strings included, stall here and do not reach the model.
      return {UsbStatus::kStall, 0};
    }
    // A short request is not an error: asking for the first 9 bytes of a 32-byte configuration
    // returns those 9, which already include the total length.
    std::size_t n = std::min<std::size_t>(bytes.size(), setup.length);
    std::memcpy(data.data(), bytes.data(), n);
    return {UsbStatus::kOk, n};
  }
  ModelOutput out;
  TransferResult r = model_->OnControl(setup, data.first(setup.length), Now(), out);
  // Applied before the lock is released, so replies are queued by the time the caller sees the
  // result.
  Apply(out);
  return r;
}

TransferResult SimulatedUsbDevice::Bulk(std::uint8_t endpoint, std::span<std::uint8_t> data, Timeout timeout,
                                        CancelToken* cancel) {
  return Transfer(EndpointType::kBulk, endpoint, data, timeout, cancel);
}

TransferResult SimulatedUsbDevice::Interrupt(std::uint8_t endpoint, std::span<std::uint8_t> data, Timeout timeout,
                                             CancelToken* cancel) {
  return Transfer(EndpointType::kInterrupt, endpoint, data, timeout, cancel);
}

TransferResult SimulatedUsbDevice::Transfer(EndpointType type, std::uint8_t endpoint, std::span<std::uint8_t> data,
                                            Timeout timeout, CancelToken* cancel) {
  // The address includes the direction bit, so 0x01 and 0x81 are different endpoints. An OUT
  // transfer completes at once, and its time-out has no effect.
  const EndpointInfo* ep = FindEndpoint(interfaces_, endpoint);
  if (ep == nullptr || ep->type != type) return {UsbStatus::kInvalidArgument, 0};
  if (ep->IsIn()) return ReadIn(endpoint, data, timeout, cancel);
  if (cancel != nullptr && cancel->IsCancelled()) return {UsbStatus::kCancelled, 0};
  std::lock_guard lock(mutex_);
  if (!attached_) return {UsbStatus::kNoDevice, 0};
  ModelOutput out;
  TransferResult r = model_->OnOut(endpoint, data, Now(), out);
  Apply(out);
  return r;
}

TransferResult SimulatedUsbDevice::ReadIn(std::uint8_t endpoint, std::span<std::uint8_t> data, Timeout timeout,
                                          CancelToken* cancel) {
  // The wake-up is registered before the lock is taken: it takes the lock itself.
  CancelToken::Subscription wake(cancel, [this] {
    std::lock_guard l(mutex_);
    // The wait in ReadIn tests only version_, so a notification without this bump would leave the
    // reader asleep.
    ++version_;
    changed_.notify_all();
  });
  // Declared after wake and therefore released first on return. The Subscription destructor waits
  // for a running Cancel(), whose wake-up needs mutex_, so still holding it there would deadlock.
  std::unique_lock lock(mutex_);
  const bool limited = timeout.count() > 0;
  const std::uint64_t deadline = Ticks() + static_cast<std::uint64_t>(std::max<std::int64_t>(0, timeout.count()));
  for (;;) {
    if (!attached_) return {UsbStatus::kNoDevice, 0};
    if (cancel != nullptr && cancel->IsCancelled()) return {UsbStatus::kCancelled, 0};
    // One clock reading serves the whole round, so the subtraction from the deadline further down
    // cannot wrap below zero.
    const std::uint64_t nowTicks = Ticks();
    const SimMillis now = SimMillis(static_cast<std::int64_t>(nowTicks - attachTick_));
    // Looked up again each round, since Unplug or a vanish may have cleared in_ during the wait
    // and left an old reference dangling.
    auto& queue = in_[endpoint];
    // Only the front packet counts: if it is due at 50 ms and the one behind it at 10 ms, both
    // stay hidden until 50 ms.
    if (!queue.empty() && queue.front().visibleAt <= now) {
      InPacket packet = std::move(queue.front());
      queue.pop_front();
      if (packet.vanish) {
        attached_ = false;
        in_.clear();
        ++version_;
        changed_.notify_all();
        return {UsbStatus::kNoDevice, 0};
      }
      std::size_t n = std::min(packet.bytes.size(), data.size());
      if (n > 0) std::memcpy(data.data(), packet.bytes.data(), n);  // an empty packet has no bytes to copy
      // One packet per transfer, and what does not fit is lost: 64 bytes read into a 16-byte
      // buffer give kOverflow with 16 transferred.
      return {packet.bytes.size() > data.size() ? UsbStatus::kOverflow : UsbStatus::kOk, n};
    }
    // Tested after the queue, so a packet that is due at the deadline is still delivered.
    if (limited && nowTicks >= deadline) return {UsbStatus::kTimeout, 0};
    DWORD wait = limited ? static_cast<DWORD>(deadline - nowTicks) : INFINITE;
    if (!queue.empty()) {
      // The front packet is not due yet, so the difference is positive. With 100 ms left and a
      // packet due in 30 ms, the wait is 30 ms and the next round delivers it.
      auto untilVisible = static_cast<DWORD>((queue.front().visibleAt - now).count());
      wait = std::min(wait, untilVisible);
    }
    const std::uint64_t seen = version_;
    platform::CurrentClock().WaitFor(changed_, lock, wait, [&] { return version_ != seen; });
  }
}

}  // namespace host::usb

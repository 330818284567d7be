/*
 * Holds the parts of the USB layer that do not depend on a backend: status texts, the device
 * descriptor's byte form, cancellation and endpoint lookup. Cancellation uses two locks: mutex_
 * guards the flag and the list of wake-ups, while runLock_ is held for as long as Cancel() runs
 * them. Wake-ups run with mutex_ released, so they may take a backend's own lock or call
 * IsCancelled().
 */
#include "host/usb/usb_device.h"

#include <algorithm>

#include "platform/byte_order.h"

namespace host::usb {

const char* ToString(UsbStatus status) {
  switch (status) {
    case UsbStatus::kOk:
      return "ok";
    case UsbStatus::kTimeout:
      return "time-out";
    case UsbStatus::kCancelled:
      return "cancelled";
    case UsbStatus::kStall:
      return "stall";
    case UsbStatus::kNoDevice:
      return "no device";
    case UsbStatus::kOverflow:
      return "overflow";
    case UsbStatus::kIoError:
      return "i/o error";
    case UsbStatus::kInvalidArgument:
      return "invalid argument";
    case UsbStatus::kNotSupported:
      return "not supported";
  }
  return "unknown";
}

std::array<std::uint8_t, kDeviceDescriptorSize> DeviceDescriptor::Serialize() const {
  return {static_cast<std::uint8_t>(kDeviceDescriptorSize),
          kDescriptorTypeDevice,
          static_cast<std::uint8_t>(bcdUSB & 0xFF),
          static_cast<std::uint8_t>(bcdUSB >> 8),
          deviceClass,
          deviceSubClass,
          deviceProtocol,
          maxPacketSize0,
          static_cast<std::uint8_t>(idVendor & 0xFF),
          static_cast<std::uint8_t>(idVendor >> 8),
          static_cast<std::uint8_t>(idProduct & 0xFF),
          static_cast<std::uint8_t>(idProduct >> 8),
          static_cast<std::uint8_t>(bcdDevice & 0xFF),
          static_cast<std::uint8_t>(bcdDevice >> 8),
          iManufacturer,
          iProduct,
          iSerialNumber,
          numConfigurations};
}

bool DeviceDescriptor::Parse(std::span<const std::uint8_t> b, DeviceDescriptor& out) {
  // A length byte above 18 is accepted and the extra bytes are ignored. On failure out is left
  // untouched.
  if (b.size() < kDeviceDescriptorSize || b[0] < kDeviceDescriptorSize || b[1] != kDescriptorTypeDevice) {
    return false;
  }
  auto le16 = [&](std::size_t at) { return platform::LoadLe16(b.data() + at); };
  out.bcdUSB = le16(2);
  out.deviceClass = b[4];
  out.deviceSubClass = b[5];
  out.deviceProtocol = b[6];
  out.maxPacketSize0 = b[7];
  out.idVendor = le16(8);
  out.idProduct = le16(10);
  out.bcdDevice = le16(12);
  out.iManufacturer = b[14];
  out.iProduct = b[15];
  out.iSerialNumber = b[16];
  out.numConfigurations = b[17];
  return true;
}

void CancelToken::Cancel() {
  // A wake-up must not call Cancel() or destroy a Subscription of the same token: both take
  // runLock_, which is not recursive.
  std::lock_guard run(runLock_);
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    for (auto& [id, wake] : wakes_) wakes.push_back(wake);
  }
  for (auto& wake : wakes) wake();
}

bool CancelToken::IsCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

CancelToken::Subscription::Subscription(CancelToken* token, std::function<void()> wake) : token_(token) {
  if (token_ == nullptr) return;
  bool already;
  {
    std::lock_guard lock(token_->mutex_);
    // The flag is read and the wake-up registered under one lock, so a Cancel() either finds the
    // entry in the list or has already set the flag. In the second case the constructor runs the
    // wake-up itself.
    already = token_->cancelled_;
    id_ = token_->nextId_++;
    token_->wakes_.emplace_back(id_, wake);
  }
  if (already) wake();
}

CancelToken::Subscription::~Subscription() {
  if (token_ == nullptr) return;
  {
    std::lock_guard lock(token_->mutex_);
    auto& w = token_->wakes_;
    w.erase(std::remove_if(w.begin(), w.end(), [&](const auto& e) { return e.first == id_; }), w.end());
  }
  // A Cancel() that copied our wake-up before we left must finish before the
  // backend state it touches goes away.
  std::lock_guard run(token_->runLock_);
}

// The first match wins. The pointer refers into the caller's vector and is valid only while that
// stays alive and unchanged.
const EndpointInfo* FindEndpoint(const std::vector<InterfaceInfo>& interfaces, std::uint8_t address) {
  for (const auto& itf : interfaces) {
    for (const auto& ep : itf.endpoints) {
      if (ep.address == address) return &ep;
    }
  }
  return nullptr;
}

}  // namespace host::usb

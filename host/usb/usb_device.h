// A USB device as the host sees it: its descriptors, and control, bulk and interrupt
// transfers with time-outs and cancellation. The framework's USB target objects sit on
// top of this; backends are the simulated devices and libusb for real sensors.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace host::usb {

// Outcome of one transfer. Backends translate their own error codes into these.
enum class UsbStatus : std::uint8_t {
  kOk,
  kTimeout,          // nothing (or not all) arrived within the time-out
  kCancelled,        // the caller's cancel token fired
  kStall,            // the endpoint answered with a stall
  kNoDevice,         // the device is gone (unplugged, vanished mid-transfer)
  kOverflow,         // the device sent more than the buffer holds
  kIoError,          // any other transport failure
  kInvalidArgument,  // bad endpoint, wrong transfer type for the endpoint, bad length
  kNotSupported,
};

const char* ToString(UsbStatus status);

struct TransferResult {
  UsbStatus status = UsbStatus::kOk;
  std::size_t transferred = 0;  // bytes moved, also when the status is a failure
  bool ok() const { return status == UsbStatus::kOk; }
};

// Endpoint transfer types, numbered as in the endpoint descriptor's bmAttributes.
enum class EndpointType : std::uint8_t { kControl = 0, kIsochronous = 1, kBulk = 2, kInterrupt = 3 };

struct EndpointInfo {
  std::uint8_t address = 0;  // bit 7 set: IN (device to host)
  EndpointType type = EndpointType::kBulk;
  std::uint16_t maxPacketSize = 0;
  std::uint8_t interval = 0;
  bool IsIn() const { return (address & 0x80) != 0; }
};

struct InterfaceInfo {
  std::uint8_t number = 0;
  std::uint8_t alternateSetting = 0;
  std::uint8_t interfaceClass = 0xFF;
  std::uint8_t interfaceSubClass = 0;
  std::uint8_t interfaceProtocol = 0;
  std::vector<EndpointInfo> endpoints;
};

inline constexpr std::size_t kDeviceDescriptorSize = 18;
inline constexpr std::uint8_t kDescriptorTypeDevice = 0x01;
inline constexpr std::uint8_t kDescriptorTypeConfiguration = 0x02;
inline constexpr std::uint8_t kDescriptorTypeString = 0x03;
inline constexpr std::uint8_t kRequestGetDescriptor = 0x06;

// The standard 18-byte device descriptor (USB 2.0 layout, multi-byte fields little-endian).
struct DeviceDescriptor {
  std::uint16_t bcdUSB = 0x0200;
  std::uint8_t deviceClass = 0;
  std::uint8_t deviceSubClass = 0;
  std::uint8_t deviceProtocol = 0;
  std::uint8_t maxPacketSize0 = 64;
  std::uint16_t idVendor = 0;
  std::uint16_t idProduct = 0;
  std::uint16_t bcdDevice = 0;
  std::uint8_t iManufacturer = 0;
  std::uint8_t iProduct = 0;
  std::uint8_t iSerialNumber = 0;
  std::uint8_t numConfigurations = 1;

  std::array<std::uint8_t, kDeviceDescriptorSize> Serialize() const;
  // False when the bytes are too short or do not carry a device descriptor.
  static bool Parse(std::span<const std::uint8_t> bytes, DeviceDescriptor& out);
};

enum class UsbSpeed : std::uint8_t { kUnknown = 0, kLow = 1, kFull = 2, kHigh = 3, kSuper = 4 };

// The 8-byte setup packet of a control transfer.
struct SetupPacket {
  std::uint8_t requestType = 0;  // bit 7 set: data stage IN
  std::uint8_t request = 0;
  std::uint16_t value = 0;
  std::uint16_t index = 0;
  std::uint16_t length = 0;
  bool IsIn() const { return (requestType & 0x80) != 0; }
};

// Lets another thread abort transfers that are waiting. A backend registers a wake-up
// for the duration of one wait; Cancel() runs every registered wake-up. Once cancelled,
// a token stays cancelled: every later transfer with it ends at once with kCancelled.
class CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  void Cancel();
  bool IsCancelled() const;

  // Registration of one wake-up; removing it waits for a Cancel() that is running it.
  class Subscription {
   public:
    Subscription(CancelToken* token, std::function<void()> wake);
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

   private:
    CancelToken* token_;
    std::uint64_t id_ = 0;
  };

 private:
  mutable std::mutex mutex_;
  std::mutex runLock_;  // held while Cancel() runs the wake-ups
  bool cancelled_ = false;
  std::uint64_t nextId_ = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> wakes_;
};

// A time-out of zero means "no limit".
using Timeout = std::chrono::milliseconds;

class UsbDevice {
 public:
  virtual ~UsbDevice() = default;

  virtual DeviceDescriptor Descriptor() const = 0;
  // The interfaces of the active configuration (alternate setting 0).
  virtual std::vector<InterfaceInfo> Interfaces() const = 0;
  virtual UsbSpeed Speed() const = 0;
  // Where the device sits, for messages: "sim:family-b", "usb:1-4".
  virtual std::string Location() const = 0;

  // Control transfer on endpoint 0. `data` is the data stage (its size must be at
  // least setup.length); IN transfers fill it, OUT transfers send it.
  virtual TransferResult Control(const SetupPacket& setup, std::span<std::uint8_t> data, Timeout timeout,
                                 CancelToken* cancel = nullptr) = 0;
  // Bulk or interrupt transfer; the direction is that of the endpoint address.
  virtual TransferResult Bulk(std::uint8_t endpoint, std::span<std::uint8_t> data, Timeout timeout,
                              CancelToken* cancel = nullptr) = 0;
  virtual TransferResult Interrupt(std::uint8_t endpoint, std::span<std::uint8_t> data, Timeout timeout,
                                   CancelToken* cancel = nullptr) = 0;
};

// The endpoint of the given address among the interfaces, or null.
const EndpointInfo* FindEndpoint(const std::vector<InterfaceInfo>& interfaces, std::uint8_t address);

}  // namespace host::usb

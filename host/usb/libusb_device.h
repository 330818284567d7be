// Real sensors through libusb-1.0: opened by vendor and product id, interface 0 claimed.
// Transfers are submitted asynchronously and waited for on the calling thread, so a
// cancel token can abort them from another thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/usb/sensor_survey.h"
#include "host/usb/usb_device.h"

struct libusb_context;
struct libusb_device_handle;
struct libusb_interface_descriptor;

namespace host::usb {

struct UsbDeviceFilter {
  std::optional<std::uint16_t> vendorId;   // any vendor when empty
  std::optional<std::uint16_t> productId;  // any product when empty
  std::optional<std::uint8_t> bus;         // with address: only the device there
  std::optional<std::uint8_t> address;
  bool Matches(const DeviceDescriptor& d) const {
    return (!vendorId || *vendorId == d.idVendor) && (!productId || *productId == d.idProduct);
  }
};

struct UsbDeviceListing {
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::string location;  // "usb:BBB-AAA" (bus and address)
};

// The attached devices through libusb, each opened to see whether it can be used.
class LibusbEnumerator final : public UsbEnumerator {
 public:
  bool Probe(const std::function<bool(std::uint16_t, std::uint16_t)>& wanted, std::vector<ProbedDevice>& out,
             std::string& error) override;
};

// Devices arriving and leaving, told from libusb's hotplug events where this libusb has
// them, otherwise found by looking at the bus again every second. The events come on the
// watch's own thread; destroying the watch stops it.
class UsbWatch {
 public:
  struct Event {
    bool arrived = true;
    std::uint8_t bus = 0;
    std::uint8_t address = 0;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
  };
  static std::unique_ptr<UsbWatch> Start(std::function<void(const Event&)> onEvent, std::string& error);
  ~UsbWatch();
  UsbWatch(const UsbWatch&) = delete;
  UsbWatch& operator=(const UsbWatch&) = delete;
  bool UsesHotplug() const { return hotplug_; }

 private:
  UsbWatch() = default;
  void Poll();
  libusb_context* context_ = nullptr;
  int callback_ = 0;
  bool hotplug_ = false;
  std::function<void(const Event&)> onEvent_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Whether this libusb reports device arrival and departure (otherwise the bus is looked at
// again on the next command).
bool LibusbHasHotplug();

class LibusbDevice final : public UsbDevice {
 public:
  struct OpenResult {
    std::unique_ptr<LibusbDevice> device;  // null on failure
    UsbStatus status = UsbStatus::kOk;     // kNoDevice when nothing matches the filter
    std::string message;                   // why it failed, for the user
  };
  // Opens the first attached device that matches and claims its interface 0.
  static OpenResult Open(const UsbDeviceFilter& filter);
  // The attached devices that match; empty when libusb cannot start.
  static std::vector<UsbDeviceListing> List(const UsbDeviceFilter& filter);

  ~LibusbDevice() override;

  DeviceDescriptor Descriptor() const override { return descriptor_; }
  std::vector<InterfaceInfo> Interfaces() const override { return interfaces_; }
  UsbSpeed Speed() const override { return speed_; }
  std::string Location() const override { return location_; }

  TransferResult Control(const SetupPacket& setup, std::span<std::uint8_t> data, Timeout timeout,
                         CancelToken* cancel = nullptr) override;
  TransferResult Bulk(std::uint8_t endpoint, std::span<std::uint8_t> data, Timeout timeout,
                      CancelToken* cancel = nullptr) override;
  TransferResult Interrupt(std::uint8_t endpoint, std::span<std::uint8_t> data, Timeout timeout,
                           CancelToken* cancel = nullptr) override;

 private:
  LibusbDevice() = default;
  TransferResult Run(int kind, std::uint8_t endpoint, const SetupPacket* setup, std::span<std::uint8_t> data,
                     Timeout timeout, CancelToken* cancel);

  libusb_context* context_ = nullptr;
  libusb_device_handle* handle_ = nullptr;
  bool claimed_ = false;
  DeviceDescriptor descriptor_;
  std::vector<InterfaceInfo> interfaces_;
  UsbSpeed speed_ = UsbSpeed::kUnknown;
  std::string location_;
};

// Translations from libusb's codes and records, kept apart so they can be checked
// without hardware.
namespace libusb_map {
UsbStatus FromError(int libusbError);      // LIBUSB_ERROR_* (0 = success)
UsbStatus FromTransferStatus(int status);  // LIBUSB_TRANSFER_*
UsbSpeed FromSpeed(int libusbSpeed);       // LIBUSB_SPEED_*
InterfaceInfo FromInterface(const libusb_interface_descriptor& d);
}  // namespace libusb_map

}  // namespace host::usb

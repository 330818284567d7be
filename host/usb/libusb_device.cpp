#include "host/usb/libusb_device.h"

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace host::usb {

namespace libusb_map {

UsbStatus FromError(int e) {
  switch (e) {
    case LIBUSB_SUCCESS:
      return UsbStatus::kOk;
    case LIBUSB_ERROR_TIMEOUT:
      return UsbStatus::kTimeout;
    case LIBUSB_ERROR_PIPE:
      return UsbStatus::kStall;
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND:
      return UsbStatus::kNoDevice;
    case LIBUSB_ERROR_OVERFLOW:
      return UsbStatus::kOverflow;
    case LIBUSB_ERROR_INVALID_PARAM:
      return UsbStatus::kInvalidArgument;
    case LIBUSB_ERROR_NOT_SUPPORTED:
      return UsbStatus::kNotSupported;
    case LIBUSB_ERROR_INTERRUPTED:
      return UsbStatus::kCancelled;
    default:
      return UsbStatus::kIoError;
  }
}

UsbStatus FromTransferStatus(int s) {
  switch (s) {
    case LIBUSB_TRANSFER_COMPLETED:
      return UsbStatus::kOk;
    case LIBUSB_TRANSFER_TIMED_OUT:
      return UsbStatus::kTimeout;
    case LIBUSB_TRANSFER_CANCELLED:
      return UsbStatus::kCancelled;
    case LIBUSB_TRANSFER_STALL:
      return UsbStatus::kStall;
    case LIBUSB_TRANSFER_NO_DEVICE:
      return UsbStatus::kNoDevice;
    case LIBUSB_TRANSFER_OVERFLOW:
      return UsbStatus::kOverflow;
    default:
      return UsbStatus::kIoError;
  }
}

UsbSpeed FromSpeed(int s) {
  switch (s) {
    case LIBUSB_SPEED_LOW:
      return UsbSpeed::kLow;
    case LIBUSB_SPEED_FULL:
      return UsbSpeed::kFull;
    case LIBUSB_SPEED_HIGH:
      return UsbSpeed::kHigh;
    case LIBUSB_SPEED_SUPER:
    case LIBUSB_SPEED_SUPER_PLUS:
      return UsbSpeed::kSuper;
    default:
      return UsbSpeed::kUnknown;
  }
}

InterfaceInfo FromInterface(const libusb_interface_descriptor& d) {
  InterfaceInfo info;
  info.number = d.bInterfaceNumber;
  info.alternateSetting = d.bAlternateSetting;
  info.interfaceClass = d.bInterfaceClass;
  info.interfaceSubClass = d.bInterfaceSubClass;
  info.interfaceProtocol = d.bInterfaceProtocol;
  for (int i = 0; i < d.bNumEndpoints && d.endpoint != nullptr; ++i) {
    const libusb_endpoint_descriptor& e = d.endpoint[i];
    EndpointInfo ep;
    ep.address = e.bEndpointAddress;
    ep.type = static_cast<EndpointType>(e.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK);
    ep.maxPacketSize = e.wMaxPacketSize;
    ep.interval = e.bInterval;
    info.endpoints.push_back(ep);
  }
  return info;
}

}  // namespace libusb_map

namespace {

DeviceDescriptor FromLibusbDescriptor(const libusb_device_descriptor& d) {
  DeviceDescriptor out;
  out.bcdUSB = d.bcdUSB;
  out.deviceClass = d.bDeviceClass;
  out.deviceSubClass = d.bDeviceSubClass;
  out.deviceProtocol = d.bDeviceProtocol;
  out.maxPacketSize0 = d.bMaxPacketSize0;
  out.idVendor = d.idVendor;
  out.idProduct = d.idProduct;
  out.bcdDevice = d.bcdDevice;
  out.iManufacturer = d.iManufacturer;
  out.iProduct = d.iProduct;
  out.iSerialNumber = d.iSerialNumber;
  out.numConfigurations = d.bNumConfigurations;
  return out;
}

// "1-4.2": the bus and the hub ports down to the device, as sysfs names it.
std::string PortsOf(libusb_device* dev) {
  std::string text = std::to_string(libusb_get_bus_number(dev));
  std::uint8_t ports[8];
  int n = libusb_get_port_numbers(dev, ports, 8);
  for (int i = 0; i < n; ++i) {
    text += i == 0 ? '-' : '.';
    text += std::to_string(ports[i]);
  }
  return text;
}

// "usb:001-005": bus and address, the form --sensor usb:BUS-ADDR takes.
std::string LocationOf(libusb_device* dev) {
  char text[24];
  std::snprintf(text, sizeof text, "usb:%03u-%03u", libusb_get_bus_number(dev), libusb_get_device_address(dev));
  return text;
}

ProbeStep StepOf(int rc) {
  switch (rc) {
    case LIBUSB_SUCCESS:
      return ProbeStep::kOk;
    case LIBUSB_ERROR_ACCESS:
      return ProbeStep::kAccessDenied;
    case LIBUSB_ERROR_BUSY:
      return ProbeStep::kBusy;
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND:
      return ProbeStep::kGone;
    default:
      return ProbeStep::kFailed;
  }
}

// The kernel driver bound to interface 0, by its sysfs link; "" when none.
std::string KernelDriverOf(const std::string& ports, libusb_device_handle* handle) {
  if (libusb_kernel_driver_active(handle, 0) != 1) return "";
  int config = 1;
  libusb_get_configuration(handle, &config);
  std::error_code ec;
  const auto link =
      std::filesystem::read_symlink("/sys/bus/usb/devices/" + ports + ":" + std::to_string(config) + ".0/driver", ec);
  return ec ? std::string("unknown") : link.filename().string();
}

// Walks the attached devices; `visit` returns true to stop.
template <typename Visit>
void ForEachDevice(libusb_context* ctx, Visit visit) {
  libusb_device** list = nullptr;
  ssize_t count = libusb_get_device_list(ctx, &list);
  if (count < 0) return;
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(list[i], &d) != 0) continue;
    if (visit(list[i], FromLibusbDescriptor(d))) break;
  }
  libusb_free_device_list(list, 1);
}

enum TransferKind { kControlKind, kBulkKind, kInterruptKind };

void LIBUSB_CALL OnTransferDone(libusb_transfer* t) {
  *static_cast<int*>(t->user_data) = 1;
}

}  // namespace

std::vector<UsbDeviceListing> LibusbDevice::List(const UsbDeviceFilter& filter) {
  std::vector<UsbDeviceListing> found;
  libusb_context* ctx = nullptr;
  if (libusb_init(&ctx) != 0) return found;
  ForEachDevice(ctx, [&](libusb_device* dev, const DeviceDescriptor& d) {
    if (filter.Matches(d)) found.push_back({d.idVendor, d.idProduct, LocationOf(dev)});
    return false;
  });
  libusb_exit(ctx);
  return found;
}

bool LibusbEnumerator::Probe(const std::function<bool(std::uint16_t, std::uint16_t)>& wanted,
                             std::vector<ProbedDevice>& out, std::string& error) {
  libusb_context* ctx = nullptr;
  if (int rc = libusb_init(&ctx); rc != 0) {
    error = std::string("USB access is not available (") + libusb_error_name(rc) + ")";
    return false;
  }
  ForEachDevice(ctx, [&](libusb_device* dev, const DeviceDescriptor& d) {
    if (!wanted(d.idVendor, d.idProduct)) return false;
    ProbedDevice p;
    p.bus = libusb_get_bus_number(dev);
    p.address = libusb_get_device_address(dev);
    p.ports = PortsOf(dev);
    p.vendorId = d.idVendor;
    p.productId = d.idProduct;
    libusb_device_handle* handle = nullptr;
    int rc = libusb_open(dev, &handle);
    p.open = StepOf(rc);
    if (rc == 0) {
      p.kernelDriver = KernelDriverOf(p.ports, handle);
      if (p.kernelDriver.empty()) {
        rc = libusb_claim_interface(handle, 0);
        p.claim = StepOf(rc);
        if (rc == 0) libusb_release_interface(handle, 0);
      }
      libusb_close(handle);
    }
    if (rc != 0) p.detail = libusb_error_name(rc);
    out.push_back(std::move(p));
    return false;
  });
  libusb_exit(ctx);
  return true;
}

namespace {

int LIBUSB_CALL OnHotplug(libusb_context*, libusb_device* dev, libusb_hotplug_event event, void* user) {
  libusb_device_descriptor d{};
  libusb_get_device_descriptor(dev, &d);
  UsbWatch::Event e{event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, libusb_get_bus_number(dev),
                    libusb_get_device_address(dev), d.idVendor, d.idProduct};
  (*static_cast<std::function<void(const UsbWatch::Event&)>*>(user))(e);
  return 0;  // stay registered
}

}  // namespace

std::unique_ptr<UsbWatch> UsbWatch::Start(std::function<void(const Event&)> onEvent, std::string& error) {
  std::unique_ptr<UsbWatch> w(new UsbWatch());
  w->onEvent_ = std::move(onEvent);
  if (int rc = libusb_init(&w->context_); rc != 0) {
    w->context_ = nullptr;
    error = std::string("USB access is not available (") + libusb_error_name(rc) + ")";
    return nullptr;
  }
  if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0) {
    const int rc = libusb_hotplug_register_callback(
        w->context_,
        static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
        static_cast<libusb_hotplug_flag>(0), LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
        LIBUSB_HOTPLUG_MATCH_ANY, &OnHotplug, &w->onEvent_, &w->callback_);
    w->hotplug_ = rc == LIBUSB_SUCCESS;
  }
  UsbWatch* self = w.get();
  w->thread_ = std::thread([self] {
    if (self->hotplug_) {
      while (!self->stop_) {
        timeval tv{0, 200000};
        libusb_handle_events_timeout_completed(self->context_, &tv, nullptr);
      }
    } else {
      self->Poll();
    }
  });
  return w;
}

void UsbWatch::Poll() {
  std::vector<Event> before;
  auto look = [&] {
    std::vector<Event> now;
    ForEachDevice(context_, [&](libusb_device* dev, const DeviceDescriptor& d) {
      now.push_back({true, libusb_get_bus_number(dev), libusb_get_device_address(dev), d.idVendor, d.idProduct});
      return false;
    });
    return now;
  };
  auto same = [](const Event& a, const Event& b) {
    return a.bus == b.bus && a.address == b.address && a.vendorId == b.vendorId && a.productId == b.productId;
  };
  auto contains = [&](const std::vector<Event>& list, const Event& e) {
    return std::any_of(list.begin(), list.end(), [&](const Event& x) { return same(x, e); });
  };
  before = look();
  while (!stop_) {
    for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (stop_) break;
    std::vector<Event> now = look();
    for (Event e : before) {
      if (!contains(now, e)) onEvent_({false, e.bus, e.address, e.vendorId, e.productId});
    }
    for (const Event& e : now) {
      if (!contains(before, e)) onEvent_(e);
    }
    before = std::move(now);
  }
}

UsbWatch::~UsbWatch() {
  stop_ = true;
  // A hotplug deregistration wakes the event loop up.
  if (hotplug_) libusb_hotplug_deregister_callback(context_, callback_);
  if (thread_.joinable()) thread_.join();
  if (context_ != nullptr) libusb_exit(context_);
}

bool LibusbHasHotplug() {
  return libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0;
}

LibusbDevice::OpenResult LibusbDevice::Open(const UsbDeviceFilter& filter) {
  OpenResult result;
  std::unique_ptr<LibusbDevice> dev(new LibusbDevice());
  int rc = libusb_init(&dev->context_);
  if (rc != 0) {
    dev->context_ = nullptr;
    result.status = UsbStatus::kNoDevice;
    result.message = std::string("USB access is not available (") + libusb_error_name(rc) + ")";
    return result;
  }
  libusb_device* match = nullptr;
  ForEachDevice(dev->context_, [&](libusb_device* d, const DeviceDescriptor& desc) {
    if (!filter.Matches(desc)) return false;
    if (filter.bus && (*filter.bus != libusb_get_bus_number(d) || *filter.address != libusb_get_device_address(d))) {
      return false;
    }
    match = libusb_ref_device(d);
    dev->descriptor_ = desc;
    return true;
  });
  if (match == nullptr) {
    result.status = UsbStatus::kNoDevice;
    result.message = "no sensor found";
    return result;
  }
  dev->location_ = LocationOf(match);
  dev->speed_ = libusb_map::FromSpeed(libusb_get_device_speed(match));
  rc = libusb_open(match, &dev->handle_);
  if (rc == 0) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(match, &config) == 0) {
      for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& itf = config->interface[i];
        if (itf.num_altsetting > 0) {
          dev->interfaces_.push_back(libusb_map::FromInterface(itf.altsetting[0]));
        }
      }
      libusb_free_config_descriptor(config);
    }
  }
  libusb_unref_device(match);
  if (rc != 0) {
    dev->handle_ = nullptr;
    result.status = libusb_map::FromError(rc);
    result.message = "cannot open " + dev->location_ + " (" + libusb_error_name(rc) +
                     (rc == LIBUSB_ERROR_ACCESS ? ": permission denied" : "") + ")";
    return result;
  }
  libusb_set_auto_detach_kernel_driver(dev->handle_, 1);
  rc = libusb_claim_interface(dev->handle_, 0);
  if (rc != 0) {
    result.status = libusb_map::FromError(rc);
    result.message = "cannot claim interface 0 of " + dev->location_ + " (" + libusb_error_name(rc) + ")";
    return result;
  }
  dev->claimed_ = true;
  result.device = std::move(dev);
  return result;
}

LibusbDevice::~LibusbDevice() {
  if (handle_ != nullptr) {
    if (claimed_) libusb_release_interface(handle_, 0);
    libusb_close(handle_);
  }
  if (context_ != nullptr) libusb_exit(context_);
}

TransferResult LibusbDevice::Control(const SetupPacket& setup, std::span<std::uint8_t> data, Timeout timeout,
                                     CancelToken* cancel) {
  if (data.size() < setup.length) return {UsbStatus::kInvalidArgument, 0};
  return Run(kControlKind, 0, &setup, data.first(setup.length), timeout, cancel);
}

TransferResult LibusbDevice::Bulk(std::uint8_t endpoint, std::span<std::uint8_t> data, Timeout timeout,
                                  CancelToken* cancel) {
  const EndpointInfo* ep = FindEndpoint(interfaces_, endpoint);
  if (ep == nullptr || ep->type != EndpointType::kBulk) return {UsbStatus::kInvalidArgument, 0};
  return Run(kBulkKind, endpoint, nullptr, data, timeout, cancel);
}

TransferResult LibusbDevice::Interrupt(std::uint8_t endpoint, std::span<std::uint8_t> data, Timeout timeout,
                                       CancelToken* cancel) {
  const EndpointInfo* ep = FindEndpoint(interfaces_, endpoint);
  if (ep == nullptr || ep->type != EndpointType::kInterrupt) {
    return {UsbStatus::kInvalidArgument, 0};
  }
  return Run(kInterruptKind, endpoint, nullptr, data, timeout, cancel);
}

TransferResult LibusbDevice::Run(int kind, std::uint8_t endpoint, const SetupPacket* setup,
                                 std::span<std::uint8_t> data, Timeout timeout, CancelToken* cancel) {
  if (cancel != nullptr && cancel->IsCancelled()) return {UsbStatus::kCancelled, 0};
  if (data.size() > 0x7FFFFFFF) return {UsbStatus::kInvalidArgument, 0};
  libusb_transfer* t = libusb_alloc_transfer(0);
  if (t == nullptr) return {UsbStatus::kIoError, 0};
  int done = 0;
  auto ms = static_cast<unsigned>(timeout.count());
  std::vector<std::uint8_t> controlBuffer;
  if (kind == kControlKind) {
    controlBuffer.assign(LIBUSB_CONTROL_SETUP_SIZE + data.size(), 0);
    libusb_fill_control_setup(controlBuffer.data(), setup->requestType, setup->request, setup->value, setup->index,
                              setup->length);
    if (!setup->IsIn() && !data.empty()) {
      std::memcpy(controlBuffer.data() + LIBUSB_CONTROL_SETUP_SIZE, data.data(), data.size());
    }
    libusb_fill_control_transfer(t, handle_, controlBuffer.data(), &OnTransferDone, &done, ms);
  } else if (kind == kBulkKind) {
    libusb_fill_bulk_transfer(t, handle_, endpoint, data.data(), static_cast<int>(data.size()), &OnTransferDone, &done,
                              ms);
  } else {
    libusb_fill_interrupt_transfer(t, handle_, endpoint, data.data(), static_cast<int>(data.size()), &OnTransferDone,
                                   &done, ms);
  }
  int rc = libusb_submit_transfer(t);
  if (rc != 0) {
    libusb_free_transfer(t);
    return {libusb_map::FromError(rc), 0};
  }
  {
    CancelToken::Subscription sub(cancel, [t] { libusb_cancel_transfer(t); });
    while (done == 0) {
      rc = libusb_handle_events_completed(context_, &done);
      if (rc != 0 && rc != LIBUSB_ERROR_INTERRUPTED) libusb_cancel_transfer(t);
    }
  }
  TransferResult result{libusb_map::FromTransferStatus(t->status), static_cast<std::size_t>(t->actual_length)};
  if (kind == kControlKind && setup->IsIn() && result.transferred > 0) {
    std::memcpy(data.data(), controlBuffer.data() + LIBUSB_CONTROL_SETUP_SIZE,
                std::min(result.transferred, data.size()));
  }
  libusb_free_transfer(t);
  return result;
}

}  // namespace host::usb

// The framework host: loads a user-mode driver, adds devices for USB devices, drives
// their hardware preparation and release, and offers the client side the biometric
// service uses (open a device interface, send control requests, cancel them).
//
//   UmdfHost host;
//   host.LoadDriver("build/lib/libSensorDriver.so");        // version, class object,
//                                                           // driver entry, OnInitialize
//   std::shared_ptr<DeviceNode> node;
//   host.AddDevice(usbDevice, &node);                       // OnDeviceAdd
//   host.PrepareHardware(*node);                            // OnPrepareHardware
//   std::unique_ptr<DeviceHandle> h;
//   host.Open(GUID_DEVINTERFACE_BIOMETRIC_READER, &h);        // an unprivileged caller
//   host.Open(GUID_DEVINTERFACE_BIOMETRIC_READER, &h, ClientIdentity::Service());
//   IoResult r = h->Control(IOCTL_BIOMETRIC_GET_ATTRIBUTES, {}, 1580);
//   host.Shutdown();                                        // close handles, release,
//                                                           // remove, unload
//
// Vendor-range control requests (firmware update, raw USB pass-through) reach the
// driver only from a privileged client: the biometric service, or a caller the
// host's configuration names. Anyone else gets E_ACCESSDENIED from the host.
//
// Rule breaks of the driver (a request completed twice, a request never completed)
// are kept in Errors().
//
// A device that disappears (a transfer ends with "no device") is removed by the host on
// its own thread, as after a surprise removal: its hardware is released, which ends the
// driver's pending requests, and a request that fails from then on reports
// ERROR_DEVICE_NOT_CONNECTED. The device plugged in again is simply added anew.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <span>
#include <string>
#include <vector>

#include "host/umdf/driver_module.h"
#include "host/umdf/fx_device.h"
#include "host/usb/usb_device.h"

namespace host::umdf {

struct IoResult {
  HRESULT status = S_OK;
  std::size_t information = 0;
  std::vector<std::uint8_t> output;  // the bytes the driver reported (information)
};

// Who opens a device interface.
struct ClientIdentity {
  std::string name;      // the caller's name, as the host's configuration lists it
  bool service = false;  // the biometric service itself
  static ClientIdentity Service() { return {"biometric-service", true}; }
};

struct HostConfiguration {
  // Callers besides the service that may send vendor-range requests.
  std::vector<std::string> privilegedCallers;
};

// Control codes of the driver's vendor range: the device type's codes other than
// the biometric driver interface's own requests.
bool IsVendorRangeCode(std::uint32_t controlCode);

// One request a client sent and may still be waiting for.
class PendingIo {
 public:
  bool Done() const;
  // Waits without limit.
  IoResult Wait();
  // Waits up to `milliseconds` on the platform clock; true once completed.
  bool WaitFor(std::uint32_t milliseconds);
  // Asks for cancellation; false when the request had already completed.
  bool Cancel();

 private:
  friend class DeviceHandle;
  IoResult Result() const;  // with completion_->mutex held
  friend class UmdfHost;
  // Lets go of the framework's objects when the host shuts down: a client may keep this
  // object, and its answer, after the host has unloaded the driver.
  void Detach();
  std::shared_ptr<std::atomic<bool>> gone_;
  std::shared_ptr<IoCompletion> completion_;
  std::mutex refs_;  // guards request_ and queue_
  Ref<FxRequest> request_;
  Ref<FxIoQueue> queue_;
};

class DeviceHandle;

class PendingIo;

// The handles a host has opened and not yet seen closed, and the requests its clients may
// still hold. The host's Shutdown closes those handles and makes those requests let go of
// the framework's objects while the driver is loaded, so that both may outlive the host.
// Until then a request keeps its framework object, as a client's reference does.
struct OpenHandles {
  std::mutex mutex;
  std::vector<DeviceHandle*> handles;
  std::vector<std::weak_ptr<PendingIo>> requests;
  std::size_t pruneAt = 64;  // the next size at which requests nobody holds are dropped

  void Track(const std::shared_ptr<PendingIo>& request);
};

// An open device interface.
class DeviceHandle {
 public:
  DeviceHandle(Ref<FxDevice> device, GUID interfaceGuid, HostErrors& errors, WorkerPool& callbacks,
               bool privileged = false, std::shared_ptr<std::atomic<bool>> gone = nullptr,
               std::shared_ptr<OpenHandles> registry = nullptr);
  // Closing cancels the handle's requests still under way (it does not wait).
  ~DeviceHandle();
  DeviceHandle(const DeviceHandle&) = delete;
  DeviceHandle& operator=(const DeviceHandle&) = delete;

  // Sends a control request and waits for its completion.
  IoResult Control(std::uint32_t controlCode, std::span<const std::uint8_t> input, std::size_t outputSize);
  // Sends a control request and returns at once.
  std::shared_ptr<PendingIo> Submit(std::uint32_t controlCode, std::span<const std::uint8_t> input,
                                    std::size_t outputSize);
  // Cancels every request of this handle still under way.
  void CancelAll();
  bool privileged() const { return privileged_; }
  // The device behind this handle disappeared.
  bool DeviceGone() const { return gone_ && gone_->load(); }
  // The host ends this handle before it unloads the driver: requests still under way are
  // cancelled, the device is let go, and every later request answers "not connected".
  void CloseForShutdown();

 private:
  friend class UmdfHost;
  std::shared_ptr<OpenHandles> registry_;
  bool closed_ = false;  // under mutex_
  Ref<FxDevice> device_;
  std::shared_ptr<std::atomic<bool>> gone_;
  bool privileged_ = false;
  GUID interface_;
  HostErrors& errors_;
  WorkerPool& callbacks_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<PendingIo>> pending_;
};

class DeviceNode {
 public:
  enum class State { kAdded, kPrepared, kReleased, kRemoved };
  State state() const { return state_.load(); }
  FxDevice* device() const { return device_.get(); }
  const std::shared_ptr<usb::UsbDevice>& usb() const { return usb_; }
  // The device disappeared (it is removed, or being removed, by the host).
  bool Gone() const { return gone_->load(); }

 private:
  friend class UmdfHost;
  std::atomic<State> state_ = State::kAdded;
  std::shared_ptr<std::atomic<bool>> gone_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<usb::UsbDevice> usb_;
  Ref<FxDeviceInit> init_;
  Ref<FxDevice> device_;
};

class UmdfHost {
 public:
  UmdfHost();
  ~UmdfHost();  // Shutdown()
  UmdfHost(const UmdfHost&) = delete;
  UmdfHost& operator=(const UmdfHost&) = delete;

  // Loads a driver module, checks its framework version, creates the driver object
  // through its class object and calls OnInitialize.
  HRESULT LoadDriver(const std::string& path, const CLSID& classId = kSensorDriverClassId);
  // Uses a driver entry object made in this process instead of a module.
  HRESULT UseDriver(IDriverEntry* entry);
  // Why the last failing call failed, for people.
  std::string LastError() const;
  UmdfVersionData DriverVersion() const;

  HRESULT AddDevice(std::shared_ptr<usb::UsbDevice> usb, std::shared_ptr<DeviceNode>* node);
  HRESULT PrepareHardware(DeviceNode& node);
  HRESULT ReleaseHardware(DeviceNode& node);
  // Ends the device (its hardware released first if it is still prepared).
  void RemoveDevice(DeviceNode& node);
  // Removes every device, calls OnDeinitialize, releases the driver and unloads it,
  // and joins the framework's threads.
  void Shutdown();

  // Which callers are privileged; applies to handles opened afterwards.
  void Configure(HostConfiguration configuration);
  bool IsPrivileged(const ClientIdentity& caller) const;

  // Opens the first device with an enabled interface of this class for caller (never one
  // that has vanished and is being removed).
  HRESULT Open(const GUID& interfaceGuid, std::unique_ptr<DeviceHandle>* handle, const ClientIdentity& caller = {});

  HostErrors& Errors() { return context_->errors; }

 private:
  HRESULT Fail(HRESULT hr, std::string message);
  // Called from a transfer that found the device gone: removes it on a thread of its own.
  void DeviceGone(const std::weak_ptr<DeviceNode>& node);
  void JoinRemovals();

  std::unique_ptr<FrameworkContext> context_;
  std::unique_ptr<DriverModule> module_;
  Ref<FxDriver> driver_;
  Ref<IDriverEntry> entry_;
  UmdfVersionData version_{0, 0, 0};
  std::vector<std::shared_ptr<DeviceNode>> nodes_;
  int nextNode_ = 1;
  mutable std::mutex mutex_;
  std::string lastError_;
  HostConfiguration configuration_;
  bool shutDown_ = false;
  std::shared_ptr<OpenHandles> handles_ = std::make_shared<OpenHandles>();
  std::recursive_mutex pnp_;           // one preparation, release or removal at a time
  std::vector<std::thread> removals_;  // under mutex_
};

}  // namespace host::umdf

// The framework's driver, device, device-initialisation and I/O queue objects.
//
// Queue: requests wait until the queue is started; a started parallel queue hands
// each request to the driver's OnDeviceIoControl on a framework thread of its own,
// so handlers run concurrently. StopSynchronously stops handing out requests and
// returns once every request already handed out has been completed. A request
// cancelled while it still waits in the queue is completed by the framework with
// HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED) and never reaches the driver.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/umdf/com_support.h"
#include "host/umdf/fx_request.h"
#include "host/umdf/fx_usb.h"
#include "host/umdf/host_errors.h"
#include "host/umdf/worker_pool.h"
#include "host/usb/usb_device.h"
#include "platform/umdf/wdf.h"

namespace host::umdf {

// Everything the framework objects of one host share.
struct FrameworkContext {
  HostErrors errors;
  WorkerPool dispatch{256};   // queue callbacks
  WorkerPool callbacks{256};  // cancellation callbacks, asynchronous sends
};

class FxIoQueue final : public ComImpl<FxIoQueue, IoQueueDefaults<>> {
 public:
  FxIoQueue(FrameworkContext& context, Ref<IQueueCallbackDeviceIoControl> callback,
            WDF_IO_QUEUE_DISPATCH_TYPE dispatch);
  virtual ~FxIoQueue() = default;

  HRESULT DeleteWdfObject() override { return S_OK; }
  void Start() override;
  void StopSynchronously() override;
  void* Find(REFIID iid);

  // ---- framework side ----
  void Enqueue(Ref<FxRequest> request);
  // Cancels a request still waiting in the queue; false when it was handed out.
  bool CancelWaiting(FxRequest* request);
  // Completes every waiting request with `status` (the device is going away).
  void FailWaiting(HRESULT status);
  // Requests handed to the driver and not yet completed.
  std::vector<Ref<FxRequest>> Outstanding();
  // Waits until no callback of this queue is running.
  void WaitIdle();
  void DropCallback();
  bool Started();

 private:
  void DispatchLocked(std::unique_lock<std::mutex>& lock);
  void Done(FxRequest* request);
  // Completes, outside the lock, requests no framework thread could take.
  void FailOrphans(std::unique_lock<std::mutex>& lock);

  FrameworkContext& context_;
  Ref<IQueueCallbackDeviceIoControl> callback_;
  const WDF_IO_QUEUE_DISPATCH_TYPE dispatch_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  std::deque<Ref<FxRequest>> waiting_;
  std::vector<Ref<FxRequest>> outstanding_;
  std::vector<Ref<FxRequest>> orphans_;
  int running_ = 0;  // callbacks under way
};

class FxDriver;

// What the host knows of a device node before the driver adds it.
class FxDeviceInit final : public ComImpl<FxDeviceInit, DeviceInitializeDefaults<>> {
 public:
  FxDeviceInit(std::shared_ptr<usb::UsbDevice> usb, std::u16string name)
      : usb_(std::move(usb)), name_(std::move(name)) {}
  virtual ~FxDeviceInit() = default;
  void SetPowerPolicyOwnership(BOOL owner) override { powerPolicyOwner_ = owner != FALSE; }
  void* Find(REFIID iid);

  std::shared_ptr<usb::UsbDevice> usb_;
  std::u16string name_;
  bool powerPolicyOwner_ = false;
  Ref<IWDFDevice> created_;  // the device CreateDevice made for this node
};

class FxDevice final : public ComImpl<FxDevice, DeviceDefaults<>, IWDFUsbTargetFactory> {
 public:
  FxDevice(FrameworkContext& context, FxDriver* driver, const FxDeviceInit& init, Ref<IUnknown> callback,
           Ref<IPnpCallbackHardware> pnp);
  virtual ~FxDevice() = default;

  // IWDFObject
  HRESULT DeleteWdfObject() override { return S_OK; }
  // IWDFDevice
  void GetDriver(IWDFDriver** driver) override;
  HRESULT CreateIoQueue(IUnknown* callback, BOOL defaultQueue, WDF_IO_QUEUE_DISPATCH_TYPE dispatch, BOOL powerManaged,
                        BOOL allowZeroLengthRequests, IWDFIoQueue** queue) override;
  HRESULT CreateDeviceInterface(const GUID* interfaceGuid, const char16_t* referenceString) override;
  HRESULT AssignDeviceInterfaceState(const GUID* interfaceGuid, const char16_t* referenceString, BOOL enable) override;
  HRESULT RetrieveDeviceName(char16_t* buffer, std::uint32_t* length) override;
  HRESULT ConfigureRequestDispatching(IWDFIoQueue* queue, WDF_REQUEST_TYPE requestType, BOOL forward) override;
  HRESULT CreateRequest(IUnknown* callback, IWDFObject* parent, IWDFIoRequest** request) override;
  // IWDFUsbTargetFactory
  HRESULT CreateUsbTargetDevice(IWDFUsbTargetDevice** target) override;
  void* Find(REFIID iid);

  // ---- framework side ----
  IPnpCallbackHardware* Pnp() { return pnp_.get(); }
  // The queue that receives device I/O control requests, or null.
  Ref<FxIoQueue> IoctlQueue();
  bool InterfaceEnabled(const GUID& guid);
  bool PowerPolicyOwner() const { return powerPolicyOwner_; }
  // Ends the device: disables its interfaces, fails waiting requests, deletes the
  // USB targets, releases the driver's callback objects and every framework object.
  void Teardown();

 private:
  struct DeviceInterface {
    GUID guid;
    std::u16string reference;
    bool enabled = false;
  };

  FrameworkContext& context_;
  FxDriver* driver_;  // the driver object outlives its devices
  std::shared_ptr<usb::UsbDevice> usb_;
  std::u16string name_;
  bool powerPolicyOwner_;
  std::mutex mutex_;
  Ref<IUnknown> callback_;
  Ref<IPnpCallbackHardware> pnp_;
  std::vector<Ref<FxIoQueue>> queues_;
  Ref<FxIoQueue> ioctlQueue_;
  Ref<FxIoQueue> defaultQueue_;
  std::vector<DeviceInterface> interfaces_;
  std::vector<Ref<FxUsbTargetDevice>> usbTargets_;  // kept until teardown, deleted or not
};

class FxDriver final : public ComImpl<FxDriver, DriverDefaults<>> {
 public:
  explicit FxDriver(FrameworkContext& context) : context_(context) {}
  virtual ~FxDriver() = default;

  HRESULT DeleteWdfObject() override { return S_OK; }
  HRESULT CreateDevice(IWDFDeviceInitialize* init, IUnknown* callback, IWDFDevice** device) override;
  HRESULT CreatePreallocatedWdfMemory(BYTE* buffer, SIZE_T size, IUnknown* cleanupCallback, IWDFObject* parent,
                                      IWDFMemory** memory) override;
  void* Find(REFIID iid);

 private:
  FrameworkContext& context_;
};

}  // namespace host::umdf

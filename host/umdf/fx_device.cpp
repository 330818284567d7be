#include "host/umdf/fx_device.h"

#include <algorithm>
#include <cstdio>

namespace host::umdf {

namespace {
constexpr HRESULT kNotConnected = HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
constexpr HRESULT kAborted = HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED);
}  // namespace

// ---------------------------------------------------------------- queue

FxIoQueue::FxIoQueue(FrameworkContext& context, Ref<IQueueCallbackDeviceIoControl> callback,
                     WDF_IO_QUEUE_DISPATCH_TYPE dispatch)
    : context_(context), callback_(std::move(callback)), dispatch_(dispatch) {}

void* FxIoQueue::Find(REFIID iid) {
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IWDFObject) || IsEqualGUID(iid, IID_IWDFIoQueue)) {
    return static_cast<IWDFIoQueue*>(this);
  }
  return nullptr;
}

void FxIoQueue::Enqueue(Ref<FxRequest> request) {
  Ref<FxIoQueue> self(this);
  FxRequest* raw = request.get();
  request->OnFirstCompletion([self, raw] { self->Done(raw); });
  std::unique_lock lock(mutex_);
  waiting_.push_back(std::move(request));
  DispatchLocked(lock);
  FailOrphans(lock);
}

void FxIoQueue::FailOrphans(std::unique_lock<std::mutex>& lock) {
  std::vector<Ref<FxRequest>> orphans;
  orphans.swap(orphans_);
  lock.unlock();
  // Completion comes back through Done(), which takes the lock.
  for (auto& r : orphans) r->CompleteByFramework(kNotConnected);
}

void FxIoQueue::DispatchLocked(std::unique_lock<std::mutex>& lock) {
  (void)lock;
  while (started_ && !waiting_.empty() && (dispatch_ != WdfIoQueueDispatchSequential || outstanding_.empty())) {
    Ref<FxRequest> request = std::move(waiting_.front());
    waiting_.pop_front();
    outstanding_.push_back(request);
    ++running_;
    Ref<FxIoQueue> self(this);
    Ref<IQueueCallbackDeviceIoControl> callback = callback_;
    bool posted = context_.dispatch.Post([self, request, callback] {
      if (callback) {
        callback->OnDeviceIoControl(self.get(), request.get(), request->ControlCode(), request->InputSize(),
                                    request->OutputSize());
      }
      std::lock_guard l(self->mutex_);
      --self->running_;
      self->changed_.notify_all();
    });
    if (!posted) {
      --running_;
      orphans_.push_back(request);  // the framework is shutting down
    }
  }
}

void FxIoQueue::Done(FxRequest* request) {
  std::unique_lock lock(mutex_);
  auto it = std::find_if(outstanding_.begin(), outstanding_.end(),
                         [&](const Ref<FxRequest>& r) { return r.get() == request; });
  Ref<FxRequest> keep;
  if (it != outstanding_.end()) {
    keep = std::move(*it);
    outstanding_.erase(it);
  }
  changed_.notify_all();
  DispatchLocked(lock);
  FailOrphans(lock);
}

void FxIoQueue::Start() {
  std::unique_lock lock(mutex_);
  started_ = true;
  DispatchLocked(lock);
  FailOrphans(lock);
}

void FxIoQueue::StopSynchronously() {
  std::unique_lock lock(mutex_);
  started_ = false;
  changed_.wait(lock, [&] { return outstanding_.empty(); });
}

bool FxIoQueue::Started() {
  std::lock_guard lock(mutex_);
  return started_;
}

bool FxIoQueue::CancelWaiting(FxRequest* request) {
  Ref<FxRequest> found;
  {
    std::lock_guard lock(mutex_);
    auto it =
        std::find_if(waiting_.begin(), waiting_.end(), [&](const Ref<FxRequest>& r) { return r.get() == request; });
    if (it == waiting_.end()) return false;
    found = std::move(*it);
    waiting_.erase(it);
  }
  found->CompleteByFramework(kAborted);
  return true;
}

void FxIoQueue::FailWaiting(HRESULT status) {
  std::deque<Ref<FxRequest>> waiting;
  {
    std::lock_guard lock(mutex_);
    waiting.swap(waiting_);
  }
  for (auto& r : waiting) r->CompleteByFramework(status);
}

std::vector<Ref<FxRequest>> FxIoQueue::Outstanding() {
  std::lock_guard lock(mutex_);
  return outstanding_;
}

void FxIoQueue::WaitIdle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return running_ == 0; });
}

void FxIoQueue::DropCallback() {
  Ref<IQueueCallbackDeviceIoControl> dropped;
  std::lock_guard lock(mutex_);
  dropped = std::move(callback_);
}

// ---------------------------------------------------------------- device init

void* FxDeviceInit::Find(REFIID iid) {
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IWDFDeviceInitialize)) {
    return static_cast<IWDFDeviceInitialize*>(this);
  }
  return nullptr;
}

// ---------------------------------------------------------------- device

FxDevice::FxDevice(FrameworkContext& context, FxDriver* driver, const FxDeviceInit& init, Ref<IUnknown> callback,
                   Ref<IPnpCallbackHardware> pnp)
    : context_(context),
      driver_(driver),
      usb_(init.usb_),
      name_(init.name_),
      powerPolicyOwner_(init.powerPolicyOwner_),
      callback_(std::move(callback)),
      pnp_(std::move(pnp)) {}

void* FxDevice::Find(REFIID iid) {
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IWDFObject) || IsEqualGUID(iid, IID_IWDFDevice)) {
    return static_cast<IWDFDevice*>(this);
  }
  if (IsEqualGUID(iid, IID_IWDFUsbTargetFactory) && usb_) return static_cast<IWDFUsbTargetFactory*>(this);
  return nullptr;
}

HRESULT FxDevice::RetrieveDeviceName(char16_t* buffer, std::uint32_t* length) {
  if (length == nullptr) return E_POINTER;
  const auto needed = static_cast<std::uint32_t>(name_.size() + 1);
  if (buffer == nullptr || *length < needed) {
    *length = needed;
    return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  }
  std::copy(name_.begin(), name_.end(), buffer);
  buffer[name_.size()] = u'\0';
  *length = needed;
  return S_OK;
}

HRESULT FxDevice::CreateIoQueue(IUnknown* callback, BOOL defaultQueue, WDF_IO_QUEUE_DISPATCH_TYPE dispatch, BOOL, BOOL,
                                IWDFIoQueue** queue) {
  if (queue == nullptr) return E_POINTER;
  *queue = nullptr;
  if (callback == nullptr) return E_INVALIDARG;
  if (dispatch != WdfIoQueueDispatchParallel && dispatch != WdfIoQueueDispatchSequential) {
    return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
  }
  IQueueCallbackDeviceIoControl* ioctl = nullptr;
  HRESULT hr = callback->QueryInterface(IID_IQueueCallbackDeviceIoControl, reinterpret_cast<void**>(&ioctl));
  if (FAILED(hr) || ioctl == nullptr) return FAILED(hr) ? hr : E_NOINTERFACE;
  auto created = MakeRef<FxIoQueue>(context_, Ref<IQueueCallbackDeviceIoControl>::Adopt(ioctl), dispatch);
  std::lock_guard lock(mutex_);
  queues_.push_back(created);
  if (defaultQueue) defaultQueue_ = created;
  *queue = created.Share();
  return S_OK;
}

HRESULT FxDevice::ConfigureRequestDispatching(IWDFIoQueue* queue, WDF_REQUEST_TYPE requestType, BOOL forward) {
  auto* fxQueue = dynamic_cast<FxIoQueue*>(queue);
  if (fxQueue == nullptr) return E_INVALIDARG;
  if (requestType != WdfRequestDeviceIoControl) return S_OK;  // clients here send control requests only
  std::lock_guard lock(mutex_);
  if (forward) {
    ioctlQueue_ = Ref<FxIoQueue>(fxQueue);
  } else if (ioctlQueue_.get() == fxQueue) {
    ioctlQueue_.Reset();
  }
  return S_OK;
}

HRESULT FxDevice::CreateDeviceInterface(const GUID* interfaceGuid, const char16_t* referenceString) {
  if (interfaceGuid == nullptr) return E_INVALIDARG;
  std::u16string reference = referenceString != nullptr ? referenceString : u"";
  std::lock_guard lock(mutex_);
  for (const auto& i : interfaces_) {
    if (i.guid == *interfaceGuid && i.reference == reference) return S_OK;
  }
  interfaces_.push_back({*interfaceGuid, reference, false});
  return S_OK;
}

HRESULT FxDevice::AssignDeviceInterfaceState(const GUID* interfaceGuid, const char16_t* referenceString, BOOL enable) {
  if (interfaceGuid == nullptr) return E_INVALIDARG;
  std::u16string reference = referenceString != nullptr ? referenceString : u"";
  std::lock_guard lock(mutex_);
  for (auto& i : interfaces_) {
    if (i.guid == *interfaceGuid && i.reference == reference) {
      i.enabled = enable != FALSE;
      return S_OK;
    }
  }
  return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}

HRESULT FxDevice::CreateRequest(IUnknown*, IWDFObject* parent, IWDFIoRequest** request) {
  if (request == nullptr) return E_POINTER;
  auto created = MakeRef<FxRequest>(context_.errors, context_.callbacks);
  if (auto* p = dynamic_cast<FxParent*>(parent)) p->AddChild(Ref<IWDFObject>(created.get()));
  *request = created.Share();
  return S_OK;
}

void FxDevice::GetDriver(IWDFDriver** driver) {
  if (driver == nullptr) return;
  driver_->AddRef();
  *driver = driver_;
}

HRESULT FxDevice::CreateUsbTargetDevice(IWDFUsbTargetDevice** target) {
  if (target == nullptr) return E_POINTER;
  *target = nullptr;
  if (!usb_) return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
  std::lock_guard lock(mutex_);
  if (!usbTargets_.empty() && !usbTargets_.back()->Deleted()) {
    *target = usbTargets_.back().Share();
    return S_OK;
  }
  usbTargets_.push_back(MakeRef<FxUsbTargetDevice>(usb_));
  *target = usbTargets_.back().Share();
  return S_OK;
}

Ref<FxIoQueue> FxDevice::IoctlQueue() {
  std::lock_guard lock(mutex_);
  return ioctlQueue_ ? ioctlQueue_ : defaultQueue_;
}

bool FxDevice::InterfaceEnabled(const GUID& guid) {
  std::lock_guard lock(mutex_);
  return std::any_of(interfaces_.begin(), interfaces_.end(),
                     [&](const DeviceInterface& i) { return i.enabled && i.guid == guid; });
}

void FxDevice::Teardown() {
  std::vector<Ref<FxIoQueue>> queues;
  std::vector<Ref<FxUsbTargetDevice>> targets;
  {
    std::lock_guard lock(mutex_);
    for (auto& i : interfaces_) i.enabled = false;
    queues = queues_;
    targets = usbTargets_;
  }
  for (auto& q : queues) q->FailWaiting(kNotConnected);
  for (auto& q : queues) {
    for (auto& r : q->Outstanding()) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08X", r->ControlCode());
      context_.errors.Record(std::string("request with control code ") + code + " was never completed by the driver");
      r->CompleteByFramework(kNotConnected);
    }
  }
  for (auto& q : queues) q->WaitIdle();
  for (auto& t : targets) t->DeleteWdfObject();
  for (auto& q : queues) q->DropCallback();
  Ref<IUnknown> callback;
  Ref<IPnpCallbackHardware> pnp;
  {
    std::lock_guard lock(mutex_);
    callback = std::move(callback_);
    pnp = std::move(pnp_);
    queues_.clear();
    ioctlQueue_.Reset();
    defaultQueue_.Reset();
    usbTargets_.clear();
  }
}

// ---------------------------------------------------------------- driver

void* FxDriver::Find(REFIID iid) {
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IWDFObject) || IsEqualGUID(iid, IID_IWDFDriver)) {
    return static_cast<IWDFDriver*>(this);
  }
  return nullptr;
}

HRESULT FxDriver::CreateDevice(IWDFDeviceInitialize* init, IUnknown* callback, IWDFDevice** device) {
  if (device == nullptr) return E_POINTER;
  *device = nullptr;
  auto* fxInit = dynamic_cast<FxDeviceInit*>(init);
  if (fxInit == nullptr || callback == nullptr) return E_INVALIDARG;
  if (fxInit->created_) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
  IPnpCallbackHardware* pnp = nullptr;
  if (FAILED(callback->QueryInterface(IID_IPnpCallbackHardware, reinterpret_cast<void**>(&pnp)))) pnp = nullptr;
  auto created =
      MakeRef<FxDevice>(context_, this, *fxInit, Ref<IUnknown>(callback), Ref<IPnpCallbackHardware>::Adopt(pnp));
  fxInit->created_ = Ref<IWDFDevice>(created.get());
  *device = created.Share();
  return S_OK;
}

HRESULT FxDriver::CreatePreallocatedWdfMemory(BYTE* buffer, SIZE_T size, IUnknown*, IWDFObject* parent,
                                              IWDFMemory** memory) {
  if (memory == nullptr) return E_POINTER;
  *memory = nullptr;
  if (buffer == nullptr && size != 0) return E_INVALIDARG;
  auto created = MakeRef<FxMemory>(buffer, size);
  if (auto* p = dynamic_cast<FxParent*>(parent)) p->AddChild(Ref<IWDFObject>(created.get()));
  *memory = created.Share();
  return S_OK;
}

}  // namespace host::umdf

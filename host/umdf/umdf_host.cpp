#include "host/umdf/umdf_host.h"

#include <algorithm>
#include <cstdio>
#include <functional>

#include "platform/clock.h"
#include "platform/guid.h"

namespace host::umdf {

namespace {

void CompleteNow(IoCompletion& c, HRESULT status) {
  {
    std::lock_guard lock(c.mutex);
    c.status = status;
    c.completed = true;
  }
  c.done.notify_all();
}

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// The device as the host hands it to the framework's USB targets: every transfer passes
// through, and the first one that finds the device gone tells the host.
class GoneWatch final : public usb::UsbDevice {
 public:
  GoneWatch(std::shared_ptr<usb::UsbDevice> inner, std::function<void()> onGone)
      : inner_(std::move(inner)), onGone_(std::move(onGone)) {}
  usb::DeviceDescriptor Descriptor() const override { return inner_->Descriptor(); }
  std::vector<usb::InterfaceInfo> Interfaces() const override { return inner_->Interfaces(); }
  usb::UsbSpeed Speed() const override { return inner_->Speed(); }
  std::string Location() const override { return inner_->Location(); }
  usb::TransferResult Control(const usb::SetupPacket& setup, std::span<std::uint8_t> data, usb::Timeout timeout,
                              usb::CancelToken* cancel) override {
    return Watch(inner_->Control(setup, data, timeout, cancel));
  }
  usb::TransferResult Bulk(std::uint8_t endpoint, std::span<std::uint8_t> data, usb::Timeout timeout,
                           usb::CancelToken* cancel) override {
    return Watch(inner_->Bulk(endpoint, data, timeout, cancel));
  }
  usb::TransferResult Interrupt(std::uint8_t endpoint, std::span<std::uint8_t> data, usb::Timeout timeout,
                                usb::CancelToken* cancel) override {
    return Watch(inner_->Interrupt(endpoint, data, timeout, cancel));
  }

 private:
  usb::TransferResult Watch(usb::TransferResult r) {
    if (r.status == usb::UsbStatus::kNoDevice && !told_.exchange(true)) onGone_();
    return r;
  }
  std::shared_ptr<usb::UsbDevice> inner_;
  std::function<void()> onGone_;
  std::atomic<bool> told_{false};
};

constexpr std::uint32_t kDeviceTypeCodes = 0x00440000;
constexpr std::uint32_t kFirstDriverInterfaceCode = 0x00440004;
constexpr std::uint32_t kLastDriverInterfaceCode = 0x00440024;

}  // namespace

bool IsVendorRangeCode(std::uint32_t controlCode) {
  if ((controlCode & 0xFFFF0000u) != kDeviceTypeCodes) return false;
  const bool driverInterface =
      controlCode >= kFirstDriverInterfaceCode && controlCode <= kLastDriverInterfaceCode && (controlCode & 0x3u) == 0;
  return !driverInterface;
}

// ---------------------------------------------------------------- client

bool PendingIo::Done() const {
  std::lock_guard lock(completion_->mutex);
  return completion_->completed;
}

IoResult PendingIo::Result() const {
  IoResult r{completion_->status, completion_->information, completion_->output};
  // Whatever the driver made of its transfers failing, the reason is the device leaving.
  if (FAILED(r.status) && gone_ && gone_->load()) r.status = HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
  return r;
}

IoResult PendingIo::Wait() {
  std::unique_lock lock(completion_->mutex);
  completion_->done.wait(lock, [&] { return completion_->completed; });
  return Result();
}

bool PendingIo::WaitFor(std::uint32_t milliseconds) {
  std::unique_lock lock(completion_->mutex);
  return platform::CurrentClock().WaitFor(completion_->done, lock, milliseconds,
                                          [&] { return completion_->completed; });
}

bool PendingIo::Cancel() {
  Ref<FxRequest> request;
  Ref<FxIoQueue> queue;
  {
    std::lock_guard lock(refs_);
    request = request_;
    queue = queue_;
  }
  if (!request) return false;
  if (queue && queue->CancelWaiting(request.get())) return true;
  return request->RequestCancel();
}

void PendingIo::Detach() {
  Ref<FxRequest> request;
  Ref<FxIoQueue> queue;
  std::lock_guard lock(refs_);
  request = std::move(request_);
  queue = std::move(queue_);
}

void OpenHandles::Track(const std::shared_ptr<PendingIo>& request) {
  std::lock_guard lock(mutex);
  if (requests.size() >= pruneAt) {
    std::erase_if(requests, [](const std::weak_ptr<PendingIo>& r) { return r.expired(); });
    pruneAt = std::max<std::size_t>(64, 2 * requests.size());
  }
  requests.push_back(request);
}

DeviceHandle::DeviceHandle(Ref<FxDevice> device, GUID interfaceGuid, HostErrors& errors, WorkerPool& callbacks,
                           bool privileged, std::shared_ptr<std::atomic<bool>> gone,
                           std::shared_ptr<OpenHandles> registry)
    : registry_(std::move(registry)),
      device_(std::move(device)),
      gone_(std::move(gone)),
      privileged_(privileged),
      interface_(interfaceGuid),
      errors_(errors),
      callbacks_(callbacks) {
  if (registry_) {
    std::lock_guard lock(registry_->mutex);
    registry_->handles.push_back(this);
  }
}

DeviceHandle::~DeviceHandle() {
  if (registry_) {
    // The host's Shutdown either closed this handle already or waits here until it is gone.
    std::lock_guard lock(registry_->mutex);
    std::erase(registry_->handles, this);
  }
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
  }
  CancelAll();
}

void DeviceHandle::CloseForShutdown() {
  CancelAll();
  std::lock_guard lock(mutex_);
  closed_ = true;
  device_.Reset();
}

IoResult DeviceHandle::Control(std::uint32_t controlCode, std::span<const std::uint8_t> input, std::size_t outputSize) {
  return Submit(controlCode, input, outputSize)->Wait();
}

std::shared_ptr<PendingIo> DeviceHandle::Submit(std::uint32_t controlCode, std::span<const std::uint8_t> input,
                                                std::size_t outputSize) {
  auto pending = std::make_shared<PendingIo>();
  pending->completion_ = std::make_shared<IoCompletion>();
  pending->gone_ = gone_;
  Ref<FxDevice> device;
  {
    std::lock_guard lock(mutex_);
    device = device_;
  }
  // A device found gone takes no new requests, also while the host is still removing it.
  if (!device || !device->InterfaceEnabled(interface_) || (gone_ && gone_->load())) {
    CompleteNow(*pending->completion_, HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED));
    return pending;
  }
  if (!privileged_ && IsVendorRangeCode(controlCode)) {
    // Firmware updates and raw USB transfers are not for every caller.
    CompleteNow(*pending->completion_, E_ACCESSDENIED);
    return pending;
  }
  Ref<FxIoQueue> queue = device->IoctlQueue();
  if (!queue) {
    CompleteNow(*pending->completion_, HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION));
    return pending;
  }
  pending->request_ =
      MakeRef<FxRequest>(errors_, callbacks_, controlCode, std::vector<std::uint8_t>(input.begin(), input.end()),
                         outputSize, pending->completion_);
  pending->queue_ = queue;
  if (registry_) registry_->Track(pending);
  {
    std::lock_guard lock(mutex_);
    std::erase_if(pending_, [](const std::shared_ptr<PendingIo>& p) { return p->Done(); });
    pending_.push_back(pending);
  }
  queue->Enqueue(pending->request_);
  return pending;
}

void DeviceHandle::CancelAll() {
  std::vector<std::shared_ptr<PendingIo>> pending;
  {
    std::lock_guard lock(mutex_);
    pending.swap(pending_);
  }
  for (auto& p : pending) p->Cancel();
}

// ---------------------------------------------------------------- host

UmdfHost::UmdfHost() : context_(std::make_unique<FrameworkContext>()) {
  driver_ = MakeRef<FxDriver>(*context_);
}

UmdfHost::~UmdfHost() {
  Shutdown();
}

HRESULT UmdfHost::Fail(HRESULT hr, std::string message) {
  std::lock_guard lock(mutex_);
  lastError_ = std::move(message);
  return hr;
}

std::string UmdfHost::LastError() const {
  std::lock_guard lock(mutex_);
  return lastError_;
}

UmdfVersionData UmdfHost::DriverVersion() const {
  return version_;
}

HRESULT UmdfHost::LoadDriver(const std::string& path, const CLSID& classId) {
  if (entry_) return Fail(HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS), "a driver is already loaded");
  HRESULT hr = S_OK;
  std::string message;
  auto module = DriverModule::Load(path, &hr, &message);
  if (!module) return Fail(hr, message);
  IClassFactory* factory = nullptr;
  hr = module->ClassObject()(classId, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr) || factory == nullptr) {
    return Fail(FAILED(hr) ? hr : E_UNEXPECTED,
                "the driver serves no class " + platform::FormatGuid(classId) + " (" + Hex(hr) + ")");
  }
  IDriverEntry* entry = nullptr;
  hr = factory->CreateInstance(nullptr, IID_IDriverEntry, reinterpret_cast<void**>(&entry));
  factory->Release();
  if (FAILED(hr) || entry == nullptr) {
    return Fail(FAILED(hr) ? hr : E_UNEXPECTED, "the driver's class object made no driver entry (" + Hex(hr) + ")");
  }
  version_ = module->Version();
  module_ = std::move(module);
  Ref<IDriverEntry> held = Ref<IDriverEntry>::Adopt(entry);
  hr = UseDriver(held.get());
  if (FAILED(hr)) module_.reset();
  return hr;
}

HRESULT UmdfHost::UseDriver(IDriverEntry* entry) {
  if (entry == nullptr) return Fail(E_POINTER, "no driver entry");
  if (entry_) return Fail(HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS), "a driver is already loaded");
  HRESULT hr = entry->OnInitialize(driver_.get());
  if (FAILED(hr)) return Fail(hr, "the driver's OnInitialize failed (" + Hex(hr) + ")");
  entry_ = Ref<IDriverEntry>(entry);
  return S_OK;
}

HRESULT UmdfHost::AddDevice(std::shared_ptr<usb::UsbDevice> usb, std::shared_ptr<DeviceNode>* out) {
  if (!entry_) return Fail(E_UNEXPECTED, "no driver loaded");
  if (shutDown_) return Fail(E_UNEXPECTED, "the host has shut down");
  auto node = std::make_shared<DeviceNode>();
  std::string name = "\\Device\\USBPDO-" + std::to_string(nextNode_++);
  node->usb_ = usb;
  std::weak_ptr<DeviceNode> weak = node;
  auto watched = std::make_shared<GoneWatch>(std::move(usb), [this, weak] { DeviceGone(weak); });
  node->init_ = MakeRef<FxDeviceInit>(std::move(watched), std::u16string(name.begin(), name.end()));
  HRESULT hr = entry_->OnDeviceAdd(driver_.get(), node->init_.get());
  auto* device = dynamic_cast<FxDevice*>(node->init_->created_.get());
  if (SUCCEEDED(hr) && device == nullptr) hr = E_UNEXPECTED;
  if (device != nullptr) node->device_ = Ref<FxDevice>(device);
  node->init_->created_.Reset();
  if (FAILED(hr)) {
    if (node->device_) node->device_->Teardown();
    return Fail(hr, "the driver's OnDeviceAdd failed (" + Hex(hr) + ")");
  }
  {
    std::lock_guard lock(mutex_);
    nodes_.push_back(node);
  }
  if (out != nullptr) *out = node;
  return S_OK;
}

HRESULT UmdfHost::PrepareHardware(DeviceNode& node) {
  std::lock_guard pnpLock(pnp_);
  if (node.state_ == DeviceNode::State::kRemoved) return Fail(E_UNEXPECTED, "the device was removed");
  IPnpCallbackHardware* pnp = node.device_->Pnp();
  HRESULT hr = pnp != nullptr ? pnp->OnPrepareHardware(node.device_.get()) : S_OK;
  if (FAILED(hr)) return Fail(hr, "the driver's OnPrepareHardware failed (" + Hex(hr) + ")");
  node.state_ = DeviceNode::State::kPrepared;
  return S_OK;
}

HRESULT UmdfHost::ReleaseHardware(DeviceNode& node) {
  std::lock_guard pnpLock(pnp_);
  if (node.state_ != DeviceNode::State::kPrepared) return S_OK;
  IPnpCallbackHardware* pnp = node.device_->Pnp();
  HRESULT hr = pnp != nullptr ? pnp->OnReleaseHardware(node.device_.get()) : S_OK;
  node.state_ = DeviceNode::State::kReleased;
  if (FAILED(hr)) return Fail(hr, "the driver's OnReleaseHardware failed (" + Hex(hr) + ")");
  return S_OK;
}

void UmdfHost::RemoveDevice(DeviceNode& node) {
  std::lock_guard pnpLock(pnp_);
  if (node.state_ == DeviceNode::State::kRemoved) return;
  ReleaseHardware(node);
  node.device_->Teardown();
  node.state_ = DeviceNode::State::kRemoved;
  std::lock_guard lock(mutex_);
  std::erase_if(nodes_, [&](const std::shared_ptr<DeviceNode>& n) { return n.get() == &node; });
}

void UmdfHost::DeviceGone(const std::weak_ptr<DeviceNode>& weak) {
  auto node = weak.lock();
  if (!node || node->gone_->exchange(true)) return;
  std::lock_guard lock(mutex_);
  if (shutDown_) return;  // the shutdown removes it anyway
  // Not on the caller's thread: that is the driver's, which the release joins.
  removals_.emplace_back([this, weak] {
    if (auto n = weak.lock()) RemoveDevice(*n);
  });
}

void UmdfHost::JoinRemovals() {
  std::vector<std::thread> removals;
  {
    std::lock_guard lock(mutex_);
    removals.swap(removals_);
  }
  for (auto& t : removals) t.join();
}

void UmdfHost::Shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (shutDown_) return;
    shutDown_ = true;
  }
  JoinRemovals();
  std::vector<std::shared_ptr<DeviceNode>> nodes;
  {
    std::lock_guard lock(mutex_);
    nodes = nodes_;
  }
  for (auto& n : nodes) RemoveDevice(*n);
  {
    // Handles still open let go of the device and of their requests (which the removal has
    // ended) while the driver those reach is loaded.
    std::lock_guard lock(handles_->mutex);
    for (DeviceHandle* h : handles_->handles) h->CloseForShutdown();
    handles_->handles.clear();
    for (const auto& r : handles_->requests) {
      if (auto request = r.lock()) request->Detach();
    }
    handles_->requests.clear();
  }
  // Work still queued may call into the driver: finish it while the code is loaded.
  context_->callbacks.Shutdown();
  context_->dispatch.Shutdown();
  if (entry_) entry_->OnDeinitialize(driver_.get());
  entry_.Reset();
  for (auto& n : nodes) n->device_.Reset();
  module_.reset();
}

void UmdfHost::Configure(HostConfiguration configuration) {
  std::lock_guard lock(mutex_);
  configuration_ = std::move(configuration);
}

bool UmdfHost::IsPrivileged(const ClientIdentity& caller) const {
  if (caller.service) return true;
  std::lock_guard lock(mutex_);
  const auto& names = configuration_.privilegedCallers;
  return !caller.name.empty() && std::find(names.begin(), names.end(), caller.name) != names.end();
}

HRESULT UmdfHost::Open(const GUID& interfaceGuid, std::unique_ptr<DeviceHandle>* handle, const ClientIdentity& caller) {
  if (handle == nullptr) return E_POINTER;
  const bool privileged = IsPrivileged(caller);
  std::lock_guard lock(mutex_);
  for (auto& n : nodes_) {
    // A device that vanished is being removed on the host's own thread: no new handles.
    if (n->Gone()) continue;
    if (n->device_->InterfaceEnabled(interfaceGuid)) {
      *handle = std::make_unique<DeviceHandle>(n->device_, interfaceGuid, context_->errors, context_->callbacks,
                                               privileged, n->gone_, handles_);
      return S_OK;
    }
  }
  lastError_ = "no device offers interface " + platform::FormatGuid(interfaceGuid);
  return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}

}  // namespace host::umdf

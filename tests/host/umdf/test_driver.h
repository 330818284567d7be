// A small driver made in the test process, to drive the framework host through the
// same interfaces a real driver uses. Each control code asks for one behaviour.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "host/umdf/com_support.h"
#include "platform/umdf/wdf.h"

namespace host::umdf::testing {

inline constexpr GUID kTestInterface{0x1E5A4C2B, 0x7D11, 0x4A8E, {0x9B, 0x01, 0x52, 0x33, 0x6C, 0x7A, 0x10, 0x0F}};

enum TestCode : std::uint32_t {
  kEcho = 0x1001,  // output = input, information = input size
  kCompleteTwice = 0x1002,
  kPend = 0x1003,       // marked cancelable and kept until CompletePending or OnCancel
  kBlock = 0x1004,      // waits until Unblock(), then completes
  kNever = 0x1005,      // never completed
  kTooMuch = 0x1006,    // information one byte beyond the output buffer
  kPendLater = 0x1007,  // like kPend, but marked cancelable only after AllowMark()
};

class TestDriverDevice final
    : public ComImpl<TestDriverDevice, IPnpCallbackHardware, IRequestCallbackCancel, IQueueCallbackDeviceIoControl> {
 public:
  void* Find(REFIID iid) {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IPnpCallbackHardware)) {
      return static_cast<IPnpCallbackHardware*>(this);
    }
    if (IsEqualGUID(iid, IID_IRequestCallbackCancel)) return static_cast<IRequestCallbackCancel*>(this);
    if (IsEqualGUID(iid, IID_IQueueCallbackDeviceIoControl)) return static_cast<IQueueCallbackDeviceIoControl*>(this);
    return nullptr;
  }

  HRESULT Configure(IWDFDriver* driver, IWDFDeviceInitialize* init) {
    init->SetPowerPolicyOwnership(true);
    HRESULT hr = driver->CreateDevice(init, static_cast<IPnpCallbackHardware*>(this), &device);
    if (FAILED(hr)) return hr;
    device->Release();  // the framework keeps it
    hr = device->CreateIoQueue(static_cast<IPnpCallbackHardware*>(this), false, WdfIoQueueDispatchParallel, false,
                               false, &queue);
    if (FAILED(hr)) return hr;
    queue->Release();
    hr = device->ConfigureRequestDispatching(queue, WdfRequestDeviceIoControl, true);
    if (SUCCEEDED(hr)) hr = device->CreateDeviceInterface(&kTestInterface, nullptr);
    if (SUCCEEDED(hr)) hr = device->AssignDeviceInterfaceState(&kTestInterface, nullptr, true);
    return hr;
  }

  HRESULT OnPrepareHardware(IWDFDevice*) override {
    ++prepared;
    queue->Start();
    return S_OK;
  }
  HRESULT OnReleaseHardware(IWDFDevice*) override {
    CompletePending(HRESULT_FROM_WIN32(ERROR_CANCELLED));
    if (stopOnRelease) queue->StopSynchronously();
    ++released;
    return S_OK;
  }

  void OnDeviceIoControl(IWDFIoQueue*, IWDFIoRequest* request, std::uint32_t code, std::size_t inputSize,
                         std::size_t outputSize) override {
    switch (code) {
      case kEcho: {
        IWDFMemory* in = nullptr;
        IWDFMemory* out = nullptr;
        request->GetInputMemory(&in);
        request->GetOutputMemory(&out);
        std::size_t n = std::min(inputSize, outputSize);
        if (n > 0) std::memcpy(out->GetDataBuffer(nullptr), in->GetDataBuffer(nullptr), n);
        SafeRelease(in);
        SafeRelease(out);
        request->CompleteWithInformation(S_OK, n);
        break;
      }
      case kCompleteTwice:
        request->Complete(S_OK);
        request->Complete(E_FAIL);
        break;
      case kPend:
        Pend(request);
        break;
      case kPendLater: {
        std::unique_lock<std::recursive_mutex> lock(mutex_);
        changed_.wait(lock, [&] { return markAllowed_; });
        lock.unlock();
        Pend(request);
        break;
      }
      case kBlock: {
        std::unique_lock<std::recursive_mutex> lock(mutex_);
        ++blocked_;
        maxBlocked = std::max(maxBlocked.load(), blocked_);
        changed_.notify_all();
        changed_.wait(lock, [&] { return unblocked_; });
        --blocked_;
        lock.unlock();
        request->Complete(S_OK);
        break;
      }
      case kNever:
        break;
      case kTooMuch:
        request->CompleteWithInformation(S_OK, outputSize + 1);
        break;
      default:
        request->Complete(HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION));
    }
  }

  void OnCancel(IWDFIoRequest* request) override {
    ++cancels;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      std::erase(pending_, request);
      if (request == marking_) marking_ = nullptr;
    }
    request->CompleteWithInformation(HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED), 0);
  }

  // What a capture thread does when it ends: complete unless a cancellation owns it.
  int CompletePending(HRESULT status) {
    std::vector<IWDFIoRequest*> pending;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      pending.swap(pending_);
    }
    int completed = 0;
    for (auto* r : pending) {
      if (r->UnmarkCancelable() == HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED)) continue;
      r->Complete(status);
      ++completed;
    }
    return completed;
  }
  std::size_t PendingCount() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return pending_.size();
  }
  void WaitBlocked(int n) {
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    changed_.wait(lock, [&] { return blocked_ >= n; });
  }
  void Unblock() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    unblocked_ = true;
    changed_.notify_all();
  }
  void AllowMark() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    markAllowed_ = true;
    changed_.notify_all();
  }

  IWDFDevice* device = nullptr;
  IWDFIoQueue* queue = nullptr;
  std::atomic<int> prepared{0}, released{0}, cancels{0}, maxBlocked{0};
  std::atomic<bool> cancelledWhileMarking{false};  // OnCancel ran inside MarkCancelable
  bool stopOnRelease = true;                       // off: a driver that does not wait for its requests

 private:
  void Pend(IWDFIoRequest* request) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);  // held across MarkCancelable, as a driver's request lock is
    marking_ = request;
    request->MarkCancelable(this);
    // OnCancel from another thread waits for the lock, so only a call inside
    // MarkCancelable can have cleared marking_.
    const bool cancelled = marking_ == nullptr;
    marking_ = nullptr;
    if (cancelled) {
      cancelledWhileMarking = true;
    } else {
      pending_.push_back(request);
    }
  }

  std::recursive_mutex mutex_;  // recursive: OnCancel may run inside MarkCancelable
  std::condition_variable_any changed_;
  std::vector<IWDFIoRequest*> pending_;
  IWDFIoRequest* marking_ = nullptr;  // the request MarkCancelable is called for
  int blocked_ = 0;
  bool unblocked_ = false;
  bool markAllowed_ = false;
};

class TestDriverEntry final : public ComImpl<TestDriverEntry, IDriverEntry> {
 public:
  void* Find(REFIID iid) {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IDriverEntry)) return static_cast<IDriverEntry*>(this);
    return nullptr;
  }
  HRESULT OnInitialize(IWDFDriver*) override { return S_OK; }
  HRESULT OnDeviceAdd(IWDFDriver* driver, IWDFDeviceInitialize* init) override {
    device = MakeRef<TestDriverDevice>();
    return device->Configure(driver, init);
  }
  void OnDeinitialize(IWDFDriver*) override { deinitialized = true; }

  Ref<TestDriverDevice> device;
  bool deinitialized = false;
};

}  // namespace host::umdf::testing

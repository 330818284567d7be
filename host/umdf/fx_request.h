// Framework requests and memory objects.
//
// A request either comes from a client (a device I/O control request with input and
// output buffers, delivered through a queue and completed exactly once by the
// driver) or is created by the driver and sent to a USB target.
//
// Cancellation of a client request, as the driver sees it:
//   not cancelable --MarkCancelable--> cancelable --client cancels--> cancel running
//   (OnCancel called once on a framework thread; UnmarkCancelable now answers
//   HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED) and OnCancel owns the completion).
//   A request cancelled before MarkCancelable gets OnCancel from MarkCancelable itself.
// A second completion is not carried out: it is recorded as a host error.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "host/umdf/com_support.h"
#include "host/umdf/host_errors.h"
#include "host/umdf/wdf_defaults.h"
#include "host/usb/usb_device.h"
#include "platform/umdf/wdf.h"

namespace host::umdf {

class WorkerPool;

// Objects that other framework objects can be parented to.
class FxParent {
 public:
  virtual ~FxParent() = default;
  virtual void AddChild(Ref<IWDFObject> child) = 0;
};

class FxMemory final : public ComImpl<FxMemory, MemoryDefaults<>> {
 public:
  // Memory that owns its bytes (request buffers).
  explicit FxMemory(std::vector<std::uint8_t> bytes);
  // Memory over a caller's buffer, not copied.
  FxMemory(void* data, std::size_t size);
  virtual ~FxMemory() = default;

  SIZE_T GetSize() override { return size_; }
  void* GetDataBuffer(SIZE_T* size) override;
  HRESULT DeleteWdfObject() override { return S_OK; }
  void* Find(REFIID iid);

  std::span<std::uint8_t> Bytes() { return {data_, size_}; }

 private:
  std::vector<std::uint8_t> owned_;
  std::uint8_t* data_;
  std::size_t size_;
};

// What a client waits on; shared between the request and the client's handle.
struct IoCompletion {
  std::mutex mutex;
  std::condition_variable done;
  bool completed = false;
  HRESULT status = S_OK;
  std::size_t information = 0;
  std::vector<std::uint8_t> output;  // the first `information` bytes of the output buffer
};

class UsbIoTarget;

// A transfer a driver request was formatted for.
struct FormattedTransfer {
  enum class Kind { kRead, kWrite, kControl } kind = Kind::kRead;
  UsbIoTarget* target = nullptr;  // the object's own pointer, compared on Send
  Ref<IWDFIoTarget> targetRef;    // keeps it alive while formatted
  Ref<FxMemory> memory;           // null for a zero-length transfer
  std::size_t offset = 0;
  std::size_t length = 0;
  WINUSB_SETUP_PACKET setup{};
};

class FxRequest final : public ComImpl<FxRequest, IoRequestDefaults<>>, public FxParent {
 public:
  // A client's device I/O control request.
  FxRequest(HostErrors& errors, WorkerPool& callbacks, std::uint32_t controlCode, std::vector<std::uint8_t> input,
            std::size_t outputSize, std::shared_ptr<IoCompletion> completion);
  // A request the driver creates to send to a target.
  FxRequest(HostErrors& errors, WorkerPool& callbacks);
  virtual ~FxRequest();

  // IWDFObject
  HRESULT DeleteWdfObject() override;
  // IWDFIoRequest
  void CompleteWithInformation(HRESULT status, SIZE_T information) override;
  void SetInformation(ULONG_PTR information) override;
  void Complete(HRESULT status) override;
  void SetCompletionCallback(IRequestCallbackRequestCompletion* callback, void* context) override;
  WDF_REQUEST_TYPE GetType() override { return fromClient_ ? WdfRequestDeviceIoControl : WdfRequestUndefined; }
  void GetDeviceIoControlParameters(ULONG* controlCode, SIZE_T* inputSize, SIZE_T* outputSize) override;
  void GetOutputMemory(IWDFMemory** memory) override;
  void GetInputMemory(IWDFMemory** memory) override;
  void MarkCancelable(IRequestCallbackCancel* callback) override;
  HRESULT UnmarkCancelable() override;
  HRESULT Send(IWDFIoTarget* target, ULONG flags, LONGLONG timeout) override;
  void GetCompletionParams(IWDFRequestCompletionParams** params) override;
  // FxParent
  void AddChild(Ref<IWDFObject> child) override;
  void* Find(REFIID iid);

  // ---- framework side ----
  bool FromClient() const { return fromClient_; }
  std::uint32_t ControlCode() const { return controlCode_; }
  std::size_t InputSize() const;
  std::size_t OutputSize() const;
  // Completion by the framework itself (request never delivered, device gone).
  void CompleteByFramework(HRESULT status);
  // Runs once, at the first completion (the queue's bookkeeping).
  void OnFirstCompletion(std::function<void()> hook);
  // A client asks for cancellation. False when the request has already completed.
  bool RequestCancel();
  bool Completed() const;
  // Formatting by a USB target.
  HRESULT SetFormat(FormattedTransfer transfer);

 private:
  bool Finish(HRESULT status, bool byFramework);
  void FinishSend(const usb::TransferResult& result, HRESULT status);
  std::string Describe() const;

  HostErrors& errors_;
  WorkerPool& callbacks_;
  const bool fromClient_;
  const std::uint32_t controlCode_ = 0;
  Ref<FxMemory> input_;
  Ref<FxMemory> output_;
  std::size_t outputSize_ = 0;
  std::shared_ptr<IoCompletion> completion_;

  mutable std::mutex mutex_;
  enum class Cancel { kNotCancelable, kCancelable, kRunning } cancel_ = Cancel::kNotCancelable;
  bool cancelRequested_ = false;
  bool completed_ = false;
  bool deleted_ = false;
  HRESULT completedWith_ = S_OK;
  std::size_t information_ = 0;
  Ref<IRequestCallbackCancel> cancelCallback_;
  Ref<IRequestCallbackRequestCompletion> completionCallback_;
  void* completionContext_ = nullptr;
  std::function<void()> firstCompletionHook_;
  std::vector<Ref<IWDFObject>> children_;
  // Sending.
  std::unique_ptr<FormattedTransfer> format_;
  bool sent_ = false;
  std::shared_ptr<usb::CancelToken> sendCancel_;
  Ref<IWDFRequestCompletionParams> params_;
};

// Maps a USB backend status to the completion status a driver sees.
HRESULT UsbStatusToHresult(usb::UsbStatus status);

}  // namespace host::umdf

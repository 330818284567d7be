#include "host/umdf/fx_request.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/umdf/fx_usb.h"
#include "host/umdf/worker_pool.h"

namespace host::umdf {

namespace {

constexpr HRESULT kAborted = HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED);

std::string Hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

// Completion parameters of a sent USB request.
class FxCompletionParams final : public ComImpl<FxCompletionParams, IWDFUsbRequestCompletionParams> {
 public:
  FxCompletionParams(HRESULT status, std::size_t transferred, const FormattedTransfer& t)
      : status_(status), transferred_(transferred), kind_(t.kind), memory_(t.memory), setup_(t.setup) {}
  virtual ~FxCompletionParams() = default;

  HRESULT GetCompletionStatus() override { return status_; }
  ULONG_PTR GetInformation() override { return transferred_; }
  WDF_REQUEST_TYPE GetCompletedRequestType() override { return WdfRequestUsb; }
  WDF_USB_REQUEST_TYPE GetCompletedUsbRequestType() override {
    switch (kind_) {
      case FormattedTransfer::Kind::kRead:
        return WdfUsbRequestTypePipeRead;
      case FormattedTransfer::Kind::kWrite:
        return WdfUsbRequestTypePipeWrite;
      case FormattedTransfer::Kind::kControl:
        return WdfUsbRequestTypeDeviceControlTransfer;
    }
    return WdfUsbRequestTypeInvalid;
  }
  void GetDeviceControlTransferParameters(IWDFMemory** memory, ULONG* bytes, SIZE_T* offset,
                                          WINUSB_SETUP_PACKET* setup) override {
    std::size_t n = 0;
    Report(FormattedTransfer::Kind::kControl, memory, &n, offset);
    if (bytes != nullptr) *bytes = static_cast<ULONG>(n);
    if (setup != nullptr) *setup = setup_;
  }
  void GetPipeWriteParameters(IWDFMemory** memory, SIZE_T* bytes, SIZE_T* offset) override {
    Report(FormattedTransfer::Kind::kWrite, memory, bytes, offset);
  }
  void GetPipeReadParameters(IWDFMemory** memory, SIZE_T* bytes, SIZE_T* offset) override {
    Report(FormattedTransfer::Kind::kRead, memory, bytes, offset);
  }
  void* Find(REFIID iid) {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IWDFRequestCompletionParams) ||
        IsEqualGUID(iid, IID_IWDFUsbRequestCompletionParams)) {
      return static_cast<IWDFUsbRequestCompletionParams*>(this);
    }
    return nullptr;
  }

 private:
  // Counts of another kind of transfer read as zero.
  void Report(FormattedTransfer::Kind kind, IWDFMemory** memory, std::size_t* bytes, std::size_t* offset) {
    if (memory != nullptr) *memory = kind == kind_ ? memory_.Share() : nullptr;
    if (bytes != nullptr) *bytes = kind == kind_ ? transferred_ : 0;
    if (offset != nullptr) *offset = 0;
  }

  HRESULT status_;
  std::size_t transferred_;
  FormattedTransfer::Kind kind_;
  Ref<FxMemory> memory_;
  WINUSB_SETUP_PACKET setup_;
};

}  // namespace

HRESULT UsbStatusToHresult(usb::UsbStatus status) {
  switch (status) {
    case usb::UsbStatus::kOk:
      return S_OK;
    case usb::UsbStatus::kTimeout:
      return HRESULT_FROM_WIN32(ERROR_SEM_TIMEOUT);
    case usb::UsbStatus::kCancelled:
      return kAborted;
    case usb::UsbStatus::kStall:
      return HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
    case usb::UsbStatus::kNoDevice:
      return HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
    case usb::UsbStatus::kOverflow:
      return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    case usb::UsbStatus::kIoError:
      return HRESULT_FROM_WIN32(ERROR_IO_DEVICE);
    case usb::UsbStatus::kInvalidArgument:
      return E_INVALIDARG;
    case usb::UsbStatus::kNotSupported:
      return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
  }
  return E_FAIL;
}

// ---------------------------------------------------------------- memory

FxMemory::FxMemory(std::vector<std::uint8_t> bytes)
    : owned_(std::move(bytes)), data_(owned_.data()), size_(owned_.size()) {}

FxMemory::FxMemory(void* data, std::size_t size) : data_(static_cast<std::uint8_t*>(data)), size_(size) {}

void* FxMemory::GetDataBuffer(SIZE_T* size) {
  if (size != nullptr) *size = size_;
  return data_;
}

void* FxMemory::Find(REFIID iid) {
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IWDFObject) || IsEqualGUID(iid, IID_IWDFMemory)) {
    return static_cast<IWDFMemory*>(this);
  }
  return nullptr;
}

// ---------------------------------------------------------------- request

FxRequest::FxRequest(HostErrors& errors, WorkerPool& callbacks, std::uint32_t controlCode,
                     std::vector<std::uint8_t> input, std::size_t outputSize, std::shared_ptr<IoCompletion> completion)
    : errors_(errors),
      callbacks_(callbacks),
      fromClient_(true),
      controlCode_(controlCode),
      outputSize_(outputSize),
      completion_(std::move(completion)) {
  if (!input.empty()) input_ = MakeRef<FxMemory>(std::move(input));
  if (outputSize > 0) output_ = MakeRef<FxMemory>(std::vector<std::uint8_t>(outputSize, 0));
}

FxRequest::FxRequest(HostErrors& errors, WorkerPool& callbacks)
    : errors_(errors), callbacks_(callbacks), fromClient_(false) {}

FxRequest::~FxRequest() = default;

void* FxRequest::Find(REFIID iid) {
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IWDFObject) || IsEqualGUID(iid, IID_IWDFIoRequest)) {
    return static_cast<IWDFIoRequest*>(this);
  }
  return nullptr;
}

std::string FxRequest::Describe() const {
  char text[96];
  if (fromClient_) {
    std::snprintf(text, sizeof text, "request %p (control code 0x%08X)", static_cast<const void*>(this), controlCode_);
  } else {
    std::snprintf(text, sizeof text, "driver request %p", static_cast<const void*>(this));
  }
  return text;
}

std::size_t FxRequest::InputSize() const {
  return input_ ? input_->Bytes().size() : 0;
}

std::size_t FxRequest::OutputSize() const {
  return outputSize_;
}

bool FxRequest::Completed() const {
  std::lock_guard lock(mutex_);
  return completed_;
}

void FxRequest::AddChild(Ref<IWDFObject> child) {
  std::lock_guard lock(mutex_);
  children_.push_back(std::move(child));
}

HRESULT FxRequest::DeleteWdfObject() {
  std::shared_ptr<usb::CancelToken> token;
  std::vector<Ref<IWDFObject>> children;
  {
    std::lock_guard lock(mutex_);
    if (fromClient_ && !completed_) {
      errors_.Record(Describe() + " deleted before it was completed");
      return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    }
    if (deleted_) return S_OK;
    deleted_ = true;
    token = sendCancel_;
    children.swap(children_);
    format_.reset();
  }
  if (token) token->Cancel();  // a transfer still under way ends now
  return S_OK;
}

void FxRequest::Complete(HRESULT status) {
  std::size_t information;
  {
    std::lock_guard lock(mutex_);
    information = information_;
  }
  CompleteWithInformation(status, information);
}

void FxRequest::CompleteWithInformation(HRESULT status, SIZE_T information) {
  if (!fromClient_) {
    errors_.Record(Describe() + " completed by the driver that created it");
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (!completed_) information_ = information;
  }
  Finish(status, false);
}

void FxRequest::CompleteByFramework(HRESULT status) {
  {
    std::lock_guard lock(mutex_);
    if (completed_) return;
    information_ = 0;
  }
  Finish(status, true);
}

bool FxRequest::Finish(HRESULT status, bool byFramework) {
  std::function<void()> hook;
  Ref<IRequestCallbackCancel> cancelCallback;
  std::size_t information;
  {
    std::lock_guard lock(mutex_);
    if (completed_) {
      errors_.Record(Describe() + " completed twice (first with " + Hex(static_cast<std::uint32_t>(completedWith_)) +
                     ", again with " + Hex(static_cast<std::uint32_t>(status)) + ")");
      return false;
    }
    completed_ = true;
    completedWith_ = status;
    cancelCallback = std::move(cancelCallback_);
    hook = std::move(firstCompletionHook_);
    information = information_;
  }
  if (information > outputSize_) {
    if (!byFramework) {
      errors_.Record(Describe() + " completed with information " + std::to_string(information) + " beyond its " +
                     std::to_string(outputSize_) + "-byte output buffer");
    }
    information = outputSize_;
  }
  {
    std::lock_guard lock(completion_->mutex);
    completion_->status = status;
    completion_->information = information;
    if (information > 0) {
      auto bytes = output_->Bytes();
      completion_->output.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(information));
    }
    completion_->completed = true;
  }
  completion_->done.notify_all();
  if (hook) hook();
  return true;
}

void FxRequest::OnFirstCompletion(std::function<void()> hook) {
  bool runNow;
  {
    std::lock_guard lock(mutex_);
    runNow = completed_;
    if (!runNow) firstCompletionHook_ = std::move(hook);
  }
  if (runNow) hook();
}

void FxRequest::SetInformation(ULONG_PTR information) {
  std::lock_guard lock(mutex_);
  if (!completed_) information_ = information;
}

void FxRequest::GetDeviceIoControlParameters(ULONG* controlCode, SIZE_T* inputSize, SIZE_T* outputSize) {
  if (controlCode != nullptr) *controlCode = controlCode_;
  if (inputSize != nullptr) *inputSize = InputSize();
  if (outputSize != nullptr) *outputSize = outputSize_;
}

void FxRequest::GetInputMemory(IWDFMemory** memory) {
  if (memory != nullptr) *memory = input_.Share();
}

void FxRequest::GetOutputMemory(IWDFMemory** memory) {
  if (memory != nullptr) *memory = output_.Share();
}

void FxRequest::MarkCancelable(IRequestCallbackCancel* callback) {
  {
    std::lock_guard lock(mutex_);
    if (callback == nullptr || !fromClient_ || completed_) {
      errors_.Record(Describe() + (callback == nullptr ? " marked cancelable without a callback"
                                   : completed_        ? " marked cancelable after completion"
                                                       : " marked cancelable though the driver created it"));
      return;
    }
    if (cancel_ == Cancel::kRunning) return;
    if (!cancelRequested_) {
      cancel_ = Cancel::kCancelable;
      cancelCallback_ = Ref<IRequestCallbackCancel>(callback);
      return;
    }
    cancel_ = Cancel::kRunning;
  }
  // Cancelled before it could be marked: OnCancel runs here and owns the completion.
  Ref<FxRequest> self(this);
  Ref<IRequestCallbackCancel> keep(callback);
  callback->OnCancel(this);
}

HRESULT FxRequest::UnmarkCancelable() {
  Ref<IRequestCallbackCancel> dropped;
  std::lock_guard lock(mutex_);
  if (cancel_ == Cancel::kRunning) return kAborted;
  if (cancel_ == Cancel::kCancelable) {
    cancel_ = Cancel::kNotCancelable;
    dropped = std::move(cancelCallback_);
  }
  return S_OK;
}

bool FxRequest::RequestCancel() {
  Ref<IRequestCallbackCancel> callback;
  {
    std::lock_guard lock(mutex_);
    if (completed_) return false;
    cancelRequested_ = true;
    if (cancel_ != Cancel::kCancelable) return true;  // noticed when it is marked
    cancel_ = Cancel::kRunning;
    callback = cancelCallback_;
  }
  Ref<FxRequest> self(this);
  auto run = [self, callback] { callback->OnCancel(self.get()); };
  if (!callbacks_.Post(run)) run();
  return true;
}

void FxRequest::SetCompletionCallback(IRequestCallbackRequestCompletion* callback, void* context) {
  std::lock_guard lock(mutex_);
  completionCallback_ = Ref<IRequestCallbackRequestCompletion>(callback);
  completionContext_ = context;
}

HRESULT FxRequest::SetFormat(FormattedTransfer transfer) {
  std::lock_guard lock(mutex_);
  if (fromClient_) return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);  // no forwarding here
  if (deleted_) {
    errors_.Record(Describe() + " formatted after it was deleted");
    return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  }
  if (sent_ && !completed_) {
    errors_.Record(Describe() + " formatted again while it is being sent");
    return HRESULT_FROM_WIN32(ERROR_BUSY);
  }
  format_ = std::make_unique<FormattedTransfer>(std::move(transfer));
  return S_OK;
}

HRESULT FxRequest::Send(IWDFIoTarget* target, ULONG flags, LONGLONG timeout) {
  FormattedTransfer transfer;
  std::shared_ptr<usb::CancelToken> token;
  {
    std::lock_guard lock(mutex_);
    if (fromClient_) return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
    if (deleted_) {
      errors_.Record(Describe() + " sent after it was deleted");
      return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    }
    auto* usbTarget = dynamic_cast<UsbIoTarget*>(target);
    if (!format_ || usbTarget == nullptr || usbTarget != format_->target) return E_INVALIDARG;
    if (sent_ && !completed_) {
      errors_.Record(Describe() + " sent again while still pending");
      return HRESULT_FROM_WIN32(ERROR_BUSY);
    }
    sent_ = true;
    completed_ = false;
    params_.Reset();
    sendCancel_ = std::make_shared<usb::CancelToken>();
    token = sendCancel_;
    transfer = *format_;
  }
  usb::Timeout limit{0};
  if ((flags & WDF_REQUEST_SEND_OPTION_TIMEOUT) != 0) {
    std::int64_t units = timeout < 0 ? -timeout : timeout;
    limit = usb::Timeout(std::max<std::int64_t>(1, (units + 9999) / 10000));
  }
  if ((flags & WDF_REQUEST_SEND_OPTION_SYNCHRONOUS) != 0) {
    usb::TransferResult r = transfer.target->Execute(transfer, limit, token);
    FinishSend(r, UsbStatusToHresult(r.status));
    return S_OK;
  }
  Ref<FxRequest> self(this);
  bool posted = callbacks_.Post([self, transfer, limit, token] {
    usb::TransferResult r = transfer.target->Execute(transfer, limit, token);
    self->FinishSend(r, UsbStatusToHresult(r.status));
    Ref<IRequestCallbackRequestCompletion> callback;
    void* context;
    Ref<IWDFRequestCompletionParams> params;
    {
      std::lock_guard lock(self->mutex_);
      callback = self->completionCallback_;
      context = self->completionContext_;
      params = self->params_;
    }
    if (callback) callback->OnCompletion(self.get(), transfer.targetRef.get(), params.get(), context);
  });
  if (!posted) {
    std::lock_guard lock(mutex_);
    sent_ = false;
    return HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
  }
  return S_OK;
}

void FxRequest::FinishSend(const usb::TransferResult& result, HRESULT status) {
  FormattedTransfer shape;
  {
    std::lock_guard lock(mutex_);
    if (format_) shape = *format_;
  }
  auto params = MakeRef<FxCompletionParams>(status, result.transferred, shape);
  std::lock_guard lock(mutex_);
  params_ = Ref<IWDFRequestCompletionParams>(params.get());
  completed_ = true;
}

void FxRequest::GetCompletionParams(IWDFRequestCompletionParams** params) {
  if (params == nullptr) return;
  std::lock_guard lock(mutex_);
  *params = params_.Share();
}

}  // namespace host::umdf

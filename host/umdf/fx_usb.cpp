/*
 * Implements the USB target objects a driver uses to find its interfaces and pipes and to prepare
 * and run transfers on them. A transfer takes two steps: a format method checks the arguments and
 * stores a FormattedTransfer in the request, and Execute later turns that record into a call on
 * the USB device. The target device, its interfaces and its pipes share one UsbTargetState, whose
 * Run wraps each device transfer made here. Deleting the target therefore refuses new transfers
 * and cancels registered ones on every pipe.
 */
#include "host/umdf/fx_usb.h"

#include <algorithm>
#include <cstring>

namespace host::umdf {

namespace {

constexpr HRESULT kNotConnected = HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
constexpr HRESULT kWrongDirection = HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION);

// The part of a memory object a transfer uses; false when the window lies outside it.
bool Window(FxMemory* memory, const WDFMEMORY_OFFSET* offset, std::size_t& at, std::size_t& length) {
  // Without an offset record the whole memory is used. Without memory the window is empty and any
  // offset record is ignored.
  at = 0;
  length = memory != nullptr ? memory->Bytes().size() : 0;
  if (offset == nullptr || memory == nullptr) return true;
  std::size_t size = memory->Bytes().size();
  if (offset->BufferOffset > size) return false;
  std::size_t rest = size - offset->BufferOffset;
  // Comparing with the remainder avoids adding offset and length, a sum that could wrap around.
  if (offset->BufferLength > rest) return false;
  at = offset->BufferOffset;
  // A length of 0 means up to the end. With 64 bytes and offset 16, length 0 gives 48 bytes, while
  // length 49 has already been refused. Offset 64 with length 0 is accepted as an empty window.
  length = offset->BufferLength == 0 ? rest : offset->BufferLength;
  return true;
}

std::span<std::uint8_t> DataOf(const FormattedTransfer& t) {
  if (!t.memory) return {};
  return t.memory->Bytes().subspan(t.offset, t.length);
}

}  // namespace

// The template body lives in this source, so its implicit instantiations have to come from here
// too. A null token is accepted, but such a transfer is not registered and Delete cannot cancel
// it.
template <class Fn>
usb::TransferResult UsbTargetState::Run(const std::shared_ptr<usb::CancelToken>& cancel, Fn fn) {
  {
    // The check and the registration share one lock hold. A transfer is thus either in the list
    // when Delete copies it, or sees the deleted flag and never starts.
    std::lock_guard lock(mutex);
    if (deleted) return {usb::UsbStatus::kNoDevice, 0};
    if (cancel) inflight.push_back(cancel);
  }
  // Runs without the lock, so that transfers on several pipes can overlap and Delete can get in
  // while one is blocked.
  usb::TransferResult r = fn(cancel.get());
  if (cancel) {
    std::lock_guard lock(mutex);
    // The token must still be in the list, because erasing the end iterator is undefined. Delete
    // keeps to this by copying the list and not clearing it.
    inflight.erase(std::find(inflight.begin(), inflight.end(), cancel));
  }
  return r;
}

// Does not wait for the cancelled transfers: each one leaves the list in Run once its device call
// returns.
void UsbTargetState::Delete() {
  std::vector<std::shared_ptr<usb::CancelToken>> cancel;
  {
    std::lock_guard lock(mutex);
    deleted = true;
    cancel = inflight;
  }
  // Cancelled outside the lock, since Run needs the mutex to take its token out. The copied shared
  // pointers keep the tokens alive even if their transfers finish meanwhile.
  for (auto& token : cancel) token->Cancel();
}

bool UsbTargetState::Deleted() {
  std::lock_guard lock(mutex);
  return deleted;
}

// ---------------------------------------------------------------- pipe

FxUsbPipe::FxUsbPipe(std::shared_ptr<UsbTargetState> state, usb::EndpointInfo endpoint)
    : state_(std::move(state)), endpoint_(endpoint) {}

void* FxUsbPipe::Find(REFIID iid) {
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IWDFObject) || IsEqualGUID(iid, IID_IWDFIoTarget) ||
      IsEqualGUID(iid, IID_IWDFUsbTargetPipe)) {
    // One pointer answers all four ids, which relies on the other interfaces being bases of
    // IWDFUsbTargetPipe at the same address. No reference is taken here.
    return static_cast<IWDFUsbTargetPipe*>(this);
  }
  return nullptr;
}

// Affects this pipe alone: later Format and Execute calls fail, but a transfer already running is
// not cancelled and sibling pipes keep working.
HRESULT FxUsbPipe::DeleteWdfObject() {
  deleted_ = true;
  return S_OK;
}

void FxUsbPipe::GetInformation(WINUSB_PIPE_INFORMATION* info) {
  if (info == nullptr) return;
  // GetType casts the endpoint type directly, so the numbering of usb::EndpointType has to match
  // USBD_PIPE_TYPE.
  info->PipeType = GetType();
  info->PipeId = endpoint_.address;
  info->MaximumPacketSize = endpoint_.maxPacketSize;
  info->Interval = endpoint_.interval;
}

HRESULT FxUsbPipe::FormatRequestForRead(IWDFIoRequest* request, IWDFFile*, IWDFMemory* memory,
                                        WDFMEMORY_OFFSET* memoryOffset, LONGLONG*) {
  if (!endpoint_.IsIn()) return kWrongDirection;
  return Format(FormattedTransfer::Kind::kRead, request, memory, memoryOffset);
}

HRESULT FxUsbPipe::FormatRequestForWrite(IWDFIoRequest* request, IWDFFile*, IWDFMemory* memory,
                                         WDFMEMORY_OFFSET* memoryOffset, LONGLONG*) {
  if (endpoint_.IsIn()) return kWrongDirection;
  return Format(FormattedTransfer::Kind::kWrite, request, memory, memoryOffset);
}

HRESULT FxUsbPipe::Format(FormattedTransfer::Kind kind, IWDFIoRequest* request, IWDFMemory* memory,
                          WDFMEMORY_OFFSET* memoryOffset) {
  if (deleted_ || state_->Deleted()) return kNotConnected;
  // The cast yields null both for a null request and for an object of another implementation, and
  // both are refused. Null memory is allowed and gives a zero-length transfer.
  auto* fxRequest = dynamic_cast<FxRequest*>(request);
  auto* fxMemory = dynamic_cast<FxMemory*>(memory);
  if (fxRequest == nullptr || (memory != nullptr && fxMemory == nullptr)) return E_INVALIDARG;
  FormattedTransfer t;
  t.kind = kind;
  // The raw pointer serves only for comparison; the reference on the next line is what keeps the
  // pipe alive while the request stays formatted.
  t.target = this;
  t.targetRef = Ref<IWDFIoTarget>(this);
  t.memory = Ref<FxMemory>(fxMemory);
  if (!Window(fxMemory, memoryOffset, t.offset, t.length)) return E_INVALIDARG;
  return fxRequest->SetFormat(std::move(t));
}

usb::TransferResult FxUsbPipe::Execute(const FormattedTransfer& t, usb::Timeout timeout,
                                       const std::shared_ptr<usb::CancelToken>& cancel) {
  // Covers deletion of the pipe itself; Run checks for deletion of the target. The transfer kind
  // is not looked at, as the format methods have already matched it to the endpoint's direction.
  if (deleted_) return {usb::UsbStatus::kNoDevice, 0};
  return state_->Run(cancel, [&](usb::CancelToken* token) -> usb::TransferResult {
    switch (endpoint_.type) {
      case usb::EndpointType::kBulk:
        return state_->device->Bulk(endpoint_.address, DataOf(t), timeout, token);
      case usb::EndpointType::kInterrupt:
        return state_->device->Interrupt(endpoint_.address, DataOf(t), timeout, token);
      default:
        return {usb::UsbStatus::kNotSupported, 0};
    }
  });
}

// ---------------------------------------------------------------- interface

FxUsbInterface::FxUsbInterface(std::shared_ptr<UsbTargetState> state, const usb::InterfaceInfo& info) : info_(info) {
  for (const auto& ep : info.endpoints) pipes_.push_back(MakeRef<FxUsbPipe>(state, ep));
}

void* FxUsbInterface::Find(REFIID iid) {
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IWDFObject) || IsEqualGUID(iid, IID_IWDFUsbInterface)) {
    return static_cast<IWDFUsbInterface*>(this);
  }
  return nullptr;
}

// Built from the stored interface information without asking the device. The final 0 means that no
// interface string is named.
void FxUsbInterface::GetInterfaceDescriptor(USB_INTERFACE_DESCRIPTOR* descriptor) {
  if (descriptor == nullptr) return;
  *descriptor = USB_INTERFACE_DESCRIPTOR{sizeof(USB_INTERFACE_DESCRIPTOR),
                                         0x04,
                                         info_.number,
                                         info_.alternateSetting,
                                         static_cast<std::uint8_t>(pipes_.size()),
                                         info_.interfaceClass,
                                         info_.interfaceSubClass,
                                         info_.interfaceProtocol,
                                         0};
}

UCHAR FxUsbInterface::GetNumEndPoints() {
  return static_cast<std::uint8_t>(pipes_.size());
}

HRESULT FxUsbInterface::RetrieveUsbPipeObject(UCHAR index, IWDFUsbTargetPipe** pipe) {
  if (pipe == nullptr) return E_POINTER;
  *pipe = nullptr;
  // The out pointer has already been cleared, so a bad index leaves null behind and not a stale
  // value.
  if (index >= pipes_.size()) return HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
  *pipe = pipes_[index].Share();
  return S_OK;
}

// ---------------------------------------------------------------- target device

FxUsbTargetDevice::FxUsbTargetDevice(std::shared_ptr<usb::UsbDevice> device)
    : state_(std::make_shared<UsbTargetState>()) {
  state_->device = std::move(device);
  // Read through state_, because the constructor's parameter was moved from just above.
  for (const auto& info : state_->device->Interfaces()) {
    interfaces_.push_back(MakeRef<FxUsbInterface>(state_, info));
  }
}

void* FxUsbTargetDevice::Find(REFIID iid) {
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IWDFObject) || IsEqualGUID(iid, IID_IWDFIoTarget) ||
      IsEqualGUID(iid, IID_IWDFUsbTargetDevice)) {
    return static_cast<IWDFUsbTargetDevice*>(this);
  }
  return nullptr;
}

HRESULT FxUsbTargetDevice::DeleteWdfObject() {
  state_->Delete();
  return S_OK;
}

HRESULT FxUsbTargetDevice::FormatRequestForRead(IWDFIoRequest*, IWDFFile*, IWDFMemory*, WDFMEMORY_OFFSET*,
                                                std::int64_t*) {
  return kWrongDirection;  // reads and writes go to pipes
}

HRESULT FxUsbTargetDevice::FormatRequestForWrite(IWDFIoRequest*, IWDFFile*, IWDFMemory*, WDFMEMORY_OFFSET*,
                                                 std::int64_t*) {
  return kWrongDirection;
}

UCHAR FxUsbTargetDevice::GetNumInterfaces() {
  return static_cast<std::uint8_t>(interfaces_.size());
}

HRESULT FxUsbTargetDevice::RetrieveUsbInterface(UCHAR index, IWDFUsbInterface** usbInterface) {
  if (usbInterface == nullptr) return E_POINTER;
  *usbInterface = nullptr;
  // After deletion no interface is handed out, though GetNumInterfaces still reports the old
  // count.
  if (state_->Deleted()) return kNotConnected;
  if (index >= interfaces_.size()) return HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
  *usbInterface = interfaces_[index].Share();
  return S_OK;
}

HRESULT FxUsbTargetDevice::RetrieveDeviceInformation(std::uint32_t informationType, std::uint32_t* length,
                                                     void* buffer) {
  if (length == nullptr) return E_POINTER;
  if (informationType != DEVICE_SPEED) return E_INVALIDARG;
  // A call with no room for the answer still learns the size needed, one byte.
  if (*length < 1 || buffer == nullptr) {
    *length = 1;
    return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  }
  std::uint8_t speed = HighSpeed;  // super speed devices answer high speed here
  switch (state_->device->Speed()) {
    case usb::UsbSpeed::kLow:
      speed = LowSpeed;
      break;
    case usb::UsbSpeed::kFull:
      speed = FullSpeed;
      break;
    default:
      break;
  }
  *static_cast<std::uint8_t*>(buffer) = speed;
  *length = 1;
  return S_OK;
}

HRESULT FxUsbTargetDevice::RetrieveDescriptor(std::uint8_t descriptorType, std::uint8_t index, std::uint16_t languageId,
                                              std::uint32_t* length, void* buffer) {
  if (length == nullptr || (buffer == nullptr && *length > 0)) return E_POINTER;
  // The setup packet's length field has 16 bits, so a larger buffer is used only up to 65535
  // bytes.
  std::uint16_t wanted = static_cast<std::uint16_t>(std::min<std::uint32_t>(*length, 0xFFFF));
  // The descriptor type goes in the high byte of the value and the index in the low byte: type 3,
  // index 2 gives 0x0302.
  usb::SetupPacket setup{0x80, usb::kRequestGetDescriptor, static_cast<std::uint16_t>((descriptorType << 8) | index),
                         languageId, wanted};
  std::span<std::uint8_t> data(static_cast<std::uint8_t*>(buffer), wanted);
  // No caller holds this token; it exists so that Delete can cancel the blocking read before its
  // time-out. On failure the reported length becomes 0.
  auto token = std::make_shared<usb::CancelToken>();
  usb::TransferResult r = state_->Run(
      token, [&](usb::CancelToken* t) { return state_->device->Control(setup, data, kDescriptorTimeout, t); });
  *length = static_cast<std::uint32_t>(r.ok() ? r.transferred : 0);
  return UsbStatusToHresult(r.status);
}

HRESULT FxUsbTargetDevice::FormatRequestForControlTransfer(IWDFIoRequest* request, WINUSB_SETUP_PACKET* setup,
                                                           IWDFMemory* memory, WDFMEMORY_OFFSET* memoryOffset) {
  if (setup == nullptr) return E_POINTER;
  if (state_->Deleted()) return kNotConnected;
  auto* fxRequest = dynamic_cast<FxRequest*>(request);
  auto* fxMemory = dynamic_cast<FxMemory*>(memory);
  if (fxRequest == nullptr || (memory != nullptr && fxMemory == nullptr)) return E_INVALIDARG;
  FormattedTransfer t;
  t.kind = FormattedTransfer::Kind::kControl;
  t.target = this;
  t.targetRef = Ref<IWDFIoTarget>(this);
  t.memory = Ref<FxMemory>(fxMemory);
  // Copied by value, so the caller's packet need not outlive this call.
  t.setup = *setup;
  // Window must run first, as it sets the length compared here. With null memory that length is 0,
  // so only a setup length of 0 passes.
  if (!Window(fxMemory, memoryOffset, t.offset, t.length) || t.length < setup->Length) return E_INVALIDARG;
  // The setup packet decides the size: a 64-byte window with a setup length of 18 transfers at
  // most 18 bytes.
  t.length = setup->Length;
  return fxRequest->SetFormat(std::move(t));
}

usb::TransferResult FxUsbTargetDevice::Execute(const FormattedTransfer& t, usb::Timeout timeout,
                                               const std::shared_ptr<usb::CancelToken>& cancel) {
  usb::SetupPacket setup{t.setup.RequestType, t.setup.Request, t.setup.Value, t.setup.Index, t.setup.Length};
  // Run calls the lambda before returning, so capturing the local setup packet by reference is
  // enough.
  return state_->Run(
      cancel, [&](usb::CancelToken* token) { return state_->device->Control(setup, DataOf(t), timeout, token); });
}

}  // namespace host::umdf

// Small stand-ins of the framework objects for driver unit tests: a device
// with one USB interface whose transfers are answered by a test-supplied
// function, requests with real input and output buffers, and a queue.
// Single-threaded and deliberately simple; the full host lives in host/umdf.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "host/umdf/wdf_defaults.h"
#include "platform/umdf/wdf.h"

namespace fakes {

// Reference counting and deletion bookkeeping shared by every fake; fakes are
// owned by the test (std::shared_ptr), so counts only need to balance. The
// framework's methods no test needs come from the host's default answers.
template <class... Interfaces>
class Fake : public Interfaces... {
 public:
  // Counts start at 0 and reaching 0 frees nothing, because lifetime belongs to the owner of the
  // object. One Release too many shows up as a negative `refs`.
  std::uint32_t AddRef() override { return ++refs; }
  std::uint32_t Release() override { return --refs; }
  // Refuses each interface id, IUnknown included. A fake that must be found by id overrides this
  // and takes a reference on success.
  HRESULT QueryInterface(REFIID, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    return E_NOINTERFACE;
  }
  std::atomic<int> refs{0};
};

template <class... Interfaces>
class FakeWdf : public Fake<Interfaces...> {
 public:
  // Deletion is only counted, so a test can still inspect the object afterwards and check that
  // `deletes` is 1.
  HRESULT DeleteWdfObject() override {
    ++deletes;
    return S_OK;
  }
  int deletes = 0;
};

class FakeMemory final : public FakeWdf<host::umdf::MemoryDefaults<>> {
 public:
  // Borrows the buffer without copying it, so the buffer has to outlive this object and must not
  // be reallocated.
  FakeMemory(void* b, std::size_t s) : buffer(b), size(s) {}
  SIZE_T GetSize() override { return size; }
  void* GetDataBuffer(SIZE_T* s) override {
    if (s != nullptr) *s = size;
    return buffer;
  }
  void* buffer;
  std::size_t size;
};

// One transfer as the device sees it.
struct Transfer {
  enum Kind { kRead, kWrite, kControl } kind;
  USBD_PIPE_TYPE pipeType = UsbdPipeTypeControl;  // read/write
  WINUSB_SETUP_PACKET setup{};                    // control
  // Aliases the driver's memory: a handler answering a read writes its bytes straight here, and a
  // write's bytes are read from here. Empty when the transfer was formatted without memory.
  std::span<std::uint8_t> data;                   // the driver's buffer
  std::int64_t timeout = 0;                       // 100-ns units
};

struct TransferResult {
  HRESULT status = S_OK;
  // Passed on unchecked, so a handler given a 64-byte buffer can claim 512 bytes to test how the
  // driver copes.
  std::size_t count = 0;  // reported bytes moved (may lie)
};

using TransferHandler = std::function<TransferResult(Transfer&)>;

class FakeCompletionParams final : public Fake<IWDFUsbRequestCompletionParams> {
 public:
  // Succeeds only for the USB parameter interface and only while `usb` is set. The reference taken
  // here is the caller's to release.
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (!usb || !IsEqualGUID(iid, IID_IWDFUsbRequestCompletionParams)) return E_NOINTERFACE;
    *object = static_cast<IWDFUsbRequestCompletionParams*>(this);
    AddRef();
    return S_OK;
  }
  HRESULT GetCompletionStatus() override { return result.status; }
  ULONG_PTR GetInformation() override { return result.count; }
  WDF_REQUEST_TYPE GetCompletedRequestType() override { return WdfRequestUsb; }
  WDF_USB_REQUEST_TYPE GetCompletedUsbRequestType() override { return WdfUsbRequestTypeInvalid; }
  // Only the length is filled in; the memory, offset and setup pointers are left untouched, so a
  // caller must not read them after the call. The pipe variants below do the same.
  void GetDeviceControlTransferParameters(IWDFMemory**, ULONG* n, SIZE_T*, WINUSB_SETUP_PACKET*) override {
    *n = static_cast<ULONG>(result.count);
  }
  void GetPipeWriteParameters(IWDFMemory**, SIZE_T* n, SIZE_T*) override { *n = result.count; }
  void GetPipeReadParameters(IWDFMemory**, SIZE_T* n, SIZE_T*) override { *n = result.count; }
  TransferResult result;
  // Clearing this makes QueryInterface answer E_NOINTERFACE, as for a completion that did not come
  // from a USB request.
  bool usb = true;
};

class FakeRequest;

// A pipe or the target device: formats requests and runs them when sent.
class FakeTarget {
 public:
  virtual ~FakeTarget() = default;
  // Lets FakeRequest::Send run a transfer without knowing whether a pipe or the device's control
  // endpoint formatted it.
  virtual TransferResult Run(Transfer& transfer) = 0;
};

// Plays two roles. A test builds one with a control code and buffers as the request coming into
// the driver, and reads `status`, `information` and `output` after completion.
// FakeDevice::CreateRequest makes empty ones for the driver to send: a pipe or the USB device
// formats them, then Send runs them. The output buffer starts as 0xCD bytes, so bytes the driver
// left unwritten stand out from zeros it wrote.
class FakeRequest final : public FakeWdf<host::umdf::IoRequestDefaults<>> {
 public:
  FakeRequest() = default;
  // An incoming I/O control request with the given buffers (no memory object
  // for a size of 0).
  FakeRequest(std::uint32_t code, std::size_t inSize, std::size_t outSize)
      : controlCode(code), input(inSize), output(outSize, 0xCD) {}

  // Keeps the count stored earlier: SetInformation(24) followed by Complete(S_OK) leaves
  // `information` at 24.
  void Complete(HRESULT s) override { CompleteWithInformation(s, information); }
  void CompleteWithInformation(HRESULT s, SIZE_T info) override {
    // Counted rather than refused, so a request completed twice shows as 2 while the last status
    // and count win.
    ++completions;
    status = s;
    information = info;
  }
  void SetInformation(ULONG_PTR info) override { information = info; }
  void GetDeviceIoControlParameters(ULONG* code, SIZE_T* in, SIZE_T* out) override {
    *code = controlCode;
    *in = input.size();
    *out = output.size();
  }
  // Yields null for an empty buffer, otherwise a pointer with a reference added that the caller
  // must release.
  void GetInputMemory(IWDFMemory** m) override { *m = Wrap(input, inputMemory); }
  void GetOutputMemory(IWDFMemory** m) override { *m = Wrap(output, outputMemory); }
  // The callback is dropped, so cancellation cannot happen here and UnmarkCancelable succeeds
  // every time.
  void MarkCancelable(IRequestCallbackCancel*) override {}
  HRESULT UnmarkCancelable() override { return S_OK; }
  // Also dropped: Send finishes the transfer before it returns, and results are read through
  // GetCompletionParams instead.
  void SetCompletionCallback(IRequestCallbackRequestCompletion*, void*) override {}
  HRESULT Send(IWDFIoTarget*, ULONG flags, LONGLONG t) override;
  // Gives null before the first Send that stores parameters. The request owns the object and a
  // later Send may replace it whatever its reference count, so a pointer from here should not be
  // kept across sends.
  void GetCompletionParams(IWDFRequestCompletionParams** p) override {
    *p = nullptr;
    if (params == nullptr) return;
    params->AddRef();
    *p = params.get();
  }

  std::uint32_t controlCode = 0;
  std::vector<std::uint8_t> input;
  std::vector<std::uint8_t> output;
  HRESULT status = S_OK;
  std::size_t information = 0;
  int completions = 0;

  // Set by formatting (outgoing requests).
  FakeTarget* target = nullptr;
  Transfer transfer{};
  std::uint32_t sendFlags = 0;
  std::shared_ptr<FakeCompletionParams> params;
  // Makes Send succeed without storing parameters, the case in which the driver gets S_OK but no
  // result to read.
  bool withoutParams = false;

 private:
  // Builds the memory object on first use and hands out the same one afterwards. It captures the
  // vector's address and size at that moment, so `input` and `output` must not be resized once
  // wrapped.
  IWDFMemory* Wrap(std::vector<std::uint8_t>& v, std::shared_ptr<FakeMemory>& m) {
    if (v.empty()) return nullptr;
    if (m == nullptr) m = std::make_shared<FakeMemory>(v.data(), v.size());
    m->AddRef();
    return m.get();
  }
  std::shared_ptr<FakeMemory> inputMemory, outputMemory;
};

// Null memory becomes an empty span, which is how a control transfer without a data stage is
// described. No reference is taken, so the memory has to stay valid until the request has been
// sent.
inline std::span<std::uint8_t> MemorySpan(IWDFMemory* memory) {
  if (memory == nullptr) return {};
  std::size_t size = 0;
  void* buffer = memory->GetDataBuffer(&size);
  return {static_cast<std::uint8_t*>(buffer), size};
}

class FakePipe final : public FakeWdf<host::umdf::UsbPipeDefaults<>>, public FakeTarget {
 public:
  FakePipe(bool inEndpoint, USBD_PIPE_TYPE t) : in(inEndpoint), type(t) {}
  // The memory offset is ignored here and in the write variant: a transfer covers the whole memory
  // object.
  HRESULT FormatRequestForRead(IWDFIoRequest* r, IWDFFile*, IWDFMemory* m, WDFMEMORY_OFFSET*, LONGLONG*) override {
    return Format(r, m, Transfer::kRead);
  }
  HRESULT FormatRequestForWrite(IWDFIoRequest* r, IWDFFile*, IWDFMemory* m, WDFMEMORY_OFFSET*, LONGLONG*) override {
    return Format(r, m, Transfer::kWrite);
  }
  void GetInformation(WINUSB_PIPE_INFORMATION* info) override { *info = WINUSB_PIPE_INFORMATION{type, 0, 0, 0}; }
  BOOL IsInEndPoint() override { return in ? TRUE : FALSE; }
  BOOL IsOutEndPoint() override { return in ? FALSE : TRUE; }
  USBD_PIPE_TYPE GetType() override { return type; }
  // Without a handler the transfer fails with E_FAIL and 0 bytes. The driver sees that in the
  // completion parameters, since Send itself still returns S_OK.
  TransferResult Run(Transfer& t) override { return handler ? handler(t) : TransferResult{E_FAIL, 0}; }

  bool in;
  USBD_PIPE_TYPE type;
  TransferHandler handler;

 private:
  HRESULT Format(IWDFIoRequest* r, IWDFMemory* m, Transfer::Kind kind) {
    // The cast is unchecked, so requests must come from this header's FakeRequest. The timeout of
    // 0 below is a placeholder that Send overwrites.
    auto* request = static_cast<FakeRequest*>(r);
    request->target = this;
    request->transfer = Transfer{kind, type, {}, MemorySpan(m), 0};
    return S_OK;
  }
};

class FakeInterface final : public FakeWdf<host::umdf::UsbInterfaceDefaults<>> {
 public:
  void GetInterfaceDescriptor(USB_INTERFACE_DESCRIPTOR* d) override { *d = USB_INTERFACE_DESCRIPTOR{}; }
  UCHAR GetInterfaceNumber() override { return 0; }
  UCHAR GetConfiguredSettingIndex() override { return 0; }
  UCHAR GetNumEndPoints() override {
    // An override can promise more pipes than exist: with `endpointCount` 3 and two pipes, asking
    // for index 2 returns E_INVALIDARG.
    return endpointCount >= 0 ? static_cast<std::uint8_t>(endpointCount) : static_cast<std::uint8_t>(pipes.size());
  }
  HRESULT RetrieveUsbPipeObject(UCHAR index, IWDFUsbTargetPipe** pipe) override {
    *pipe = nullptr;
    if (index >= pipes.size() || pipes[index] == nullptr) return E_INVALIDARG;
    pipes[index]->AddRef();
    *pipe = pipes[index].get();
    return S_OK;
  }
  std::vector<std::shared_ptr<FakePipe>> pipes;  // null entry: retrieval fails
  int endpointCount = -1;                        // >= 0 overrides the count
};

class FakeUsbDevice final : public FakeWdf<host::umdf::UsbTargetDeviceDefaults<>>, public FakeTarget {
 public:
  FakeUsbDevice() : usbInterface(std::make_shared<FakeInterface>()) {}
  HRESULT FormatRequestForRead(IWDFIoRequest*, IWDFFile*, IWDFMemory*, WDFMEMORY_OFFSET*, LONGLONG*) override {
    return E_NOTIMPL;
  }
  HRESULT FormatRequestForWrite(IWDFIoRequest*, IWDFFile*, IWDFMemory*, WDFMEMORY_OFFSET*, LONGLONG*) override {
    return E_NOTIMPL;
  }
  UCHAR GetNumInterfaces() override { return 1; }
  HRESULT RetrieveUsbInterface(UCHAR index, IWDFUsbInterface** i) override {
    *i = nullptr;
    // A configured failure wins over the index check, so index 1 returns `interfaceFailure` if
    // that is a failure code and E_INVALIDARG otherwise.
    if (index != 0 || interfaceFailure != S_OK) return FAILED(interfaceFailure) ? interfaceFailure : E_INVALIDARG;
    usbInterface->AddRef();
    *i = usbInterface.get();
    return S_OK;
  }
  HRESULT RetrieveDeviceInformation(ULONG type, ULONG* length, void* buffer) override {
    // Speed is the only information offered, and it needs room for one byte.
    if (type != DEVICE_SPEED || *length < 1) return E_INVALIDARG;
    *static_cast<std::uint8_t*>(buffer) = speed;
    *length = 1;
    return S_OK;
  }
  HRESULT RetrieveDescriptor(UCHAR type, UCHAR, USHORT, ULONG* length, void* buffer) override {
    if (type != USB_DEVICE_DESCRIPTOR_TYPE || !descriptorReadable) return E_FAIL;
    USB_DEVICE_DESCRIPTOR d{};
    d.bLength = 18;
    d.bDescriptorType = 1;
    d.idVendor = 0x1234;
    d.idProduct = productId;
    // A short buffer gets a truncated descriptor and the shortened length. With 8 bytes the caller
    // receives neither id, because idVendor starts at offset 8 and idProduct at offset 10.
    const std::uint32_t n = std::min<std::uint32_t>(*length, sizeof d);
    std::memcpy(buffer, &d, n);
    *length = n;
    return S_OK;
  }
  HRESULT FormatRequestForControlTransfer(IWDFIoRequest* r, WINUSB_SETUP_PACKET* setup, IWDFMemory* m,
                                          WDFMEMORY_OFFSET*) override {
    auto* request = static_cast<FakeRequest*>(r);
    request->target = this;
    // The setup packet is copied, so the caller's may go out of scope before Send; the data is
    // still only borrowed.
    request->transfer = Transfer{Transfer::kControl, UsbdPipeTypeControl, *setup, MemorySpan(m), 0};
    return S_OK;
  }
  TransferResult Run(Transfer& t) override { return control ? control(t) : TransferResult{E_FAIL, 0}; }

  std::shared_ptr<FakeInterface> usbInterface;
  HRESULT interfaceFailure = S_OK;
  std::uint8_t speed = HighSpeed;
  std::uint16_t productId = 0;
  bool descriptorReadable = true;
  TransferHandler control;
};

// Runs the transfer on the calling thread, at the target chosen by formatting; the target argument
// is ignored. The return value tells only whether the request was formatted. If a handler answers
// {E_FAIL, 0}, Send returns S_OK and GetCompletionStatus returns E_FAIL.
inline HRESULT FakeRequest::Send(IWDFIoTarget*, ULONG flags, LONGLONG t) {
  sendFlags = flags;
  if (target == nullptr) return E_UNEXPECTED;
  // Stored before Run so that the handler can look at the timeout the driver asked for.
  transfer.timeout = t;
  const TransferResult r = target->Run(transfer);
  if (!withoutParams) {
    params = std::make_shared<FakeCompletionParams>();
    params->result = r;
  }
  return S_OK;
}

class FakeQueue final : public FakeWdf<host::umdf::IoQueueDefaults<>> {
 public:
  void Start() override { ++starts; }
  void StopSynchronously() override { ++stops; }
  int starts = 0;
  int stops = 0;
};

class FakeDriver;

class FakeDevice final : public FakeWdf<host::umdf::DeviceDefaults<>, IWDFUsbTargetFactory> {
 public:
  explicit FakeDevice(FakeDriver* d) : driver(d), usb(std::make_shared<FakeUsbDevice>()) {}
  // Device teardown: the framework lets go of the driver's callbacks.
  ~FakeDevice() {
    // Gives back the references that QueryInterface took in CreateIoQueue and
    // FakeDriver::CreateDevice.
    SafeRelease(queueCallback);
    SafeRelease(pnp);
  }
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // Clearing `isUsb` hides the factory, so the driver cannot reach CreateUsbTargetDevice through
    // this query.
    if (!isUsb || !IsEqualGUID(iid, IID_IWDFUsbTargetFactory)) return E_NOINTERFACE;
    *object = static_cast<IWDFUsbTargetFactory*>(this);
    AddRef();
    return S_OK;
  }
  HRESULT RetrieveDeviceName(char16_t* buffer, std::uint32_t* length) override {
    // Lengths are in characters including the terminator. The default name has 27, so a null
    // buffer reports 28, a length of 27 is refused with 28 written back, and 28 copies 56 bytes.
    const std::uint32_t needed = static_cast<std::uint32_t>(name.size() + 1);
    if (buffer == nullptr) {
      *length = needed;
      return S_OK;
    }
    if (*length < needed) {
      *length = needed;
      return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(buffer, name.c_str(), needed * sizeof(char16_t));
    return S_OK;
  }
  HRESULT CreateIoQueue(IUnknown* cb, BOOL, WDF_IO_QUEUE_DISPATCH_TYPE d, BOOL, BOOL, IWDFIoQueue** q) override {
    // Checked first, so a configured failure leaves no callback or dispatch type recorded.
    if (FAILED(queueFailure)) return queueFailure;
    dispatch = d;
    // The reference obtained here keeps the driver's callback alive until the device is destroyed.
    // Tests deliver requests by calling it directly.
    cb->QueryInterface(IID_IQueueCallbackDeviceIoControl, reinterpret_cast<void**>(&queueCallback));
    queue->AddRef();
    *q = queue.get();
    return S_OK;
  }
  HRESULT ConfigureRequestDispatching(IWDFIoQueue*, WDF_REQUEST_TYPE type, BOOL) override {
    dispatchedType = type;
    return S_OK;
  }
  HRESULT CreateDeviceInterface(const GUID* g, const char16_t*) override {
    interfaceGuid = *g;
    return S_OK;
  }
  HRESULT AssignDeviceInterfaceState(const GUID*, const char16_t*, BOOL enable) override {
    interfaceEnabled = enable != FALSE;
    return S_OK;
  }
  HRESULT CreateRequest(IUnknown*, IWDFObject*, IWDFIoRequest** r) override {
    auto request = std::make_shared<FakeRequest>();
    // Copied at creation, so changing the device's flag affects only requests created afterwards.
    request->withoutParams = completionsWithoutParams;
    // Filled when a request is created, not when it is sent. This shared ownership keeps the
    // request readable after the driver has deleted or released it.
    sent.push_back(request);
    request->AddRef();
    *r = request.get();
    return S_OK;
  }
  void GetDriver(IWDFDriver** d) override;
  HRESULT CreateUsbTargetDevice(IWDFUsbTargetDevice** target) override {
    *target = nullptr;
    if (FAILED(targetFailure)) return targetFailure;
    usb->AddRef();
    *target = usb.get();
    return S_OK;
  }

  // Pipe set-ups.
  std::shared_ptr<FakePipe> AddPipe(bool in, USBD_PIPE_TYPE type) {
    auto pipe = std::make_shared<FakePipe>(in, type);
    // Pipe indexes follow the order of these calls, starting at 0.
    usb->usbInterface->pipes.push_back(pipe);
    return pipe;
  }

  FakeDriver* driver;
  std::shared_ptr<FakeUsbDevice> usb;
  std::shared_ptr<FakeQueue> queue = std::make_shared<FakeQueue>();
  IQueueCallbackDeviceIoControl* queueCallback = nullptr;
  IPnpCallbackHardware* pnp = nullptr;
  // Fixed text: setting `usb->productId` does not change the pid in this name.
  std::u16string name = u"\\\\?\\usb#vid_1234&pid_0461#1";
  bool isUsb = true;
  HRESULT targetFailure = S_OK;
  HRESULT queueFailure = S_OK;
  bool completionsWithoutParams = false;
  // Stays at this value until CreateIoQueue succeeds, so a test can tell that no queue was made.
  WDF_IO_QUEUE_DISPATCH_TYPE dispatch = WdfIoQueueDispatchMaximum;
  WDF_REQUEST_TYPE dispatchedType = WdfRequestUndefined;
  GUID interfaceGuid{};
  bool interfaceEnabled = false;
  std::vector<std::shared_ptr<FakeRequest>> sent;
};

class FakeDeviceInit final : public Fake<host::umdf::DeviceInitializeDefaults<>> {
 public:
  void SetPowerPolicyOwnership(BOOL owner) override { powerPolicyOwner = owner != FALSE; }
  bool powerPolicyOwner = false;
};

class FakeDriver : public FakeWdf<host::umdf::DriverDefaults<>> {
 public:
  HRESULT CreateDevice(IWDFDeviceInitialize*, IUnknown* callback, IWDFDevice** d) override {
    // Has to exist before the query below, which writes the driver's callback straight into it. A
    // second call replaces the device, and the earlier one releases its callbacks if nothing else
    // owns it.
    device = std::make_shared<FakeDevice>(this);
    callback->QueryInterface(IID_IPnpCallbackHardware, reinterpret_cast<void**>(&device->pnp));
    device->AddRef();
    *d = device.get();
    return S_OK;
  }
  HRESULT CreatePreallocatedWdfMemory(BYTE* buffer, SIZE_T size, IUnknown*, IWDFObject*, IWDFMemory** m) override {
    auto memory = std::make_shared<FakeMemory>(buffer, size);
    // Keeps the wrapper alive as long as the driver object, whatever its reference count. The
    // wrapped buffer stays the caller's.
    memories.push_back(memory);
    memory->AddRef();
    *m = memory.get();
    return S_OK;
  }
  std::shared_ptr<FakeDevice> device;
  std::vector<std::shared_ptr<FakeMemory>> memories;
};

// Defined down here because AddRef needs the complete FakeDriver. The caller owns the added
// reference.
inline void FakeDevice::GetDriver(IWDFDriver** d) {
  driver->AddRef();
  *d = driver;
}

}  // namespace fakes

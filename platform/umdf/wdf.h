// User-mode driver framework interfaces: the contract between a driver module
// (driver/) and the framework host that loads it (host/umdf, host/usb).
//
// Only the calls a driver makes are declared. Interfaces named IWDF* are
// implemented by the framework; IDriverEntry, IPnpCallbackHardware,
// IRequestCallbackCancel, IRequestCallbackRequestCompletion and
// IQueueCallbackDeviceIoControl are implemented by the driver.
//
// Object model shared by both sides:
// - Every interface pointer handed out through an out parameter carries one
//   added reference; the receiver calls Release when it no longer needs the
//   pointer. Framework objects are nevertheless kept alive by the framework
//   itself (device, queue, USB target objects live until DeleteWdfObject or until
//   the device is torn down), so a driver may keep a plain pointer after it has
//   released its reference.
// - DeleteWdfObject deletes an object and its children (objects created with it
//   as parent). Calling it on a framework-owned object the driver obtained
//   (USB target device, pipe, request it created) is allowed; the object stays
//   valid memory until its last reference is released.
// - Callback objects of the driver handed to the framework (CreateDevice,
//   CreateIoQueue, MarkCancelable, SetCompletionCallback) are held by the
//   framework with a reference of its own until the framework object they serve
//   is gone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/umdf/com.h"

// ---- Enumerations and constants (values of the framework's own headers) ----

enum WDF_IO_QUEUE_DISPATCH_TYPE : std::int32_t {
  WdfIoQueueDispatchInvalid = 0,
  WdfIoQueueDispatchSequential = 1,
  WdfIoQueueDispatchParallel = 2,
  WdfIoQueueDispatchManual = 3,
};

enum WDF_REQUEST_TYPE : std::int32_t {
  WdfRequestCreate = 0,
  WdfRequestClose = 2,
  WdfRequestRead = 3,
  WdfRequestWrite = 4,
  WdfRequestDeviceIoControl = 14,
  WdfRequestInternalIoctl = 15,
};

enum USBD_PIPE_TYPE : std::int32_t {
  UsbdPipeTypeControl = 0,
  UsbdPipeTypeIsochronous = 1,
  UsbdPipeTypeBulk = 2,
  UsbdPipeTypeInterrupt = 3,
};

// Information types of IWDFUsbTargetDevice::RetrieveDeviceInformation.
inline constexpr std::uint32_t DEVICE_SPEED = 0x01;
// Values answered for DEVICE_SPEED (one byte).
inline constexpr std::uint8_t LowSpeed = 0x01;
inline constexpr std::uint8_t FullSpeed = 0x02;
inline constexpr std::uint8_t HighSpeed = 0x03;

// Descriptor types of IWDFUsbTargetDevice::RetrieveDescriptor.
inline constexpr std::uint8_t USB_DEVICE_DESCRIPTOR_TYPE = 0x01;
inline constexpr std::uint8_t USB_CONFIGURATION_DESCRIPTOR_TYPE = 0x02;

// Flags of IWDFIoRequest::Send.
inline constexpr std::uint32_t WDF_REQUEST_SEND_OPTION_TIMEOUT = 0x00000001;
inline constexpr std::uint32_t WDF_REQUEST_SEND_OPTION_SYNCHRONOUS = 0x00000002;
inline constexpr std::uint32_t WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE = 0x00000004;

// Eight-byte USB control setup packet (USB 2.0 layout, little-endian fields).
#pragma pack(push, 1)
struct WINUSB_SETUP_PACKET {
  std::uint8_t RequestType;
  std::uint8_t Request;
  std::uint16_t Value;
  std::uint16_t Index;
  std::uint16_t Length;
};
#pragma pack(pop)
static_assert(sizeof(WINUSB_SETUP_PACKET) == 8);

// USB 2.0 device descriptor (18 bytes).
#pragma pack(push, 1)
struct USB_DEVICE_DESCRIPTOR {
  std::uint8_t bLength;
  std::uint8_t bDescriptorType;
  std::uint16_t bcdUSB;
  std::uint8_t bDeviceClass;
  std::uint8_t bDeviceSubClass;
  std::uint8_t bDeviceProtocol;
  std::uint8_t bMaxPacketSize0;
  std::uint16_t idVendor;
  std::uint16_t idProduct;
  std::uint16_t bcdDevice;
  std::uint8_t iManufacturer;
  std::uint8_t iProduct;
  std::uint8_t iSerialNumber;
  std::uint8_t bNumConfigurations;
};
#pragma pack(pop)
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);

// A window into a memory object; null means the whole buffer.
struct WDFMEMORY_OFFSET {
  std::size_t BufferOffset;
  std::size_t BufferLength;
};

// ---- Interface identifiers ----

inline constexpr IID IID_IWDFObject{0x00267643, 0x7D6D, 0x4188, {0x82, 0xAE, 0x50, 0x96, 0x70, 0x7E, 0x5C, 0xA9}};
inline constexpr IID IID_IWDFDriver{0x370B61CD, 0xCEEC, 0x4FFC, {0x86, 0x45, 0xC8, 0x33, 0x03, 0x87, 0x61, 0xA3}};
inline constexpr IID IID_IWDFDeviceInitialize{
    0x153A6AC3, 0x2B12, 0x40DC, {0x8B, 0x27, 0x48, 0xF9, 0x03, 0x5E, 0xDC, 0x4E}};
inline constexpr IID IID_IWDFDevice{0xD8E7AB73, 0xA0F5, 0x4092, {0xA9, 0xAC, 0xFE, 0x32, 0x09, 0x8A, 0xE3, 0xEC}};
inline constexpr IID IID_IWDFIoQueue{0x1B77132A, 0x5E5C, 0x4AED, {0x9C, 0x1B, 0x38, 0x3E, 0x98, 0xE0, 0x86, 0x27}};
inline constexpr IID IID_IWDFIoRequest{0x3AC1439B, 0x0E3B, 0x4FE0, {0x80, 0xDC, 0xD9, 0x7A, 0x1E, 0x0F, 0xED, 0x1C}};
inline constexpr IID IID_IWDFMemory{0xACAC59F7, 0x66A4, 0x4FE3, {0xB8, 0x83, 0x30, 0x61, 0xFE, 0x48, 0x0C, 0x0F}};
inline constexpr IID IID_IWDFIoTarget{0x9BB7111A, 0xB6BA, 0x4972, {0x87, 0x11, 0x55, 0xA3, 0x06, 0xA4, 0xA1, 0x37}};
inline constexpr IID IID_IWDFFile{0x36CC85B1, 0x54EC, 0x4287, {0xA6, 0x88, 0xEC, 0x82, 0x4B, 0x7F, 0xCE, 0x76}};
inline constexpr IID IID_IWDFRequestCompletionParams{
    0x1E1709A9, 0xF549, 0x410F, {0xA6, 0x71, 0x09, 0x67, 0x7F, 0x0C, 0xB1, 0xBD}};
inline constexpr IID IID_IWDFUsbRequestCompletionParams{
    0x28EED1A5, 0x2E4A, 0x4540, {0x95, 0x43, 0x0D, 0xE7, 0x32, 0x56, 0xA0, 0x4E}};
inline constexpr IID IID_IWDFUsbTargetFactory{
    0x9DCF28EE, 0x9758, 0x48A1, {0xAB, 0xC6, 0x26, 0x4D, 0xFE, 0x1D, 0x22, 0x4D}};
inline constexpr IID IID_IWDFUsbTargetDevice{
    0x128133F0, 0xD462, 0x4C2E, {0xBD, 0x15, 0xC6, 0x46, 0x9A, 0x07, 0x4E, 0xA2}};
inline constexpr IID IID_IWDFUsbInterface{0x3EBFFBB7, 0xEE54, 0x4B9D, {0xB5, 0x23, 0x9C, 0xBF, 0x18, 0xF8, 0xB1, 0xFD}};
inline constexpr IID IID_IWDFUsbTargetPipe{
    0x9C70C6A1, 0x8393, 0x48C3, {0x84, 0xAE, 0x4D, 0x46, 0xDE, 0xAE, 0xD3, 0xFE}};
inline constexpr IID IID_IDriverEntry{0x14B7709A, 0xB7F2, 0x4573, {0xA9, 0x2E, 0xAD, 0x9D, 0xB2, 0x87, 0x26, 0x07}};
inline constexpr IID IID_IPnpCallbackHardware{
    0x0EC60A1C, 0x5885, 0x48A3, {0x8E, 0xC8, 0xA0, 0x07, 0x63, 0xF5, 0x67, 0xD9}};
inline constexpr IID IID_IRequestCallbackCancel{
    0xB1E5A8FA, 0x3C61, 0x42CB, {0xBA, 0xAB, 0xC3, 0x76, 0x70, 0x64, 0xCF, 0x93}};
inline constexpr IID IID_IRequestCallbackRequestCompletion{
    0x110B5FB4, 0xEC92, 0x45D8, {0xBA, 0xB4, 0x08, 0x1B, 0x0F, 0xA5, 0xD2, 0xFA}};
inline constexpr IID IID_IQueueCallbackDeviceIoControl{
    0x5A703F13, 0xC640, 0x423C, {0xBC, 0xAD, 0xBD, 0x5B, 0x18, 0xE1, 0x6A, 0x43}};

class IWDFDriver;
class IWDFDevice;
class IWDFIoQueue;
class IWDFIoRequest;
class IWDFIoTarget;
class IWDFFile;
class IWDFMemory;
class IWDFRequestCompletionParams;
class IRequestCallbackCancel;
class IRequestCallbackRequestCompletion;

// ---- Framework objects (implemented by the host) ----

class IWDFObject : public IUnknown {
 public:
  // Deletes the object and its children. Pending work on it is cancelled.
  virtual void DeleteWdfObject() = 0;

 protected:
  ~IWDFObject() = default;
};

class IWDFMemory : public IWDFObject {
 public:
  // The memory's buffer and, when size is not null, its length in bytes.
  virtual void* GetDataBuffer(std::size_t* size) = 0;

 protected:
  ~IWDFMemory() = default;
};

class IWDFDeviceInitialize : public IUnknown {
 public:
  // The device will own the power policy of its stack.
  virtual void SetPowerPolicyOwnership(bool owner) = 0;

 protected:
  ~IWDFDeviceInitialize() = default;
};

class IWDFDriver : public IWDFObject {
 public:
  // Creates the framework device for a device node. The framework queries
  // callback for IPnpCallbackHardware (and keeps a reference to callback until
  // the device is torn down). device receives the new device with one
  // reference added.
  virtual HRESULT CreateDevice(IWDFDeviceInitialize* init, IUnknown* callback, IWDFDevice** device) = 0;
  // Wraps a caller's buffer without copying. The buffer must outlive the
  // memory object; parent (may be null) deletes the memory with itself.
  // cleanupCallback is accepted for completeness and may be null.
  virtual HRESULT CreatePreallocatedWdfMemory(void* buffer, std::size_t size, IUnknown* cleanupCallback,
                                              IWDFObject* parent, IWDFMemory** memory) = 0;

 protected:
  ~IWDFDriver() = default;
};

class IWDFIoQueue : public IWDFObject {
 public:
  // Starts delivering requests to the queue's callback.
  virtual void Start() = 0;
  // Stops delivering requests and returns once every request already handed
  // to the driver has been completed (or cancelled and completed). Requests
  // arriving later stay queued (or are failed by the framework).
  virtual void StopSynchronously() = 0;

 protected:
  ~IWDFIoQueue() = default;
};

class IWDFDevice : public IWDFObject {
 public:
  // Copies the device's name (UTF-16, NUL-terminated) into buffer.
  // *length is the buffer's capacity in characters on entry and the needed
  // length including the terminator on return. A null buffer asks for the
  // length only; it and a buffer too short return
  // HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) with the needed length set
  // (callers sizing the buffer treat that answer, and S_OK, as success).
  virtual HRESULT RetrieveDeviceName(char16_t* buffer, std::uint32_t* length) = 0;
  // Creates an I/O queue; the framework queries callback for
  // IQueueCallbackDeviceIoControl and holds a reference until teardown.
  // Dispatch parallel: several callbacks may run at once on framework threads.
  virtual HRESULT CreateIoQueue(IUnknown* callback, bool defaultQueue, WDF_IO_QUEUE_DISPATCH_TYPE dispatch,
                                bool powerManaged, bool allowZeroLengthRequests, IWDFIoQueue** queue) = 0;
  // Routes every request of requestType to queue.
  virtual HRESULT ConfigureRequestDispatching(IWDFIoQueue* queue, WDF_REQUEST_TYPE requestType, bool forward) = 0;
  // Registers a device interface (reference string may be null).
  virtual HRESULT CreateDeviceInterface(const GUID* interfaceGuid, const char16_t* referenceString) = 0;
  // Enables or disables a registered device interface.
  virtual HRESULT AssignDeviceInterfaceState(const GUID* interfaceGuid, const char16_t* referenceString,
                                             bool enable) = 0;
  // Creates a request the driver sends itself (callback and parent may be null).
  virtual HRESULT CreateRequest(IUnknown* callback, IWDFObject* parent, IWDFIoRequest** request) = 0;
  // The driver object (one reference added).
  virtual void GetDriver(IWDFDriver** driver) = 0;
  // QueryInterface(IID_IWDFUsbTargetFactory) succeeds on devices of USB nodes.

 protected:
  ~IWDFDevice() = default;
};

class IWDFRequestCompletionParams : public IUnknown {
 public:
  // Final status of a sent request: S_OK, the target's failure, the
  // time-out status HRESULT_FROM_WIN32(ERROR_SEM_TIMEOUT) when the Send
  // time-out elapsed, or HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED) when the
  // request was cancelled. QueryInterface(IID_IWDFUsbRequestCompletionParams)
  // succeeds for requests formatted by a USB target.
  virtual HRESULT GetCompletionStatus() = 0;
  virtual std::size_t GetInformation() = 0;

 protected:
  ~IWDFRequestCompletionParams() = default;
};

class IWDFUsbRequestCompletionParams : public IWDFRequestCompletionParams {
 public:
  // Byte counts of the completed USB transfer; memory and offset may be null.
  virtual void GetPipeReadParameters(IWDFMemory** memory, std::size_t* bytesRead, std::size_t* offset) = 0;
  virtual void GetPipeWriteParameters(IWDFMemory** memory, std::size_t* bytesWritten, std::size_t* offset) = 0;
  virtual void GetDeviceControlTransferParameters(IWDFMemory** memory, std::uint32_t* bytesTransferred,
                                                  std::size_t* offset, WINUSB_SETUP_PACKET* setupPacket) = 0;

 protected:
  ~IWDFUsbRequestCompletionParams() = default;
};

class IWDFIoRequest : public IWDFObject {
 public:
  // Completion. Every request delivered to the driver is completed exactly
  // once, by the driver; completing also ends cancelability. The
  // information is the number of output bytes written (0 unless set).
  virtual void Complete(HRESULT status) = 0;
  virtual void CompleteWithInformation(HRESULT status, std::size_t information) = 0;
  virtual void SetInformation(std::size_t information) = 0;

  // Parameters of a device I/O control request.
  virtual void GetDeviceIoControlParameters(std::uint32_t* controlCode, std::size_t* inputSize,
                                            std::size_t* outputSize) = 0;
  // The request's buffers; *memory is null when the request has none
  // (a zero-length buffer). The memory lives as long as the request.
  virtual void GetInputMemory(IWDFMemory** memory) = 0;
  virtual void GetOutputMemory(IWDFMemory** memory) = 0;

  // Cancellation. MarkCancelable returns S_OK, after which a cancellation of
  // the request calls callback->OnCancel exactly once on some framework
  // thread (unless UnmarkCancelable succeeded first). When the request was
  // already cancelled, MarkCancelable calls OnCancel before it returns (on the
  // calling thread) and returns HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED).
  virtual HRESULT MarkCancelable(IRequestCallbackCancel* callback) = 0;
  // S_OK: the request is no longer cancelable and OnCancel will not run.
  // HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED): OnCancel has run or is
  // running; it owns the completion and the caller must not complete.
  virtual HRESULT UnmarkCancelable() = 0;
  // Callback run when a request the driver sent asynchronously completes.
  // Requests completed by the driver itself never call it.
  virtual void SetCompletionCallback(IRequestCallbackRequestCompletion* callback, void* context) = 0;

  // Sending a request the driver created to a target. With
  // WDF_REQUEST_SEND_OPTION_SYNCHRONOUS, Send returns once the request has
  // completed; with WDF_REQUEST_SEND_OPTION_TIMEOUT, timeout is a relative
  // time in 100-nanosecond units (positive) after which the framework cancels
  // the transfer and completes it with the time-out status. The return value
  // reports only whether the request could be sent; the transfer's own
  // status is read from GetCompletionParams.
  virtual HRESULT Send(IWDFIoTarget* target, std::uint32_t flags, std::int64_t timeout) = 0;
  // Completion parameters of a sent request (one reference added); null
  // before the request has completed.
  virtual void GetCompletionParams(IWDFRequestCompletionParams** params) = 0;

 protected:
  ~IWDFIoRequest() = default;
};

class IWDFIoTarget : public IWDFObject {
 public:
  // Format a request for a read into / a write from memory. file, memory
  // offset and device offset may be null (whole buffer, no file).
  virtual HRESULT FormatRequestForRead(IWDFIoRequest* request, IWDFFile* file, IWDFMemory* memory,
                                       WDFMEMORY_OFFSET* memoryOffset, std::int64_t* deviceOffset) = 0;
  virtual HRESULT FormatRequestForWrite(IWDFIoRequest* request, IWDFFile* file, IWDFMemory* memory,
                                        WDFMEMORY_OFFSET* memoryOffset, std::int64_t* deviceOffset) = 0;

 protected:
  ~IWDFIoTarget() = default;
};

class IWDFUsbTargetPipe : public IWDFIoTarget {
 public:
  virtual bool IsInEndPoint() = 0;
  virtual bool IsOutEndPoint() = 0;
  virtual USBD_PIPE_TYPE GetType() = 0;

 protected:
  ~IWDFUsbTargetPipe() = default;
};

class IWDFUsbInterface : public IWDFObject {
 public:
  virtual std::uint8_t GetNumEndPoints() = 0;
  // Pipe of endpoint index (0-based, in descriptor order).
  virtual HRESULT RetrieveUsbPipeObject(std::uint8_t index, IWDFUsbTargetPipe** pipe) = 0;

 protected:
  ~IWDFUsbInterface() = default;
};

class IWDFUsbTargetDevice : public IWDFIoTarget {
 public:
  virtual std::uint8_t GetNumInterfaces() = 0;
  virtual HRESULT RetrieveUsbInterface(std::uint8_t index, IWDFUsbInterface** usbInterface) = 0;
  // DEVICE_SPEED: one byte. *length: buffer capacity in, bytes written out.
  virtual HRESULT RetrieveDeviceInformation(std::uint32_t informationType, std::uint32_t* length, void* buffer) = 0;
  // Reads a descriptor from the device. *length: capacity in, bytes out.
  virtual HRESULT RetrieveDescriptor(std::uint8_t descriptorType, std::uint8_t index, std::uint16_t languageId,
                                     std::uint32_t* length, void* buffer) = 0;
  // Formats a control transfer; the data stage uses memory (may be null when
  // setup->Length is 0). memoryOffset may be null.
  virtual HRESULT FormatRequestForControlTransfer(IWDFIoRequest* request, WINUSB_SETUP_PACKET* setup,
                                                  IWDFMemory* memory, WDFMEMORY_OFFSET* memoryOffset) = 0;

 protected:
  ~IWDFUsbTargetDevice() = default;
};

class IWDFUsbTargetFactory : public IUnknown {
 public:
  // The USB target device of the framework device (one reference added).
  virtual HRESULT CreateUsbTargetDevice(IWDFUsbTargetDevice** target) = 0;

 protected:
  ~IWDFUsbTargetFactory() = default;
};

// ---- Callbacks (implemented by the driver) ----

class IDriverEntry : public IUnknown {
 public:
  virtual HRESULT OnInitialize(IWDFDriver* driver) = 0;
  virtual HRESULT OnDeviceAdd(IWDFDriver* driver, IWDFDeviceInitialize* deviceInit) = 0;
  virtual void OnDeinitialize(IWDFDriver* driver) = 0;

 protected:
  ~IDriverEntry() = default;
};

class IPnpCallbackHardware : public IUnknown {
 public:
  // Called once the device's hardware is reachable, before any request is
  // delivered; may be called again after OnReleaseHardware.
  virtual HRESULT OnPrepareHardware(IWDFDevice* device) = 0;
  virtual HRESULT OnReleaseHardware(IWDFDevice* device) = 0;

 protected:
  ~IPnpCallbackHardware() = default;
};

class IRequestCallbackCancel : public IUnknown {
 public:
  virtual void OnCancel(IWDFIoRequest* request) = 0;

 protected:
  ~IRequestCallbackCancel() = default;
};

class IRequestCallbackRequestCompletion : public IUnknown {
 public:
  virtual void OnCompletion(IWDFIoRequest* request, IWDFIoTarget* target, IWDFRequestCompletionParams* params,
                            void* context) = 0;

 protected:
  ~IRequestCallbackRequestCompletion() = default;
};

class IQueueCallbackDeviceIoControl : public IUnknown {
 public:
  // Must complete the request (possibly later, from another thread).
  virtual void OnDeviceIoControl(IWDFIoQueue* queue, IWDFIoRequest* request, std::uint32_t controlCode,
                                 std::size_t inputSize, std::size_t outputSize) = 0;

 protected:
  ~IQueueCallbackDeviceIoControl() = default;
};

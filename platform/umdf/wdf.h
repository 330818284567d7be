// User-mode driver framework interfaces (framework version 1.11): the contract
// between a driver module (driver/) and the framework host that loads it
// (host/umdf).
//
// Every interface the driver calls or implements is declared whole, with its
// methods in their binary order, its real interface identifier and Windows
// widths for every parameter (BOOL is 32 bits): a driver built against these
// declarations calls the right slot of a framework object, whoever implements
// it. Interfaces named IWDF* are implemented by the framework; IDriverEntry,
// IPnpCallbackHardware, IRequestCallbackCancel, IRequestCallbackRequestCompletion,
// IQueueCallbackDeviceIoControl and IObjectCleanup by the driver. Interfaces the
// driver never touches are only named (forward declared).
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
#include "platform/umdf/module.h"
#include "platform/win_types.h"

// ---- Enumerations and constants (the framework's own values) ----

enum WDF_IO_QUEUE_DISPATCH_TYPE : std::int32_t {
  WdfIoQueueDispatchSequential = 1,
  WdfIoQueueDispatchParallel = 2,
  WdfIoQueueDispatchManual = 3,
  WdfIoQueueDispatchMaximum = 4,
};

enum WDF_IO_QUEUE_STATE : std::int32_t {
  WdfIoQueueAcceptRequests = 0x1,
  WdfIoQueueDispatchRequests = 0x2,
  WdfIoQueueNoRequests = 0x4,
  WdfIoQueueDriverNoRequests = 0x8,
  WdfIoQueuePnpHeld = 0x10,
};

enum WDF_REQUEST_TYPE : std::int32_t {
  WdfRequestUndefined = 0,
  WdfRequestCreate = 1,
  WdfRequestCleanup = 2,
  WdfRequestRead = 3,
  WdfRequestWrite = 4,
  WdfRequestDeviceIoControl = 5,
  WdfRequestClose = 6,
  WdfRequestUsb = 7,
  WdfRequestOther = 8,
  WdfRequestInternalIoctl = 9,
  WdfRequestTypeNoFormat = 10,
  WdfRequestMaximum = 11,
};

enum WDF_CALLBACK_CONSTRAINT : std::int32_t {
  WdfConstraintNone = 0,
  WdfDeviceLevel = 1,
  WdfLevelReserved = 2,
  WdfLevelMaximum = 3,
};

enum WDF_TRI_STATE : std::int32_t {
  WdfUseDefault = 0,
  WdfFalse = 1,
  WdfTrue = 2,
};

enum WDF_PNP_CAPABILITY : std::int32_t {
  WdfPnpCapInvalid = 0,
  WdfPnpCapLockSupported = 1,
  WdfPnpCapEjectSupported = 2,
  WdfPnpCapRemovable = 3,
  WdfPnpCapDockDevice = 4,
  WdfPnpCapSurpriseRemovalOk = 5,
  WdfPnpCapNoDisplayInUI = 6,
  WdfPnpCapMaximum = 7,
};

enum WDF_PNP_STATE : std::int32_t {
  WdfPnpStateInvalid = 0,
  WdfPnpStateDisabled = 1,
  WdfPnpStateFailed = 2,
  WdfPnpStateRemoved = 3,
  WdfPnpStateResourcesChanged = 4,
  WdfPnpStateDontDisplayInUI = 5,
  WdfPnpStateNotDisableable = 6,
  WdfPnpStateMaximum = 7,
};

enum WDF_EVENT_TYPE : std::int32_t {
  WdfEventReserved = 0,
  WdfEventBroadcast = 1,
  WdfEventMaximum = 2,
};

enum WDF_PROPERTY_STORE_RETRIEVE_FLAGS : std::int32_t {
  WdfPropertyStoreNormal = 0,
  WdfPropertyStoreCreateIfMissing = 0x1,
};

enum WDF_PROPERTY_STORE_DISPOSITION : std::int32_t {
  CreatedNewStore = 0x1,
  OpenedExistingStore = 0x2,
};

enum SECURITY_IMPERSONATION_LEVEL : std::int32_t {
  SecurityAnonymous = 0,
  SecurityIdentification = 1,
  SecurityImpersonation = 2,
  SecurityDelegation = 3,
};

enum WDF_USB_REQUEST_TYPE : std::int32_t {
  WdfUsbRequestTypeInvalid = 0,
  WdfUsbRequestTypeNoFormat = 1,
  WdfUsbRequestTypeDeviceControlTransfer = 2,
  WdfUsbRequestTypePipeWrite = 3,
  WdfUsbRequestTypePipeRead = 4,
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
inline constexpr std::uint32_t WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET = 0x00000008;

// ---- Structures ----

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

// USB 2.0 interface descriptor (9 bytes).
#pragma pack(push, 1)
struct USB_INTERFACE_DESCRIPTOR {
  std::uint8_t bLength;
  std::uint8_t bDescriptorType;
  std::uint8_t bInterfaceNumber;
  std::uint8_t bAlternateSetting;
  std::uint8_t bNumEndpoints;
  std::uint8_t bInterfaceClass;
  std::uint8_t bInterfaceSubClass;
  std::uint8_t bInterfaceProtocol;
  std::uint8_t iInterface;
};
#pragma pack(pop)
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9);

// What IWDFUsbTargetPipe::GetInformation reports (natural alignment).
struct WINUSB_PIPE_INFORMATION {
  USBD_PIPE_TYPE PipeType;
  std::uint8_t PipeId;
  std::uint16_t MaximumPacketSize;
  std::uint8_t Interval;
};
static_assert(sizeof(WINUSB_PIPE_INFORMATION) == 12 && offsetof(WINUSB_PIPE_INFORMATION, PipeId) == 4 &&
              offsetof(WINUSB_PIPE_INFORMATION, MaximumPacketSize) == 6 &&
              offsetof(WINUSB_PIPE_INFORMATION, Interval) == 8);

// A window into a memory object; null means the whole buffer.
struct WDFMEMORY_OFFSET {
  ULONG_PTR BufferOffset;
  ULONG_PTR BufferLength;
};
static_assert(sizeof(WDFMEMORY_OFFSET) == 2 * sizeof(void*));

// Handle a framework USB object hands out for the system's own USB calls.
using WINUSB_INTERFACE_HANDLE = void*;

// ---- Interface identifiers ----

inline constexpr IID IID_IWDFObject{0x64275C66, 0x2E71, 0x4060, {0xB5, 0xF4, 0x3A, 0x76, 0xDF, 0x96, 0xED, 0x3C}};
inline constexpr IID IID_IWDFDriver{0xAD368EBE, 0x4139, 0x43E3, {0xA8, 0x75, 0x69, 0xB2, 0x66, 0xA9, 0x13, 0x9C}};
inline constexpr IID IID_IWDFDeviceInitialize{
    0x74CC381C, 0x0871, 0x43C1, {0x87, 0x8B, 0x3F, 0x7C, 0x9D, 0x16, 0x93, 0x3D}};
inline constexpr IID IID_IWDFDevice{0xD657FE45, 0x460A, 0x49C3, {0x82, 0x19, 0x76, 0x6A, 0xE8, 0x03, 0x2A, 0x80}};
inline constexpr IID IID_IWDFIoQueue{0xAE1162B9, 0x8B11, 0x4714, {0x99, 0x3D, 0x93, 0xDC, 0x48, 0xCC, 0x9E, 0x8A}};
inline constexpr IID IID_IWDFIoRequest{0x896DF312, 0x22B4, 0x4A9D, {0x95, 0xDD, 0xA3, 0x64, 0xAA, 0xF5, 0x97, 0x69}};
inline constexpr IID IID_IWDFRequestCompletionParams{
    0x707A2B42, 0x69B8, 0x4971, {0xA4, 0x9C, 0x40, 0x31, 0x86, 0x1E, 0x7A, 0xFF}};
inline constexpr IID IID_IWDFFile{0xCC8FE04B, 0xFE8B, 0x4245, {0xAF, 0xD6, 0xC3, 0x1B, 0xC8, 0x30, 0xC7, 0x91}};
inline constexpr IID IID_IWDFIoTarget{0xCC060D79, 0xC0C2, 0x407F, {0x8B, 0x10, 0xA5, 0xE9, 0x00, 0xFC, 0x34, 0x74}};
inline constexpr IID IID_IWDFMemory{0xAB098F88, 0x8F16, 0x472A, {0xB0, 0xBC, 0xEC, 0xA4, 0x64, 0x86, 0xC1, 0x02}};
inline constexpr IID IID_IWDFUsbTargetFactory{
    0x3F7BECF9, 0x3A65, 0x4348, {0xA4, 0xF3, 0x33, 0x9D, 0x57, 0x34, 0xA9, 0xC6}};
inline constexpr IID IID_IWDFUsbTargetDevice{
    0x4CD12E96, 0x900A, 0x44C3, {0xA1, 0xB7, 0x05, 0xB8, 0x95, 0x4D, 0xAB, 0x76}};
inline constexpr IID IID_IWDFUsbInterface{0xA6714A4D, 0xC764, 0x498F, {0xB6, 0xD2, 0x03, 0x2F, 0x10, 0xCA, 0x4E, 0x36}};
inline constexpr IID IID_IWDFUsbTargetPipe{
    0xF373216E, 0x8C42, 0x4C5C, {0x95, 0xB4, 0xD2, 0xA4, 0x0B, 0x99, 0xC0, 0xFA}};
inline constexpr IID IID_IWDFUsbRequestCompletionParams{
    0x5CB1D859, 0xF7EE, 0x411E, {0x9F, 0xA5, 0x01, 0x59, 0xCC, 0x11, 0x83, 0x24}};
inline constexpr IID IID_IObjectCleanup{0x244ABE3A, 0xABBC, 0x43B1, {0xA8, 0x77, 0xF0, 0x00, 0x77, 0x55, 0x0E, 0x6A}};
inline constexpr IID IID_IDriverEntry{0x1BEC7499, 0x8881, 0x4F2B, {0xB0, 0x1C, 0xA1, 0xA9, 0x07, 0x30, 0x4A, 0xFC}};
inline constexpr IID IID_IPnpCallbackHardware{
    0x51433BD3, 0xC7C1, 0x4BD8, {0xB4, 0xC1, 0xAB, 0x1E, 0x03, 0x46, 0x26, 0xCC}};
inline constexpr IID IID_IQueueCallbackDeviceIoControl{
    0xC5411408, 0x0F1E, 0x4ED6, {0xA4, 0x12, 0x36, 0xDD, 0x15, 0xEE, 0xE7, 0x07}};
inline constexpr IID IID_IRequestCallbackCancel{
    0x4E9F1A77, 0x4587, 0x4235, {0x81, 0xC4, 0xE6, 0xD2, 0x45, 0x45, 0xA6, 0x56}};
inline constexpr IID IID_IRequestCallbackRequestCompletion{
    0x8A7CC8CB, 0xCEB2, 0x46F6, {0x98, 0x51, 0x77, 0xBD, 0x34, 0x7A, 0x15, 0xC2}};

class IWDFDriver;
class IWDFDeviceInitialize;
class IWDFDevice;
class IWDFIoQueue;
class IWDFIoRequest;
class IWDFIoTarget;
class IWDFFile;
class IWDFMemory;
class IWDFRequestCompletionParams;
class IWDFUsbTargetDevice;
class IWDFUsbInterface;
class IWDFUsbTargetPipe;
class IObjectCleanup;
class IRequestCallbackCancel;
class IRequestCallbackRequestCompletion;
// Named in signatures only; the driver never uses them.
class IWDFNamedPropertyStore;
class IWDFDriverCreatedFile;
class IQueueCallbackStateChange;
class IImpersonateCallback;

// ---- Framework objects (implemented by the host) ----

class IWDFObject : public IUnknown {
 public:
  // Deletes the object and its children. Pending work on it is cancelled.
  virtual HRESULT DeleteWdfObject() = 0;
  // A context of the driver's own, with a callback run when the object goes.
  virtual HRESULT AssignContext(IObjectCleanup* cleanupCallback, void* context) = 0;
  virtual HRESULT RetrieveContext(void** context) = 0;
  // The object's own lock (recursive for the holder).
  virtual void AcquireLock() = 0;
  virtual void ReleaseLock() = 0;

 protected:
  ~IWDFObject() = default;
};

class IWDFDriver : public IWDFObject {
 public:
  // Creates the framework device for a device node. The framework queries
  // callback for IPnpCallbackHardware (and keeps a reference to callback until
  // the device is torn down). device receives the new device with one
  // reference added.
  virtual HRESULT CreateDevice(IWDFDeviceInitialize* init, IUnknown* callback, IWDFDevice** device) = 0;
  virtual HRESULT CreateWdfObject(IUnknown* callback, IWDFObject* parent, IWDFObject** object) = 0;
  // Wraps a caller's buffer without copying. The buffer must outlive the
  // memory object; parent (may be null) deletes the memory with itself.
  // cleanupCallback is accepted for completeness and may be null.
  virtual HRESULT CreatePreallocatedWdfMemory(BYTE* buffer, SIZE_T size, IUnknown* cleanupCallback, IWDFObject* parent,
                                              IWDFMemory** memory) = 0;
  virtual HRESULT CreateWdfMemory(SIZE_T size, IUnknown* cleanupCallback, IWDFObject* parent, IWDFMemory** memory) = 0;
  virtual BOOL IsVersionAvailable(UmdfVersionData* minimumVersion) = 0;
  virtual HRESULT RetrieveVersionString(WCHAR* version, DWORD* length) = 0;

 protected:
  ~IWDFDriver() = default;
};

class IWDFDeviceInitialize : public IUnknown {
 public:
  virtual void SetFilter() = 0;
  virtual void SetLockingConstraint(WDF_CALLBACK_CONSTRAINT lockType) = 0;
  virtual HRESULT RetrieveDevicePropertyStore(const WCHAR* serviceName, WDF_PROPERTY_STORE_RETRIEVE_FLAGS flags,
                                              IWDFNamedPropertyStore** store,
                                              WDF_PROPERTY_STORE_DISPOSITION* disposition) = 0;
  // The device will own the power policy of its stack.
  virtual void SetPowerPolicyOwnership(BOOL owner) = 0;
  virtual void AutoForwardCreateCleanupClose(WDF_TRI_STATE state) = 0;
  virtual HRESULT RetrieveDeviceInstanceId(WCHAR* buffer, DWORD* sizeInChars) = 0;
  virtual void SetPnpCapability(WDF_PNP_CAPABILITY capability, WDF_TRI_STATE value) = 0;
  virtual WDF_TRI_STATE GetPnpCapability(WDF_PNP_CAPABILITY capability) = 0;

 protected:
  ~IWDFDeviceInitialize() = default;
};

class IWDFDevice : public IWDFObject {
 public:
  virtual HRESULT RetrieveDevicePropertyStore(const WCHAR* serviceName, WDF_PROPERTY_STORE_RETRIEVE_FLAGS flags,
                                              IWDFNamedPropertyStore** store,
                                              WDF_PROPERTY_STORE_DISPOSITION* disposition) = 0;
  // The driver object (one reference added).
  virtual void GetDriver(IWDFDriver** driver) = 0;
  virtual HRESULT RetrieveDeviceInstanceId(WCHAR* buffer, DWORD* sizeInChars) = 0;
  virtual void GetDefaultIoTarget(IWDFIoTarget** target) = 0;
  virtual HRESULT CreateWdfFile(const WCHAR* fileName, IWDFDriverCreatedFile** file) = 0;
  virtual void GetDefaultIoQueue(IWDFIoQueue** queue) = 0;
  // Creates an I/O queue; the framework queries callback for
  // IQueueCallbackDeviceIoControl and holds a reference until teardown.
  // Dispatch parallel: several callbacks may run at once on framework threads.
  virtual HRESULT CreateIoQueue(IUnknown* callback, BOOL defaultQueue, WDF_IO_QUEUE_DISPATCH_TYPE dispatch,
                                BOOL powerManaged, BOOL allowZeroLengthRequests, IWDFIoQueue** queue) = 0;
  // Registers a device interface (reference string may be null).
  virtual HRESULT CreateDeviceInterface(const GUID* interfaceGuid, const WCHAR* referenceString) = 0;
  // Enables or disables a registered device interface.
  virtual HRESULT AssignDeviceInterfaceState(const GUID* interfaceGuid, const WCHAR* referenceString, BOOL enable) = 0;
  // Copies the device's name (UTF-16, NUL-terminated) into buffer.
  // *length is the buffer's capacity in characters on entry and the needed
  // length including the terminator on return. A null buffer asks for the
  // length only; it and a buffer too short return
  // HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) with the needed length set
  // (callers sizing the buffer treat that answer, and S_OK, as success).
  virtual HRESULT RetrieveDeviceName(WCHAR* buffer, DWORD* length) = 0;
  virtual HRESULT PostEvent(REFGUID eventGuid, WDF_EVENT_TYPE eventType, BYTE* data, DWORD dataSize) = 0;
  // Routes every request of requestType to queue.
  virtual HRESULT ConfigureRequestDispatching(IWDFIoQueue* queue, WDF_REQUEST_TYPE requestType, BOOL forward) = 0;
  virtual void SetPnpState(WDF_PNP_STATE state, WDF_TRI_STATE value) = 0;
  virtual WDF_TRI_STATE GetPnpState(WDF_PNP_STATE state) = 0;
  virtual void CommitPnpState() = 0;
  // Creates a request the driver sends itself (callback and parent may be null).
  virtual HRESULT CreateRequest(IUnknown* callback, IWDFObject* parent, IWDFIoRequest** request) = 0;
  virtual HRESULT CreateSymbolicLink(const WCHAR* symbolicLink) = 0;
  // QueryInterface(IID_IWDFUsbTargetFactory) succeeds on devices of USB nodes.

 protected:
  ~IWDFDevice() = default;
};

class IWDFIoQueue : public IWDFObject {
 public:
  virtual void GetDevice(IWDFDevice** device) = 0;
  virtual HRESULT ConfigureRequestDispatching(WDF_REQUEST_TYPE requestType, BOOL forward) = 0;
  virtual WDF_IO_QUEUE_STATE GetState(ULONG* requestsInQueue, ULONG* requestsInDriver) = 0;
  virtual HRESULT RetrieveNextRequest(IWDFIoRequest** request) = 0;
  virtual HRESULT RetrieveNextRequestByFileObject(IWDFFile* file, IWDFIoRequest** request) = 0;
  // Starts delivering requests to the queue's callback.
  virtual void Start() = 0;
  virtual void Stop(IQueueCallbackStateChange* stopComplete) = 0;
  // Stops delivering requests and returns once every request already handed
  // to the driver has been completed (or cancelled and completed). Requests
  // arriving later stay queued (or are failed by the framework).
  virtual void StopSynchronously() = 0;
  virtual void Drain(IQueueCallbackStateChange* drainComplete) = 0;
  virtual void DrainSynchronously() = 0;
  virtual void Purge(IQueueCallbackStateChange* purgeComplete) = 0;
  virtual void PurgeSynchronously() = 0;

 protected:
  ~IWDFIoQueue() = default;
};

class IWDFIoRequest : public IWDFObject {
 public:
  // Completion. Every request delivered to the driver is completed exactly
  // once, by the driver; completing also ends cancelability. The
  // information is the number of output bytes written (0 unless set).
  virtual void CompleteWithInformation(HRESULT status, SIZE_T information) = 0;
  virtual void SetInformation(ULONG_PTR information) = 0;
  virtual void Complete(HRESULT status) = 0;
  // Callback run when a request the driver sent asynchronously completes.
  // Requests completed by the driver itself never call it.
  virtual void SetCompletionCallback(IRequestCallbackRequestCompletion* callback, void* context) = 0;
  virtual WDF_REQUEST_TYPE GetType() = 0;
  virtual void GetCreateParameters(ULONG* options, USHORT* fileAttributes, USHORT* shareAccess) = 0;
  virtual void GetReadParameters(SIZE_T* size, LONGLONG* offset, ULONG* key) = 0;
  virtual void GetWriteParameters(SIZE_T* size, LONGLONG* offset, ULONG* key) = 0;
  // Parameters of a device I/O control request (any may be null).
  virtual void GetDeviceIoControlParameters(ULONG* controlCode, SIZE_T* inputSize, SIZE_T* outputSize) = 0;
  // The request's buffers; *memory is null when the request has none
  // (a zero-length buffer). The memory lives as long as the request.
  virtual void GetOutputMemory(IWDFMemory** memory) = 0;
  virtual void GetInputMemory(IWDFMemory** memory) = 0;
  // Cancellation. After MarkCancelable, a cancellation of the request calls
  // callback->OnCancel exactly once on some framework thread (unless
  // UnmarkCancelable succeeded first). When the request was already cancelled,
  // MarkCancelable calls OnCancel before it returns, on the calling thread.
  virtual void MarkCancelable(IRequestCallbackCancel* callback) = 0;
  // S_OK: the request is no longer cancelable and OnCancel will not run.
  // HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED): OnCancel has run or is
  // running; it owns the completion and the caller must not complete.
  virtual HRESULT UnmarkCancelable() = 0;
  virtual BOOL CancelSentRequest() = 0;
  virtual HRESULT ForwardToIoQueue(IWDFIoQueue* destination) = 0;
  // Sending a request the driver created to a target. With
  // WDF_REQUEST_SEND_OPTION_SYNCHRONOUS, Send returns once the request has
  // completed; with WDF_REQUEST_SEND_OPTION_TIMEOUT, timeout is a relative
  // time in 100-nanosecond units (positive) after which the framework cancels
  // the transfer and completes it with the time-out status. The return value
  // reports only whether the request could be sent; the transfer's own
  // status is read from GetCompletionParams.
  virtual HRESULT Send(IWDFIoTarget* target, ULONG flags, LONGLONG timeout) = 0;
  virtual void GetFileObject(IWDFFile** file) = 0;
  virtual void FormatUsingCurrentType() = 0;
  virtual ULONG GetRequestorProcessId() = 0;
  virtual void GetIoQueue(IWDFIoQueue** queue) = 0;
  virtual HRESULT Impersonate(SECURITY_IMPERSONATION_LEVEL level, IImpersonateCallback* callback,
                              void* callbackContext) = 0;
  virtual BOOL IsFrom32BitProcess() = 0;
  // Completion parameters of a sent request (one reference added); null
  // before the request has completed.
  virtual void GetCompletionParams(IWDFRequestCompletionParams** params) = 0;

 protected:
  ~IWDFIoRequest() = default;
};

class IWDFRequestCompletionParams : public IUnknown {
 public:
  // Final status of a sent request: S_OK, the target's failure, the
  // time-out status HRESULT_FROM_WIN32(ERROR_SEM_TIMEOUT) when the Send
  // time-out elapsed, or HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED) when the
  // request was cancelled. QueryInterface(IID_IWDFUsbRequestCompletionParams)
  // succeeds for requests formatted by a USB target.
  virtual HRESULT GetCompletionStatus() = 0;
  virtual ULONG_PTR GetInformation() = 0;
  virtual WDF_REQUEST_TYPE GetCompletedRequestType() = 0;

 protected:
  ~IWDFRequestCompletionParams() = default;
};

class IWDFFile : public IWDFObject {
 public:
  virtual HRESULT RetrieveFileName(WCHAR* fileName, DWORD* lengthInChars) = 0;
  virtual void GetDevice(IWDFDevice** device) = 0;

 protected:
  ~IWDFFile() = default;
};

class IWDFIoTarget : public IWDFObject {
 public:
  virtual void GetTargetFile(IWDFFile** file) = 0;
  virtual void CancelSentRequestsForFile(IWDFFile* file) = 0;
  // Format a request for a read into / a write from memory. file, memory
  // offset and device offset may be null (whole buffer, no file).
  virtual HRESULT FormatRequestForRead(IWDFIoRequest* request, IWDFFile* file, IWDFMemory* memory,
                                       WDFMEMORY_OFFSET* memoryOffset, LONGLONG* deviceOffset) = 0;
  virtual HRESULT FormatRequestForWrite(IWDFIoRequest* request, IWDFFile* file, IWDFMemory* memory,
                                        WDFMEMORY_OFFSET* memoryOffset, LONGLONG* deviceOffset) = 0;
  virtual HRESULT FormatRequestForIoctl(IWDFIoRequest* request, ULONG ioctlCode, IWDFFile* file,
                                        IWDFMemory* inputMemory, WDFMEMORY_OFFSET* inputMemoryOffset,
                                        IWDFMemory* outputMemory, WDFMEMORY_OFFSET* outputMemoryOffset) = 0;

 protected:
  ~IWDFIoTarget() = default;
};

class IWDFMemory : public IWDFObject {
 public:
  virtual HRESULT CopyFromMemory(IWDFMemory* source, WDFMEMORY_OFFSET* sourceOffset) = 0;
  virtual HRESULT CopyToBuffer(ULONG_PTR sourceOffset, void* target, SIZE_T count) = 0;
  virtual HRESULT CopyFromBuffer(ULONG_PTR destOffset, void* source, SIZE_T count) = 0;
  virtual SIZE_T GetSize() = 0;
  // The memory's buffer and, when size is not null, its length in bytes.
  virtual void* GetDataBuffer(SIZE_T* size) = 0;
  virtual void SetBuffer(void* buffer, SIZE_T size) = 0;

 protected:
  ~IWDFMemory() = default;
};

// ---- USB framework objects ----

class IWDFUsbTargetFactory : public IUnknown {
 public:
  // The USB target device of the framework device (one reference added).
  virtual HRESULT CreateUsbTargetDevice(IWDFUsbTargetDevice** target) = 0;

 protected:
  ~IWDFUsbTargetFactory() = default;
};

class IWDFUsbTargetDevice : public IWDFIoTarget {
 public:
  virtual WINUSB_INTERFACE_HANDLE GetWinUsbHandle() = 0;
  virtual UCHAR GetNumInterfaces() = 0;
  virtual HRESULT RetrieveUsbInterface(UCHAR index, IWDFUsbInterface** usbInterface) = 0;
  // Formats a control transfer; the data stage uses memory (may be null when
  // setup->Length is 0). memoryOffset may be null.
  virtual HRESULT FormatRequestForControlTransfer(IWDFIoRequest* request, WINUSB_SETUP_PACKET* setup,
                                                  IWDFMemory* memory, WDFMEMORY_OFFSET* memoryOffset) = 0;
  // DEVICE_SPEED: one byte. *length: buffer capacity in, bytes written out.
  virtual HRESULT RetrieveDeviceInformation(ULONG informationType, ULONG* length, void* buffer) = 0;
  // Reads a descriptor from the device. *length: capacity in, bytes out.
  virtual HRESULT RetrieveDescriptor(UCHAR descriptorType, UCHAR index, USHORT languageId, ULONG* length,
                                     void* buffer) = 0;
  virtual HRESULT RetrievePowerPolicy(ULONG policyType, ULONG* valueLength, void* value) = 0;
  virtual HRESULT SetPowerPolicy(ULONG policyType, ULONG valueLength, void* value) = 0;

 protected:
  ~IWDFUsbTargetDevice() = default;
};

class IWDFUsbInterface : public IWDFObject {
 public:
  virtual void GetInterfaceDescriptor(USB_INTERFACE_DESCRIPTOR* descriptor) = 0;
  virtual UCHAR GetInterfaceNumber() = 0;
  virtual UCHAR GetNumEndPoints() = 0;
  virtual UCHAR GetConfiguredSettingIndex() = 0;
  virtual HRESULT SelectSetting(UCHAR setting) = 0;
  virtual WINUSB_INTERFACE_HANDLE GetWinUsbHandle() = 0;
  // Pipe of endpoint index (0-based, in descriptor order).
  virtual HRESULT RetrieveUsbPipeObject(UCHAR index, IWDFUsbTargetPipe** pipe) = 0;

 protected:
  ~IWDFUsbInterface() = default;
};

class IWDFUsbTargetPipe : public IWDFIoTarget {
 public:
  virtual HRESULT Abort() = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Flush() = 0;
  virtual void GetInformation(WINUSB_PIPE_INFORMATION* info) = 0;
  virtual BOOL IsInEndPoint() = 0;
  virtual BOOL IsOutEndPoint() = 0;
  virtual USBD_PIPE_TYPE GetType() = 0;
  virtual HRESULT RetrievePipePolicy(ULONG policyType, ULONG* valueLength, void* value) = 0;
  virtual HRESULT SetPipePolicy(ULONG policyType, ULONG valueLength, void* value) = 0;

 protected:
  ~IWDFUsbTargetPipe() = default;
};

class IWDFUsbRequestCompletionParams : public IWDFRequestCompletionParams {
 public:
  virtual WDF_USB_REQUEST_TYPE GetCompletedUsbRequestType() = 0;
  // Byte counts of the completed USB transfer; any out pointer may be null.
  virtual void GetDeviceControlTransferParameters(IWDFMemory** memory, ULONG* bytesTransferred, SIZE_T* offset,
                                                  WINUSB_SETUP_PACKET* setupPacket) = 0;
  virtual void GetPipeWriteParameters(IWDFMemory** memory, SIZE_T* bytesWritten, SIZE_T* offset) = 0;
  virtual void GetPipeReadParameters(IWDFMemory** memory, SIZE_T* bytesRead, SIZE_T* offset) = 0;

 protected:
  ~IWDFUsbRequestCompletionParams() = default;
};

// ---- Callbacks (implemented by the driver) ----

class IObjectCleanup : public IUnknown {
 public:
  virtual void OnCleanup(IWDFObject* object) = 0;

 protected:
  ~IObjectCleanup() = default;
};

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

class IQueueCallbackDeviceIoControl : public IUnknown {
 public:
  // Must complete the request (possibly later, from another thread).
  virtual void OnDeviceIoControl(IWDFIoQueue* queue, IWDFIoRequest* request, ULONG controlCode, SIZE_T inputSize,
                                 SIZE_T outputSize) = 0;

 protected:
  ~IQueueCallbackDeviceIoControl() = default;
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

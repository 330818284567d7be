// Answers of the framework's methods that this host does not carry out.
//
// The framework interfaces are declared whole, in their binary order, so every
// host object has to implement every method. The templates below give the
// methods no driver of this host calls a sound answer (E_NOTIMPL, a cleared out
// pointer, a neutral value); the host's objects derive from them and implement
// the rest. WdfObjectImpl carries what every framework object has: a context
// pointer and a lock.
#pragma once

#include <mutex>

#include "platform/umdf/wdf.h"

namespace host::umdf {

template <class T>
inline void ClearOut(T** out) {
  if (out != nullptr) *out = nullptr;
}

// IWDFObject's own methods for a framework object implementing Base.
template <class Base>
class WdfObjectImpl : public Base {
 public:
  // Cleanup callbacks are not run by this host, so it takes none.
  HRESULT AssignContext(IObjectCleanup* cleanupCallback, void* context) override {
    if (cleanupCallback != nullptr) return E_NOTIMPL;
    std::lock_guard lock(contextMutex_);
    context_ = context;
    return S_OK;
  }
  HRESULT RetrieveContext(void** context) override {
    if (context == nullptr) return E_POINTER;
    std::lock_guard lock(contextMutex_);
    *context = context_;
    return S_OK;
  }
  void AcquireLock() override { objectLock_.lock(); }
  void ReleaseLock() override { objectLock_.unlock(); }

 protected:
  ~WdfObjectImpl() = default;

 private:
  std::mutex contextMutex_;
  void* context_ = nullptr;
  std::recursive_mutex objectLock_;
};

template <class Base = IWDFDriver>
class DriverDefaults : public WdfObjectImpl<Base> {
 public:
  HRESULT CreateWdfObject(IUnknown*, IWDFObject*, IWDFObject** object) override {
    ClearOut(object);
    return E_NOTIMPL;
  }
  HRESULT CreateWdfMemory(SIZE_T, IUnknown*, IWDFObject*, IWDFMemory** memory) override {
    ClearOut(memory);
    return E_NOTIMPL;
  }
  BOOL IsVersionAvailable(UmdfVersionData*) override { return FALSE; }
  HRESULT RetrieveVersionString(WCHAR*, DWORD*) override { return E_NOTIMPL; }

 protected:
  ~DriverDefaults() = default;
};

template <class Base = IWDFDeviceInitialize>
class DeviceInitializeDefaults : public Base {
 public:
  void SetFilter() override {}
  void SetLockingConstraint(WDF_CALLBACK_CONSTRAINT) override {}
  HRESULT RetrieveDevicePropertyStore(const WCHAR*, WDF_PROPERTY_STORE_RETRIEVE_FLAGS, IWDFNamedPropertyStore** store,
                                      WDF_PROPERTY_STORE_DISPOSITION*) override {
    ClearOut(store);
    return E_NOTIMPL;
  }
  void AutoForwardCreateCleanupClose(WDF_TRI_STATE) override {}
  HRESULT RetrieveDeviceInstanceId(WCHAR*, DWORD*) override { return E_NOTIMPL; }
  void SetPnpCapability(WDF_PNP_CAPABILITY, WDF_TRI_STATE) override {}
  WDF_TRI_STATE GetPnpCapability(WDF_PNP_CAPABILITY) override { return WdfUseDefault; }

 protected:
  ~DeviceInitializeDefaults() = default;
};

template <class Base = IWDFDevice>
class DeviceDefaults : public WdfObjectImpl<Base> {
 public:
  HRESULT RetrieveDevicePropertyStore(const WCHAR*, WDF_PROPERTY_STORE_RETRIEVE_FLAGS, IWDFNamedPropertyStore** store,
                                      WDF_PROPERTY_STORE_DISPOSITION*) override {
    ClearOut(store);
    return E_NOTIMPL;
  }
  HRESULT RetrieveDeviceInstanceId(WCHAR*, DWORD*) override { return E_NOTIMPL; }
  void GetDefaultIoTarget(IWDFIoTarget** target) override { ClearOut(target); }
  HRESULT CreateWdfFile(const WCHAR*, IWDFDriverCreatedFile** file) override {
    ClearOut(file);
    return E_NOTIMPL;
  }
  void GetDefaultIoQueue(IWDFIoQueue** queue) override { ClearOut(queue); }
  HRESULT PostEvent(REFGUID, WDF_EVENT_TYPE, BYTE*, DWORD) override { return E_NOTIMPL; }
  void SetPnpState(WDF_PNP_STATE, WDF_TRI_STATE) override {}
  WDF_TRI_STATE GetPnpState(WDF_PNP_STATE) override { return WdfUseDefault; }
  void CommitPnpState() override {}
  HRESULT CreateSymbolicLink(const WCHAR*) override { return E_NOTIMPL; }

 protected:
  ~DeviceDefaults() = default;
};

template <class Base = IWDFIoQueue>
class IoQueueDefaults : public WdfObjectImpl<Base> {
 public:
  void GetDevice(IWDFDevice** device) override { ClearOut(device); }
  HRESULT ConfigureRequestDispatching(WDF_REQUEST_TYPE, BOOL) override { return E_NOTIMPL; }
  WDF_IO_QUEUE_STATE GetState(ULONG* inQueue, ULONG* inDriver) override {
    if (inQueue != nullptr) *inQueue = 0;
    if (inDriver != nullptr) *inDriver = 0;
    return WdfIoQueueNoRequests;
  }
  HRESULT RetrieveNextRequest(IWDFIoRequest** request) override {
    ClearOut(request);
    return E_NOTIMPL;
  }
  HRESULT RetrieveNextRequestByFileObject(IWDFFile*, IWDFIoRequest** request) override {
    ClearOut(request);
    return E_NOTIMPL;
  }
  void Stop(IQueueCallbackStateChange*) override {}
  void Drain(IQueueCallbackStateChange*) override {}
  void DrainSynchronously() override {}
  void Purge(IQueueCallbackStateChange*) override {}
  void PurgeSynchronously() override {}

 protected:
  ~IoQueueDefaults() = default;
};

template <class Base = IWDFIoRequest>
class IoRequestDefaults : public WdfObjectImpl<Base> {
 public:
  WDF_REQUEST_TYPE GetType() override { return WdfRequestUndefined; }
  void GetCreateParameters(ULONG* options, USHORT* attributes, USHORT* share) override {
    if (options != nullptr) *options = 0;
    if (attributes != nullptr) *attributes = 0;
    if (share != nullptr) *share = 0;
  }
  void GetReadParameters(SIZE_T* size, LONGLONG* offset, ULONG* key) override { ZeroTransfer(size, offset, key); }
  void GetWriteParameters(SIZE_T* size, LONGLONG* offset, ULONG* key) override { ZeroTransfer(size, offset, key); }
  BOOL CancelSentRequest() override { return FALSE; }
  HRESULT ForwardToIoQueue(IWDFIoQueue*) override { return E_NOTIMPL; }
  void GetFileObject(IWDFFile** file) override { ClearOut(file); }
  void FormatUsingCurrentType() override {}
  ULONG GetRequestorProcessId() override { return 0; }
  void GetIoQueue(IWDFIoQueue** queue) override { ClearOut(queue); }
  HRESULT Impersonate(SECURITY_IMPERSONATION_LEVEL, IImpersonateCallback*, void*) override { return E_NOTIMPL; }
  BOOL IsFrom32BitProcess() override { return FALSE; }

 protected:
  ~IoRequestDefaults() = default;

 private:
  static void ZeroTransfer(SIZE_T* size, LONGLONG* offset, ULONG* key) {
    if (size != nullptr) *size = 0;
    if (offset != nullptr) *offset = 0;
    if (key != nullptr) *key = 0;
  }
};

template <class Base = IWDFMemory>
class MemoryDefaults : public WdfObjectImpl<Base> {
 public:
  HRESULT CopyFromMemory(IWDFMemory*, WDFMEMORY_OFFSET*) override { return E_NOTIMPL; }
  HRESULT CopyToBuffer(ULONG_PTR, void*, SIZE_T) override { return E_NOTIMPL; }
  HRESULT CopyFromBuffer(ULONG_PTR, void*, SIZE_T) override { return E_NOTIMPL; }
  void SetBuffer(void*, SIZE_T) override {}

 protected:
  ~MemoryDefaults() = default;
};

// IWDFIoTarget's methods for any target (Base derives from IWDFIoTarget).
template <class Base>
class IoTargetDefaults : public WdfObjectImpl<Base> {
 public:
  void GetTargetFile(IWDFFile** file) override { ClearOut(file); }
  void CancelSentRequestsForFile(IWDFFile*) override {}
  HRESULT FormatRequestForIoctl(IWDFIoRequest*, ULONG, IWDFFile*, IWDFMemory*, WDFMEMORY_OFFSET*, IWDFMemory*,
                                WDFMEMORY_OFFSET*) override {
    return E_NOTIMPL;
  }

 protected:
  ~IoTargetDefaults() = default;
};

template <class Base = IWDFUsbTargetDevice>
class UsbTargetDeviceDefaults : public IoTargetDefaults<Base> {
 public:
  WINUSB_INTERFACE_HANDLE GetWinUsbHandle() override { return nullptr; }
  HRESULT RetrievePowerPolicy(ULONG, ULONG*, void*) override { return E_NOTIMPL; }
  HRESULT SetPowerPolicy(ULONG, ULONG, void*) override { return E_NOTIMPL; }

 protected:
  ~UsbTargetDeviceDefaults() = default;
};

template <class Base = IWDFUsbTargetPipe>
class UsbPipeDefaults : public IoTargetDefaults<Base> {
 public:
  HRESULT Abort() override { return E_NOTIMPL; }
  HRESULT Reset() override { return E_NOTIMPL; }
  HRESULT Flush() override { return E_NOTIMPL; }
  HRESULT RetrievePipePolicy(ULONG, ULONG*, void*) override { return E_NOTIMPL; }
  HRESULT SetPipePolicy(ULONG, ULONG, void*) override { return E_NOTIMPL; }

 protected:
  ~UsbPipeDefaults() = default;
};

template <class Base = IWDFUsbInterface>
class UsbInterfaceDefaults : public WdfObjectImpl<Base> {
 public:
  HRESULT SelectSetting(UCHAR) override { return E_NOTIMPL; }
  WINUSB_INTERFACE_HANDLE GetWinUsbHandle() override { return nullptr; }

 protected:
  ~UsbInterfaceDefaults() = default;
};

}  // namespace host::umdf

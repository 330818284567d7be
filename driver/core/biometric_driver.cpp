/*
 * Hands the framework host its driver object and turns an added device into a configured
 * CBiometricDevice. GetClassObject looks up the one shared factory, whose CreateInstance delegates
 * to CBiometricDriver::CreateInstance; the driver object then receives OnDeviceAdd. The driver
 * keeps no device pointer: its only state is a reference count, and it deletes itself when that
 * reaches zero.
 */
#include "driver/core/biometric_driver.h"

#include <mutex>
#include <new>

#include "driver/core/biometric_device.h"
#include "driver/diag/log.h"

namespace driver {

namespace {

class CClassFactory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IClassFactory)) return E_NOINTERFACE;
    *object = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  // The factory lives as long as the process: counting is for callers only.
  std::uint32_t AddRef() override { return refs_.Add(); }
  std::uint32_t Release() override { return refs_.Drop(); }

  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    return CBiometricDriver::CreateInstance(iid, object);
  }
  HRESULT LockServer(BOOL lock) override {
    if (lock) {
      locks_.fetch_add(1);
    } else {
      locks_.fetch_sub(1);
    }
    return S_OK;
  }

 private:
  RefCount refs_;
  std::atomic<int> locks_{0};
};

// A function-local static is built on first call, so the lock is usable whatever order the
// module's globals are initialized in.
std::mutex& ModuleLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

HRESULT CBiometricDriver::CreateInstance(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  auto* driver = new (std::nothrow) CBiometricDriver();
  if (driver == nullptr) return E_OUTOFMEMORY;
  // On success the count goes from 1 to 2 and the Release below brings it back to 1. A refused iid
  // leaves it at 1, so that same Release deletes the driver and *object stays null.
  const HRESULT hr = driver->QueryInterface(iid, object);
  driver->Release();  // the creator's reference; the caller holds its own
  return hr;
}

HRESULT CBiometricDriver::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // Both identifiers yield the same pointer, which keeps the COM rule that an object has a single
  // IUnknown identity.
  if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IDriverEntry)) return E_NOINTERFACE;
  *object = static_cast<IDriverEntry*>(this);
  AddRef();
  return S_OK;
}

std::uint32_t CBiometricDriver::AddRef() {
  return refs_.Add();
}

std::uint32_t CBiometricDriver::Release() {
  // Kept in a local because refs_ no longer exists after delete this.
  const std::uint32_t left = refs_.Drop();
  if (left == 0) delete this;
  return left;
}

HRESULT CBiometricDriver::OnInitialize(IWDFDriver*) {
  return S_OK;
}

HRESULT CBiometricDriver::OnDeviceAdd(IWDFDriver* driver, IWDFDeviceInitialize* deviceInit) {
  CBiometricDevice* device = nullptr;
  HRESULT hr = CBiometricDevice::CreateInstanceAndInitialize(driver, deviceInit, &device);
  WriteLog("[%s(%d)] device = 0x%X\n", __func__, __LINE__, LogAddress(device));
  if (SUCCEEDED(hr)) {
    // Configure's result becomes the answer to the framework, and the local reference is dropped
    // whether it succeeded or not.
    hr = device->Configure();
    // The framework holds the device through the callback it was given.
    device->Release();
  }
  return hr;
}

void CBiometricDriver::OnDeinitialize(IWDFDriver*) {}

HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (!IsEqualGUID(clsid, CLSID_BiometricDriver)) return CLASS_E_CLASSNOTAVAILABLE;
  // Created on first use and kept until the module is unloaded.
  std::lock_guard<std::mutex> lock(ModuleLock());
  static CClassFactory factory;
  return factory.QueryInterface(iid, object);
}

}  // namespace driver

// A minimal driver module for the loader tests: it serves the sensor driver's class
// id with a driver entry that adds no device. Built in several variants that differ
// in the framework version they declare (or in declaring none).
#include "host/umdf/com_support.h"
#include "platform/umdf/module.h"
#include "platform/umdf/wdf.h"

#ifndef FAKE_NO_VERSION
extern "C" __attribute__((visibility("default")))
const UmdfVersionData Microsoft_WDF_UMDF_Version{FAKE_MAJOR, FAKE_MINOR, 0};
#endif

namespace {

class Entry final : public host::umdf::ComImpl<Entry, IDriverEntry> {
 public:
  void* Find(REFIID iid) {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IDriverEntry)) return static_cast<IDriverEntry*>(this);
    return nullptr;
  }
  HRESULT OnInitialize(IWDFDriver*) override { return S_OK; }
  HRESULT OnDeviceAdd(IWDFDriver*, IWDFDeviceInitialize*) override { return E_NOTIMPL; }
  void OnDeinitialize(IWDFDriver*) override {}
};

class Factory final : public host::umdf::ComImpl<Factory, IClassFactory> {
 public:
  void* Find(REFIID iid) {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IClassFactory)) return static_cast<IClassFactory*>(this);
    return nullptr;
  }
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    auto* entry = new Entry();
    HRESULT hr = entry->QueryInterface(iid, object);
    entry->Release();
    return hr;
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (!IsEqualGUID(clsid, kSensorDriverClassId)) return CLASS_E_CLASSNOTAVAILABLE;
  auto* factory = new Factory();
  HRESULT hr = factory->QueryInterface(iid, object);
  factory->Release();
  return hr;
}

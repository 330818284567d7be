// The driver callback object the framework host creates through the class
// factory, and the class-object lookup behind the module's entry point.
#pragma once

#include <cstdint>

#include "driver/core/com_object.h"
#include "platform/umdf/module.h"
#include "platform/umdf/wdf.h"

namespace driver {

// {A8164D97-59BE-465E-8A6A-9CD9E8289057}
inline constexpr CLSID CLSID_BiometricDriver = kSensorDriverClassId;

class CBiometricDriver final : public IDriverEntry {
 public:
  static HRESULT CreateInstance(REFIID iid, void** object);

  HRESULT QueryInterface(REFIID iid, void** object) override;
  std::uint32_t AddRef() override;
  std::uint32_t Release() override;

  HRESULT OnInitialize(IWDFDriver* driver) override;
  HRESULT OnDeviceAdd(IWDFDriver* driver, IWDFDeviceInitialize* deviceInit) override;
  void OnDeinitialize(IWDFDriver* driver) override;

 private:
  CBiometricDriver() = default;
  ~CBiometricDriver() = default;
  RefCount refs_;
};

// The class-object lookup: only CLSID_BiometricDriver is served; its factory
// is created on first use and kept for the life of the process.
HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** object);

// The data export: the framework version the driver was built for (1.11).
inline constexpr UmdfVersionData kUmdfVersion{1, 11, 0};

}  // namespace driver

// How a framework host loads a user-mode driver module (a shared library).
//
// The module exports exactly two symbols, with C linkage:
//   DllGetClassObject          HRESULT (REFCLSID, REFIID, void**)  (DllGetClassObjectFn)
//   Microsoft_WDF_UMDF_Version a data item of type UmdfVersionData
//
// Loading sequence of the host:
//   1. dlopen the module; read Microsoft_WDF_UMDF_Version and refuse a major
//      version other than 1.
//   2. DllGetClassObject(driver class id, IID_IClassFactory, &factory);
//      factory->CreateInstance(nullptr, IID_IDriverEntry, &entry).
//   3. entry->OnInitialize(driver); for each device node
//      entry->OnDeviceAdd(driver, deviceInit). The driver calls
//      IWDFDriver::CreateDevice with its device callback object; the framework
//      queries it for IPnpCallbackHardware.
//   4. OnPrepareHardware, requests, OnReleaseHardware; device teardown
//      releases the framework's references to the driver's callback objects.
//   5. entry->OnDeinitialize(driver); entry and factory released; dlclose.
#pragma once

#include <cstdint>

#include "platform/umdf/com.h"

// Three 32-bit numbers: major, minor and service version.
struct UmdfVersionData {
  std::uint32_t MajorVersion;
  std::uint32_t MinorVersion;
  std::uint32_t ServiceVersion;
};
static_assert(sizeof(UmdfVersionData) == 12);

inline constexpr const char* kUmdfVersionSymbol = "Microsoft_WDF_UMDF_Version";
inline constexpr const char* kUmdfClassObjectSymbol = "DllGetClassObject";

// Class id under which the sensor driver module serves its driver object (what
// the device's installation data names; the host passes it to DllGetClassObject).
inline constexpr CLSID kSensorDriverClassId{
    0xA8164D97, 0x59BE, 0x465E, {0x8A, 0x6A, 0x9C, 0xD9, 0xE8, 0x28, 0x90, 0x57}};

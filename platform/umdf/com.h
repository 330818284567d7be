// Minimal COM object model shared by the driver host and the user-mode driver.
//
// Interfaces are C++ abstract classes; an interface identifier (IID) is a GUID.
// Every interface derives from IUnknown. Objects are reference counted:
// QueryInterface and every method that hands out an interface pointer through an
// out parameter return it with one reference added, which the receiver releases.
#pragma once

#include <cstdint>

#include "platform/guid.h"
#include "platform/hresult.h"
#include "platform/win_types.h"

// IID, CLSID, REFIID and REFCLSID come from platform/guid.h; identifiers are
// compared with IsEqualGUID.

// Well-known identifiers of the two base interfaces (their real values).
inline constexpr IID IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IClassFactory{0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

class IUnknown {
 public:
  // Returns S_OK and the interface with one reference added, or E_NOINTERFACE
  // and a cleared out pointer. A null out pointer yields E_POINTER.
  virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  // Both return the new reference count (for diagnostics only).
  virtual std::uint32_t AddRef() = 0;
  // The object destroys itself when the count reaches zero.
  virtual std::uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;  // objects die through Release, never through delete
};

class IClassFactory : public IUnknown {
 public:
  // Creates an object of the factory's class and returns the requested
  // interface. A non-null outer object yields CLASS_E_NOAGGREGATION.
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
  // Keeps the module loaded while locked (counted).
  virtual HRESULT LockServer(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};

// Signature of the class-object entry point a driver module exports
// (extern "C" DllGetClassObject).
using DllGetClassObjectFn = HRESULT (*)(REFCLSID clsid, REFIID iid, void** object);

// Releases a held interface pointer and clears it.
template <class T>
inline void SafeRelease(T*& p) {
  if (p != nullptr) {
    p->Release();
    p = nullptr;
  }
}

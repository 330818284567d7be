// A user-mode driver module loaded with dlopen: its framework version and its class
// object entry point.
#pragma once

#include <memory>
#include <string>

#include "platform/umdf/module.h"

namespace host::umdf {

// The framework version this host provides.
inline constexpr UmdfVersionData kHostUmdfVersion{1, 11, 0};

// S_OK when a driver built for `version` runs on this host: same major version and a
// minor version no newer than the host's. Otherwise a failure and a message.
HRESULT CheckUmdfVersion(const UmdfVersionData& version, std::string* message);

class DriverModule {
 public:
  // Loads the module, reads and checks its version and finds DllGetClassObject.
  // On failure: null, the failure in *hr and a message.
  static std::unique_ptr<DriverModule> Load(const std::string& path, HRESULT* hr, std::string* message);
  ~DriverModule();
  DriverModule(const DriverModule&) = delete;
  DriverModule& operator=(const DriverModule&) = delete;

  UmdfVersionData Version() const { return version_; }
  DllGetClassObjectFn ClassObject() const { return classObject_; }
  const std::string& Path() const { return path_; }

 private:
  DriverModule() = default;
  void* handle_ = nullptr;
  std::string path_;
  UmdfVersionData version_{0, 0, 0};
  DllGetClassObjectFn classObject_ = nullptr;
};

}  // namespace host::umdf

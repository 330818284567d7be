#include "host/umdf/driver_module.h"

#include "platform/dynamic_library.h"

namespace host::umdf {

HRESULT CheckUmdfVersion(const UmdfVersionData& version, std::string* message) {
  if (version.MajorVersion == kHostUmdfVersion.MajorVersion && version.MinorVersion <= kHostUmdfVersion.MinorVersion) {
    return S_OK;
  }
  if (message != nullptr) {
    *message = "driver built for framework version " + std::to_string(version.MajorVersion) + "." +
               std::to_string(version.MinorVersion) + ", this host provides " +
               std::to_string(kHostUmdfVersion.MajorVersion) + "." + std::to_string(kHostUmdfVersion.MinorVersion);
  }
  return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
}

std::unique_ptr<DriverModule> DriverModule::Load(const std::string& path, HRESULT* hr, std::string* message) {
  auto fail = [&](HRESULT code, std::string text) -> std::unique_ptr<DriverModule> {
    if (hr != nullptr) *hr = code;
    if (message != nullptr) *message = std::move(text);
    return nullptr;
  };
  std::unique_ptr<DriverModule> module(new DriverModule());
  module->path_ = path;
  std::string loadError = "unknown reason";
  module->handle_ = platform::OpenLibrary(path, &loadError);
  if (module->handle_ == nullptr) {
    return fail(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "cannot load driver " + path + ": " + loadError);
  }
  auto* version = static_cast<const UmdfVersionData*>(platform::LibrarySymbol(module->handle_, kUmdfVersionSymbol));
  if (version == nullptr) {
    return fail(HRESULT_FROM_WIN32(ERROR_BAD_FORMAT),
                path + " is not a user-mode driver: it exports no " + kUmdfVersionSymbol);
  }
  module->version_ = *version;
  std::string why;
  if (HRESULT check = CheckUmdfVersion(module->version_, &why); FAILED(check)) return fail(check, why);
  module->classObject_ =
      reinterpret_cast<DllGetClassObjectFn>(platform::LibrarySymbol(module->handle_, kUmdfClassObjectSymbol));
  if (module->classObject_ == nullptr) {
    return fail(HRESULT_FROM_WIN32(ERROR_BAD_FORMAT), path + " exports no " + kUmdfClassObjectSymbol);
  }
  if (hr != nullptr) *hr = S_OK;
  return module;
}

DriverModule::~DriverModule() {
  platform::CloseLibrary(handle_);
}

}  // namespace host::umdf

#include "host/service/engine_module.h"

#include <dlfcn.h>

#include <cstddef>

namespace host {

HRESULT CheckEngineInterface(const WINBIO_ENGINE_INTERFACE* table, std::string& error) {
  if (table == nullptr) {
    error = "the engine returned no interface table";
    return WINBIO_E_INCORRECT_BSP;
  }
  if (table->Version.MajorVersion != WINBIO_ENGINE_INTERFACE_VERSION_MAJOR) {
    error = "engine interface version " + std::to_string(table->Version.MajorVersion) + "." +
            std::to_string(table->Version.MinorVersion) + " is not supported";
    return WINBIO_E_INCORRECT_BSP;
  }
  if (table->Type != WINBIO_ADAPTER_TYPE_ENGINE) {
    error = "the table is of adapter type " + std::to_string(table->Type) + ", not an engine";
    return WINBIO_E_INCORRECT_BSP;
  }
  if (table->Size < WINBIO_ENGINE_INTERFACE_SIZE) {
    error = "the engine table is " + std::to_string(table->Size) + " bytes, expected " +
            std::to_string(WINBIO_ENGINE_INTERFACE_SIZE);
    return WINBIO_E_INCORRECT_BSP;
  }
  const auto* slots = reinterpret_cast<const void* const*>(reinterpret_cast<const std::byte*>(table) +
                                                           offsetof(WINBIO_ENGINE_INTERFACE, Attach));
  for (std::size_t i = 0; i < WINBIO_ENGINE_VERSION_1_SLOT_COUNT; ++i) {
    if (slots[i] == nullptr) {
      error = "engine slot " + std::to_string(i) + " is missing";
      return WINBIO_E_INCORRECT_BSP;
    }
  }
  return S_OK;
}

HRESULT EngineModule::Load(const std::string& path, std::unique_ptr<EngineModule>& module, std::string& error) {
  module.reset();
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    error = "cannot load " + path + ": " + (reason != nullptr ? reason : "unknown error");
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  auto query = reinterpret_cast<PIBIO_QUERY_ENGINE_INTERFACE_FN>(::dlsym(handle, WINBIO_QUERY_ENGINE_INTERFACE_NAME));
  if (query == nullptr) {
    ::dlclose(handle);
    error = path + " does not export " + WINBIO_QUERY_ENGINE_INTERFACE_NAME;
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  }
  WINBIO_ENGINE_INTERFACE* table = nullptr;
  HRESULT hr = query(&table);
  if (FAILED(hr)) {
    ::dlclose(handle);
    error = std::string(WINBIO_QUERY_ENGINE_INTERFACE_NAME) + " failed";
    return hr;
  }
  hr = CheckEngineInterface(table, error);
  if (FAILED(hr)) {
    ::dlclose(handle);
    return hr;
  }
  module.reset(new EngineModule(handle, table, path));
  return S_OK;
}

HRESULT EngineModule::FromQuery(PIBIO_QUERY_ENGINE_INTERFACE_FN query, std::unique_ptr<EngineModule>& module,
                                std::string& error) {
  module.reset();
  if (query == nullptr) return E_POINTER;
  WINBIO_ENGINE_INTERFACE* table = nullptr;
  HRESULT hr = query(&table);
  if (FAILED(hr)) return hr;
  hr = CheckEngineInterface(table, error);
  if (FAILED(hr)) return hr;
  module.reset(new EngineModule(nullptr, table, "(linked in)"));
  return S_OK;
}

EngineModule::~EngineModule() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

}  // namespace host

#include "platform/dynamic_library.h"

#ifdef _WIN32
#include "platform/win32/win32_api.h"
#else
#include <dlfcn.h>
#endif

namespace platform {

#ifdef _WIN32

void* OpenLibrary(const std::string& path, std::string* error) {
  return win32::LoadModule(path, error);
}
void* LibrarySymbol(void* library, const char* name) {
  return library == nullptr ? nullptr : win32::ModuleSymbol(library, name);
}
void CloseLibrary(void* library) {
  win32::UnloadModule(library);
}

#else

void* OpenLibrary(const std::string& path, std::string* error) {
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr && error != nullptr) {
    const char* why = dlerror();
    *error = why != nullptr ? why : path + ": cannot be loaded";
  }
  return library;
}
void* LibrarySymbol(void* library, const char* name) {
  return library == nullptr ? nullptr : dlsym(library, name);
}
void CloseLibrary(void* library) {
  if (library != nullptr) dlclose(library);
}

#endif

}  // namespace platform

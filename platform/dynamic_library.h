#pragma once
// Loading a plug-in module at run time (dlopen on Linux, LoadLibrary on Windows) and
// finding its exports by name.

#include <string>

namespace platform {

// The module's handle, or null with the loader's reason in *error (may be null).
void* OpenLibrary(const std::string& path, std::string* error);
// The address of an exported function or data item; null when the module lacks it.
void* LibrarySymbol(void* library, const char* name);
// Unloads a module from OpenLibrary; null is ignored.
void CloseLibrary(void* library);

}  // namespace platform

// The module's two exports and its load/unload hooks. Everything else of the
// driver stays hidden (static libraries linked with their symbols excluded).
#include "driver/core/biometric_driver.h"
#include "driver/diag/trace.h"
#include "platform/umdf/module.h"

extern "C" {

__attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  return driver::GetClassObject(clsid, iid, object);
}

__attribute__((visibility("default"))) extern const UmdfVersionData Microsoft_WDF_UMDF_Version;
const UmdfVersionData Microsoft_WDF_UMDF_Version = driver::kUmdfVersion;

}  // extern "C"

namespace {

// Process attach: the tracing provider lives as long as the module is loaded.
__attribute__((constructor)) void OnModuleLoad() {
  driver::RegisterTraceProvider();
}
__attribute__((destructor)) void OnModuleUnload() {
  driver::UnregisterTraceProvider();
}

}  // namespace

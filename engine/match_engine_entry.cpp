// The one export of the MatchEngine library: the biometric service asks it for the
// engine interface table.
#include "engine/adapter/engine_interface.h"

extern "C" __attribute__((visibility("default"))) HRESULT WbioQueryEngineInterface(
    WINBIO_ENGINE_INTERFACE** EngineInterface) {
  return engine::QueryEngineInterface(EngineInterface);
}

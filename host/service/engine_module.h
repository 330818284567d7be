// Loading an engine adapter the way the biometric service does: open the library, ask its
// WbioQueryEngineInterface export for the interface table and check the table's version,
// type, size and slots before any slot is called.
#pragma once

#include <memory>
#include <string>

#include "platform/winbio_adapter.h"

namespace host {

// S_OK when the table is a version 1.x engine table of at least 360 bytes with all of the
// 21 version 1 slots; otherwise WINBIO_E_INCORRECT_BSP and a reason in error.
HRESULT CheckEngineInterface(const WINBIO_ENGINE_INTERFACE* table, std::string& error);

class EngineModule {
 public:
  // Opens the library at path (dlopen) and fetches and checks its table. Failures:
  // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when it cannot be opened,
  // HRESULT_FROM_WIN32(ERROR_NOT_FOUND) without the export, the query's own failure, or
  // WINBIO_E_INCORRECT_BSP for an unacceptable table; error says why.
  static HRESULT Load(const std::string& path, std::unique_ptr<EngineModule>& module, std::string& error);
  // An engine linked into this program, reached through its query function.
  static HRESULT FromQuery(PIBIO_QUERY_ENGINE_INTERFACE_FN query, std::unique_ptr<EngineModule>& module,
                           std::string& error);
  ~EngineModule();
  EngineModule(const EngineModule&) = delete;
  EngineModule& operator=(const EngineModule&) = delete;

  WINBIO_ENGINE_INTERFACE* table() const { return table_; }
  const std::string& path() const { return path_; }

 private:
  EngineModule(void* handle, WINBIO_ENGINE_INTERFACE* table, std::string path)
      : handle_(handle), table_(table), path_(std::move(path)) {}
  void* handle_;
  WINBIO_ENGINE_INTERFACE* table_;
  std::string path_;
};

}  // namespace host

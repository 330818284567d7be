// A storage adapter that keeps template records in memory, for engine tests that run where
// the SQLite storage is not built (the Windows test programs). It serves the operations an
// engine calls, with the result-set rules of the service's storage: a query fills the
// result set, FirstRecord/NextRecord move through it, GetCurrentRecord points into it.
#pragma once

#include "platform/winbio_adapter.h"

namespace wintest {

// Attaches an empty store to the pipeline (StorageInterface, StorageContext and
// StorageHandle); the table's Detach releases it.
HRESULT AttachMemoryStorage(WINBIO_PIPELINE* pipeline);
WINBIO_STORAGE_INTERFACE* MemoryStorageInterface();

}  // namespace wintest

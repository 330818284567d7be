// The storage adapter table over the SQLite record database. Each pipeline gets its own
// connection and its own result set: records returned by GetCurrentRecord point into that
// result set, which the storage owns until the pipeline's next query, ClearContext or Detach.
#pragma once

#include "host/storage/record_database.h"
#include "platform/winbio_adapter.h"

namespace host {

// The table: Detach, ClearContext, AddRecord, DeleteRecord, QueryBySubject, QueryByContent,
// GetRecordCount, FirstRecord, NextRecord and GetCurrentRecord.
WINBIO_STORAGE_INTERFACE* SqliteStorageInterface();

// Opens the database into the pipeline: sets StorageInterface, StorageContext and a null
// StorageHandle. A pipeline that already holds storage gets WINBIO_E_INVALID_DEVICE_STATE.
HRESULT AttachSqliteStorage(WINBIO_PIPELINE* pipeline, const StorageOptions& options);

// The database behind an attached pipeline (for management commands), or null.
RecordDatabase* AttachedDatabase(WINBIO_PIPELINE* pipeline);

}  // namespace host

/*
 * Presents RecordDatabase to a WinBio pipeline as a table of storage adapter functions.
 * AttachSqliteStorage opens the database and hangs a session on the pipeline's StorageContext; the
 * slots find it there until Detach destroys it. A query copies its matching records into the
 * session, and FirstRecord, NextRecord and GetCurrentRecord then walk that copy with a cursor,
 * without touching the database again. Records added or deleted after a query therefore show up
 * only in the next one.
 */
#include "host/storage/storage_adapter.h"

#include <memory>
#include <vector>

namespace host {
namespace {

// {7B0A62F1-3D1C-4E8B-9F4A-2C5D9E1B6A30}: this platform's SQLite storage adapter.
constexpr GUID kSqliteStorageId = {0x7B0A62F1, 0x3D1C, 0x4E8B, {0x9F, 0x4A, 0x2C, 0x5D, 0x9E, 0x1B, 0x6A, 0x30}};

struct StorageSession {
  std::unique_ptr<RecordDatabase> database;
  // Tells a query that matched nothing from no query at all, which an empty results vector cannot
  // do: GetRecordCount answers 0 in the first case and an error in the second.
  bool queried = false;
  std::vector<StoredRecord> results;
  std::size_t cursor = 0;

  void dropResults() {
    queried = false;
    results.clear();
    // clear() alone keeps the vector's capacity; this asks for that memory back too.
    results.shrink_to_fit();
    cursor = 0;
  }
};

StorageSession* SessionOf(WINBIO_PIPELINE* pipeline) {
  return reinterpret_cast<StorageSession*>(pipeline->StorageContext);
}

// Common entry check of the slots: a pipeline with an open session.
HRESULT Enter(WINBIO_PIPELINE* pipeline, StorageSession*& session) {
  if (pipeline == nullptr) return E_POINTER;
  session = SessionOf(pipeline);
  return session == nullptr ? WINBIO_E_INVALID_DEVICE_STATE : S_OK;
}

// A query without matches still counts as done, although its code is a failure and is passed on
// unchanged. Other failures leave queried false.
HRESULT KeepResults(StorageSession* session, HRESULT hr, std::vector<StoredRecord>&& records) {
  session->results = std::move(records);
  session->cursor = 0;
  session->queried = SUCCEEDED(hr) || hr == WINBIO_E_DATABASE_NO_RESULTS;
  return hr;
}

HRESULT Detach(WINBIO_PIPELINE* pipeline) {
  if (pipeline == nullptr) return E_POINTER;
  // Taking ownership here destroys the session on return, which closes the database. A second
  // Detach finds a null context and deletes nothing.
  std::unique_ptr<StorageSession> session(SessionOf(pipeline));
  pipeline->StorageContext = nullptr;
  pipeline->StorageHandle = INVALID_HANDLE_VALUE;
  return S_OK;
}

HRESULT ClearContext(WINBIO_PIPELINE* pipeline) {
  StorageSession* session;
  if (HRESULT hr = Enter(pipeline, session); FAILED(hr)) return hr;
  session->dropResults();
  return S_OK;
}

HRESULT AddRecord(WINBIO_PIPELINE* pipeline, WINBIO_STORAGE_RECORD* record) {
  StorageSession* session;
  if (HRESULT hr = Enter(pipeline, session); FAILED(hr)) return hr;
  if (record == nullptr || record->Identity == nullptr) return E_POINTER;
  // The table has no column for an index vector, so a record that brings one is refused rather
  // than stored without it.
  if (record->IndexElementCount != 0) return WINBIO_E_DATABASE_BAD_INDEX_VECTOR;
  return session->database->Add(*record->Identity, record->SubFactor, record->TemplateBlob, record->TemplateBlobSize,
                                record->PayloadBlob, record->PayloadBlobSize);
}

HRESULT DeleteRecord(WINBIO_PIPELINE* pipeline, WINBIO_IDENTITY* identity, WINBIO_BIOMETRIC_SUBTYPE subFactor) {
  StorageSession* session;
  if (HRESULT hr = Enter(pipeline, session); FAILED(hr)) return hr;
  if (identity == nullptr) return E_POINTER;
  return session->database->Delete(*identity, subFactor);
}

HRESULT QueryBySubject(WINBIO_PIPELINE* pipeline, WINBIO_IDENTITY* identity, WINBIO_BIOMETRIC_SUBTYPE subFactor) {
  StorageSession* session;
  if (HRESULT hr = Enter(pipeline, session); FAILED(hr)) return hr;
  if (identity == nullptr) return E_POINTER;
  // The old results go before the new query runs, so a failed query cannot leave the previous
  // records to be walked. Pointers handed out by GetCurrentRecord end here.
  session->dropResults();
  std::vector<StoredRecord> records;
  const HRESULT hr = session->database->QueryBySubject(*identity, subFactor, records);
  return KeepResults(session, hr, std::move(records));
}

HRESULT QueryByContent(WINBIO_PIPELINE* pipeline, WINBIO_BIOMETRIC_SUBTYPE subFactor, ULONG* indexVector,
                       SIZE_T indexElementCount) {
  StorageSession* session;
  if (HRESULT hr = Enter(pipeline, session); FAILED(hr)) return hr;
  session->dropResults();
  // Records carry no index vector, so only an empty one can be matched.
  (void)indexVector;
  if (indexElementCount != 0) {
    return WINBIO_E_DATABASE_BAD_INDEX_VECTOR;
  }
  std::vector<StoredRecord> records;
  const HRESULT hr = session->database->QueryByContent(subFactor, records);
  return KeepResults(session, hr, std::move(records));
}

HRESULT GetRecordCount(WINBIO_PIPELINE* pipeline, SIZE_T* count) {
  StorageSession* session;
  if (HRESULT hr = Enter(pipeline, session); FAILED(hr)) return hr;
  if (count == nullptr) return E_POINTER;
  if (!session->queried) return WINBIO_E_DATABASE_NO_RESULTS;
  *count = session->results.size();
  return S_OK;
}

HRESULT FirstRecord(WINBIO_PIPELINE* pipeline) {
  StorageSession* session;
  if (HRESULT hr = Enter(pipeline, session); FAILED(hr)) return hr;
  if (session->results.empty()) return WINBIO_E_DATABASE_NO_RESULTS;
  session->cursor = 0;
  return S_OK;
}

HRESULT NextRecord(WINBIO_PIPELINE* pipeline) {
  StorageSession* session;
  if (HRESULT hr = Enter(pipeline, session); FAILED(hr)) return hr;
  if (session->results.empty()) return WINBIO_E_DATABASE_NO_RESULTS;
  // The cursor stays on the last record when the walk ends. With 3 results it moves 0, 1, 2; the
  // next call sees 2 + 1 >= 3 and stops, and GetCurrentRecord still returns record 2.
  if (session->cursor + 1 >= session->results.size()) return WINBIO_E_DATABASE_NO_MORE_RECORDS;
  ++session->cursor;
  return S_OK;
}

// Fills contents with pointers into the session's results, not copies. They hold until the next
// query, ClearContext or Detach, so a caller that needs the data longer must copy it.
HRESULT GetCurrentRecord(WINBIO_PIPELINE* pipeline, WINBIO_STORAGE_RECORD* contents) {
  StorageSession* session;
  if (HRESULT hr = Enter(pipeline, session); FAILED(hr)) return hr;
  if (contents == nullptr) return E_POINTER;
  if (session->results.empty()) return WINBIO_E_DATABASE_NO_RESULTS;
  StoredRecord& record = session->results[session->cursor];
  contents->Identity = &record.identity;
  contents->SubFactor = record.subFactor;
  contents->IndexVector = nullptr;
  contents->IndexElementCount = 0;
  contents->TemplateBlob = record.templateBlob.empty() ? nullptr : record.templateBlob.data();
  contents->TemplateBlobSize = record.templateBlob.size();
  contents->PayloadBlob = record.payloadBlob.empty() ? nullptr : record.payloadBlob.data();
  contents->PayloadBlobSize = record.payloadBlob.size();
  return S_OK;
}

// One table serves every pipeline, so it holds no per-pipeline state; that lives in the session.
// Attach is null because opening needs StorageOptions, which AttachSqliteStorage takes as an
// argument.
WINBIO_STORAGE_INTERFACE gInterface = {
    .Version = {1, 0},
    .Type = WINBIO_ADAPTER_TYPE_STORAGE,
    .Size = sizeof(WINBIO_STORAGE_INTERFACE),
    .AdapterId = kSqliteStorageId,
    .Attach = nullptr,
    .Detach = &Detach,
    .ClearContext = &ClearContext,
    .CreateDatabase = nullptr,
    .EraseDatabase = nullptr,
    .OpenDatabase = nullptr,
    .CloseDatabase = nullptr,
    .GetDataFormat = nullptr,
    .GetDatabaseSize = nullptr,
    .AddRecord = &AddRecord,
    .DeleteRecord = &DeleteRecord,
    .QueryBySubject = &QueryBySubject,
    .QueryByContent = &QueryByContent,
    .GetRecordCount = &GetRecordCount,
    .FirstRecord = &FirstRecord,
    .NextRecord = &NextRecord,
    .GetCurrentRecord = &GetCurrentRecord,
    .ControlUnit = nullptr,
    .ControlUnitPrivileged = nullptr,
};

}  // namespace

WINBIO_STORAGE_INTERFACE* SqliteStorageInterface() {
  return &gInterface;
}

HRESULT AttachSqliteStorage(WINBIO_PIPELINE* pipeline, const StorageOptions& options) {
  if (pipeline == nullptr) return E_POINTER;
  // A second attach would overwrite the pointer to the first session and leak its open database.
  if (pipeline->StorageContext != nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  auto session = std::make_unique<StorageSession>();
  const HRESULT hr = RecordDatabase::Open(options, session->database);
  // The pipeline has not been touched yet, so a failed open leaves it as it was and the unique_ptr
  // frees the session.
  if (FAILED(hr)) return hr;
  pipeline->StorageInterface = &gInterface;
  // Ownership passes to the pipeline as a raw pointer, and Detach has to be called to get it back
  // and free it.
  pipeline->StorageContext = reinterpret_cast<WINIBIO_STORAGE_CONTEXT*>(session.release());
  pipeline->StorageHandle = nullptr;
  return S_OK;
}

// The database is lent, not given: the pointer dies with Detach. The context is cast without a
// check, so the pipeline must have been attached by this adapter.
RecordDatabase* AttachedDatabase(WINBIO_PIPELINE* pipeline) {
  if (pipeline == nullptr || pipeline->StorageContext == nullptr) return nullptr;
  return SessionOf(pipeline)->database.get();
}

}  // namespace host

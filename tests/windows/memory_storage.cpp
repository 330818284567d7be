/*
 * Implements a storage adapter as a table of plain functions over a heap-allocated Store, which
 * hangs on the pipeline's StorageContext. AttachMemoryStorage has to run first, since the table's
 * functions return E_POINTER without a Store, and Detach ends its life. A query saves the indexes
 * of matching records as the result set, the cursor calls move through that set, and
 * GetCurrentRecord hands out pointers into the record under the cursor. Deleting records discards
 * the result set, because its indexes would no longer fit.
 */
#include "tests/windows/memory_storage.h"

#include <cstring>
#include <vector>

namespace wintest {
namespace {

// Owns copies of everything passed to AddRecord, so the caller's buffers may go away once that
// call returns.
struct Record {
  WINBIO_IDENTITY identity;
  WINBIO_BIOMETRIC_SUBTYPE subFactor;
  std::vector<BYTE> templateBlob;
  std::vector<BYTE> payloadBlob;
};

// The `queried` flag separates "no query yet" from "the query found nothing": GetRecordCount fails
// in the first case and reports 0 in the second. While `results` isn't empty, `cursor` stays below
// its size.
struct Store {
  std::vector<Record> records;
  std::vector<std::size_t> results;  // indexes into records
  bool queried = false;
  std::size_t cursor = 0;
};

// Gives null both for a null pipeline and for one with no store attached, so callers cover both
// with one test.
Store* StoreOf(WINBIO_PIPELINE* pipeline) {
  return pipeline == nullptr ? nullptr : reinterpret_cast<Store*>(pipeline->StorageContext);
}

// Compares all bytes of Value, including any that the identity's type leaves unused, so those must
// match as well.
bool SameIdentity(const WINBIO_IDENTITY& a, const WINBIO_IDENTITY& b) {
  return a.Type == b.Type && std::memcmp(&a.Value, &b.Value, sizeof a.Value) == 0;
}

// The wildcard works only on the wanted side: a record stored under WINBIO_SUBTYPE_ANY is found by
// asking for that value, not by asking for a particular finger.
bool SubFactorFits(WINBIO_BIOMETRIC_SUBTYPE wanted, WINBIO_BIOMETRIC_SUBTYPE stored) {
  return wanted == WINBIO_SUBTYPE_ANY || wanted == stored;
}

// Common end of both queries. It replaces the earlier result set even when nothing was found, so
// stale hits can't be read after a failed query.
HRESULT Keep(Store* store, std::vector<std::size_t> hits) {
  store->results = std::move(hits);
  store->queried = true;
  store->cursor = 0;
  return store->results.empty() ? WINBIO_E_DATABASE_NO_RESULTS : S_OK;
}

HRESULT Detach(WINBIO_PIPELINE* pipeline) {
  Store* store = StoreOf(pipeline);
  if (store == nullptr) return E_POINTER;
  delete store;
  // Clearing the context makes a second Detach return E_POINTER instead of deleting twice, and
  // lets AttachMemoryStorage accept the pipeline again.
  pipeline->StorageContext = nullptr;
  pipeline->StorageHandle = INVALID_HANDLE_VALUE;
  return S_OK;
}

// Forgets the query but keeps the records. The cursor can stay as it is: it isn't used while the
// result set is empty, and Keep resets it.
HRESULT ClearContext(WINBIO_PIPELINE* pipeline) {
  Store* store = StoreOf(pipeline);
  if (store == nullptr) return E_POINTER;
  store->results.clear();
  store->queried = false;
  return S_OK;
}

// Identity and sub-factor together form the key, and the sub-factor is compared exactly, without
// the wildcard. The new record goes at the end, so indexes in an existing result set stay valid,
// but it appears there only after another query.
HRESULT AddRecord(WINBIO_PIPELINE* pipeline, WINBIO_STORAGE_RECORD* record) {
  Store* store = StoreOf(pipeline);
  if (store == nullptr || record == nullptr || record->Identity == nullptr) return E_POINTER;
  if (record->IndexElementCount != 0) return WINBIO_E_DATABASE_BAD_INDEX_VECTOR;
  for (const Record& r : store->records) {
    if (SameIdentity(r.identity, *record->Identity) && r.subFactor == record->SubFactor) {
      return WINBIO_E_DUPLICATE_ENROLLMENT;
    }
  }
  Record added{*record->Identity, record->SubFactor, {}, {}};
  // A null blob is stored as empty, whatever size accompanies it.
  if (record->TemplateBlob != nullptr) {
    added.templateBlob.assign(record->TemplateBlob, record->TemplateBlob + record->TemplateBlobSize);
  }
  if (record->PayloadBlob != nullptr) {
    added.payloadBlob.assign(record->PayloadBlob, record->PayloadBlob + record->PayloadBlobSize);
  }
  store->records.push_back(std::move(added));
  return S_OK;
}

// Removes every record that fits, so WINBIO_SUBTYPE_ANY clears all fingers of one identity. Unlike
// QueryBySubject, it gives WINBIO_ID_TYPE_WILDCARD no special meaning.
HRESULT DeleteRecord(WINBIO_PIPELINE* pipeline, WINBIO_IDENTITY* identity, WINBIO_BIOMETRIC_SUBTYPE subFactor) {
  Store* store = StoreOf(pipeline);
  if (store == nullptr || identity == nullptr) return E_POINTER;
  const std::size_t before = store->records.size();
  std::erase_if(store->records, [&](const Record& r) {
    return SameIdentity(r.identity, *identity) && SubFactorFits(subFactor, r.subFactor);
  });
  // Erasing shifts later records down: with three records and a result set of {2}, removing record
  // 0 would leave index 2 past the end.
  store->results.clear();
  store->queried = false;
  return store->records.size() < before ? S_OK : WINBIO_E_DATABASE_NO_SUCH_RECORD;
}

HRESULT QueryBySubject(WINBIO_PIPELINE* pipeline, WINBIO_IDENTITY* identity, WINBIO_BIOMETRIC_SUBTYPE subFactor) {
  Store* store = StoreOf(pipeline);
  if (store == nullptr || identity == nullptr) return E_POINTER;
  std::vector<std::size_t> hits;
  for (std::size_t i = 0; i < store->records.size(); ++i) {
    const Record& r = store->records[i];
    const bool anyone = identity->Type == WINBIO_ID_TYPE_WILDCARD;
    if ((anyone || SameIdentity(r.identity, *identity)) && SubFactorFits(subFactor, r.subFactor)) hits.push_back(i);
  }
  return Keep(store, std::move(hits));
}

// Selects by sub-factor alone, in the order the records were added. Index vectors aren't
// supported, so any element count but 0 is refused, as in AddRecord.
HRESULT QueryByContent(WINBIO_PIPELINE* pipeline, WINBIO_BIOMETRIC_SUBTYPE subFactor, ULONG* /*indexVector*/,
                       SIZE_T indexElementCount) {
  Store* store = StoreOf(pipeline);
  if (store == nullptr) return E_POINTER;
  if (indexElementCount != 0) return WINBIO_E_DATABASE_BAD_INDEX_VECTOR;
  std::vector<std::size_t> hits;
  for (std::size_t i = 0; i < store->records.size(); ++i) {
    if (SubFactorFits(subFactor, store->records[i].subFactor)) hits.push_back(i);
  }
  return Keep(store, std::move(hits));
}

HRESULT GetRecordCount(WINBIO_PIPELINE* pipeline, SIZE_T* count) {
  Store* store = StoreOf(pipeline);
  if (store == nullptr || count == nullptr) return E_POINTER;
  if (!store->queried) return WINBIO_E_DATABASE_NO_RESULTS;
  *count = store->results.size();
  return S_OK;
}

HRESULT FirstRecord(WINBIO_PIPELINE* pipeline) {
  Store* store = StoreOf(pipeline);
  if (store == nullptr) return E_POINTER;
  if (store->results.empty()) return WINBIO_E_DATABASE_NO_RESULTS;
  store->cursor = 0;
  return S_OK;
}

HRESULT NextRecord(WINBIO_PIPELINE* pipeline) {
  Store* store = StoreOf(pipeline);
  if (store == nullptr) return E_POINTER;
  if (store->results.empty()) return WINBIO_E_DATABASE_NO_RESULTS;
  // The cursor stays on the last result at the end: with 3 results and cursor 2, 2 + 1 >= 3
  // returns the error, and GetCurrentRecord still gives the last record.
  if (store->cursor + 1 >= store->results.size()) return WINBIO_E_DATABASE_NO_MORE_RECORDS;
  ++store->cursor;
  return S_OK;
}

// Fills `contents` with pointers into the store, not copies. They hold only until the record list
// changes or the store is detached, and the caller must not free them.
HRESULT GetCurrentRecord(WINBIO_PIPELINE* pipeline, WINBIO_STORAGE_RECORD* contents) {
  Store* store = StoreOf(pipeline);
  if (store == nullptr || contents == nullptr) return E_POINTER;
  if (store->results.empty()) return WINBIO_E_DATABASE_NO_RESULTS;
  Record& r = store->records[store->results[store->cursor]];
  *contents = WINBIO_STORAGE_RECORD{&r.identity,
                                    r.subFactor,
                                    nullptr,
                                    0,
                                    r.templateBlob.data(),
                                    r.templateBlob.size(),
                                    r.payloadBlob.empty() ? nullptr : r.payloadBlob.data(),
                                    r.payloadBlob.size()};
  return S_OK;
}

// One table serves every pipeline, as all state lives in the Store. Operations left null can't be
// called; Attach is among them because AttachMemoryStorage does that work.
WINBIO_STORAGE_INTERFACE g_table = {
    .Version = {1, 0},
    .Type = WINBIO_ADAPTER_TYPE_STORAGE,
    .Size = sizeof(WINBIO_STORAGE_INTERFACE),
    .AdapterId = GUID_NULL,
    .Attach = nullptr,
    .Detach = Detach,
    .ClearContext = ClearContext,
    .CreateDatabase = nullptr,
    .EraseDatabase = nullptr,
    .OpenDatabase = nullptr,
    .CloseDatabase = nullptr,
    .GetDataFormat = nullptr,
    .GetDatabaseSize = nullptr,
    .AddRecord = AddRecord,
    .DeleteRecord = DeleteRecord,
    .QueryBySubject = QueryBySubject,
    .QueryByContent = QueryByContent,
    .GetRecordCount = GetRecordCount,
    .FirstRecord = FirstRecord,
    .NextRecord = NextRecord,
    .GetCurrentRecord = GetCurrentRecord,
    .ControlUnit = nullptr,
    .ControlUnitPrivileged = nullptr,
};

}  // namespace

WINBIO_STORAGE_INTERFACE* MemoryStorageInterface() {
  return &g_table;
}

HRESULT AttachMemoryStorage(WINBIO_PIPELINE* pipeline) {
  if (pipeline == nullptr) return E_POINTER;
  // Refusing a pipeline that already has a context keeps its existing store from being overwritten
  // and leaked.
  if (pipeline->StorageContext != nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  pipeline->StorageContext = reinterpret_cast<WINIBIO_STORAGE_CONTEXT*>(new Store());
  pipeline->StorageInterface = &g_table;
  pipeline->StorageHandle = nullptr;
  return S_OK;
}

}  // namespace wintest

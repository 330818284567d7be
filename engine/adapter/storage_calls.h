// Calls into the pipeline's storage adapter: a missing table is E_POINTER, a missing
// operation E_NOTIMPL.
#pragma once

#include "platform/winbio_adapter.h"

namespace engine {

template <typename Operation, typename... Args>
HRESULT CallStorage(WINBIO_PIPELINE* pipeline, Operation WINBIO_STORAGE_INTERFACE::*member, Args... args) {
  const WINBIO_STORAGE_INTERFACE* storage = pipeline->StorageInterface;
  if (storage == nullptr) return E_POINTER;
  const Operation operation = storage->*member;
  if (operation == nullptr) return E_NOTIMPL;
  return operation(pipeline, args...);
}

// Walks the result set of the last storage query in order, asking `compare(record, hit)`
// about each record, and stops at the first hit. Returns S_OK with `found` filled and
// `hit` set, S_OK with `hit` clear when no record matched, or the first failure of the
// storage or of `compare`.
template <typename Compare>
HRESULT FindStoredRecord(WINBIO_PIPELINE* pipeline, Compare compare, WINBIO_STORAGE_RECORD& found, bool& hit) {
  hit = false;
  SIZE_T count = 0;
  HRESULT hr = CallStorage(pipeline, &WINBIO_STORAGE_INTERFACE::GetRecordCount, &count);
  if (FAILED(hr)) return hr;
  hr = CallStorage(pipeline, &WINBIO_STORAGE_INTERFACE::FirstRecord);
  if (FAILED(hr)) return hr;
  for (SIZE_T i = 0; i < count; ++i) {
    WINBIO_STORAGE_RECORD record{};
    hr = CallStorage(pipeline, &WINBIO_STORAGE_INTERFACE::GetCurrentRecord, &record);
    if (FAILED(hr)) return hr;
    bool match = false;
    hr = compare(record, match);
    if (FAILED(hr)) return hr;
    if (match) {
      found = record;
      hit = true;
      return S_OK;
    }
    hr = CallStorage(pipeline, &WINBIO_STORAGE_INTERFACE::NextRecord);
    if (hr == WINBIO_E_DATABASE_NO_MORE_RECORDS) break;
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

}  // namespace engine

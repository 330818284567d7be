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

}  // namespace engine

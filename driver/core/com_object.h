// Reference counting shared by the driver's COM objects.
#pragma once

#include <atomic>
#include <cstdint>

namespace driver {

class RefCount {
 public:
  std::uint32_t Add() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // Returns the count after the release; 0 means the caller must destroy.
  std::uint32_t Drop() { return count_.fetch_sub(1, std::memory_order_acq_rel) - 1; }

 private:
  std::atomic<std::uint32_t> count_{1};  // the creator's reference
};

// Log form of an object address: the low 32 bits, as the "%X" fields show it.
inline unsigned LogAddress(const void* p) {
  return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p));
}

}  // namespace driver

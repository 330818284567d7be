// Reference counting for the framework's own objects and a small owning pointer for
// interface pointers held by the host.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "platform/umdf/com.h"

namespace host::umdf {

// An owning interface pointer: one reference for as long as it holds the object.
template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}
  // Takes a reference of its own.
  explicit Ref(T* p) : p_(p) {
    if (p_ != nullptr) p_->AddRef();
  }
  // Adopts a reference the caller already holds (an out parameter's).
  static Ref Adopt(T* p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  Ref(const Ref& o) : Ref(o.p_) {}
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { Reset(); }
  void Reset() {
    if (p_ != nullptr) std::exchange(p_, nullptr)->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Hands out the pointer with one added reference (for out parameters).
  T* Share() const {
    if (p_ != nullptr) p_->AddRef();
    return p_;
  }

 private:
  T* p_ = nullptr;
};

// Implements IUnknown for a final class Derived that lists its interfaces as bases.
// Derived supplies `void* Find(REFIID iid)` returning the matching interface pointer.
// The object is born with one reference (its creator's).
template <class Derived, class... Interfaces>
class ComImpl : public Interfaces... {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    void* found = static_cast<Derived*>(this)->Find(iid);
    *object = found;
    if (found == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  std::uint32_t AddRef() override { return ++refs_; }
  std::uint32_t Release() override {
    std::uint32_t left = --refs_;
    if (left == 0) delete static_cast<Derived*>(this);
    return left;
  }
  std::uint32_t RefCount() const { return refs_.load(); }

 protected:
  ComImpl() = default;
  ~ComImpl() = default;

 private:
  std::atomic<std::uint32_t> refs_{1};
};

// Takes over the creator's reference of a freshly made object.
template <class T, class... Args>
Ref<T> MakeRef(Args&&... args) {
  return Ref<T>::Adopt(new T(std::forward<Args>(args)...));
}

}  // namespace host::umdf

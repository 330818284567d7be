/*
 * Every replaced operator new ends in Allocate, which first asks ShouldFail and otherwise takes
 * the block from the C heap, and every operator delete ends in Release. Arming resets the shared
 * counters and the table of blocks; while armed, each request moves the countdown and each block
 * made is recorded. The count of live blocks runs whether armed or not. The bookkeeping uses only
 * atomics and a fixed array, since allocating here would re-enter operator new.
 */
#include "tests/engine/faults/allocation_faults.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <vector>

namespace faults {
namespace {

std::atomic<bool> armed{false};
std::atomic<bool> fired{false};
std::atomic<bool> persistentFault{false};
std::atomic<std::int64_t> countdown{0};
std::atomic<std::int64_t> live{0};
std::atomic<std::int64_t> sinceArming{0};

// The blocks made since arming, by number, so that a leak can name its allocation.
constexpr int kTracked = 8192;
std::atomic<void*> tracked[kTracked];

// The index counts blocks actually made, so a request that failed takes up no number. Blocks
// beyond the first kTracked are counted but not recorded.
void Track(void* p) {
  if (!armed.load(std::memory_order_relaxed)) return;
  const std::int64_t index = sinceArming++;
  if (index < kTracked) tracked[index] = p;
}

// Also works after disarming, so a block made while armed and freed later leaves the table. A
// block made before arming is simply not found.
void Untrack(void* p) {
  const std::int64_t made = std::min<std::int64_t>(sinceArming.load(), kTracked);
  for (std::int64_t i = 0; i < made; ++i) {
    void* expected = p;
    if (tracked[i].compare_exchange_strong(expected, nullptr)) return;
  }
}

bool ShouldFail() {
  if (!armed.load(std::memory_order_relaxed)) return false;
  // Counts down before testing: with n = 3 the requests see 2, 1 and 0, and the third fails. Later
  // ones see -1, -2 and so on, and fail only when the fault is persistent.
  const std::int64_t left = --countdown;
  if (left == 0 || (left < 0 && persistentFault)) {
    fired = true;
    return true;
  }
  return false;
}

void* Allocate(std::size_t size, std::size_t alignment) {
  if (ShouldFail()) return nullptr;
  // malloc(0) may return null, which callers would take for a failure.
  if (size == 0) size = 1;
  // aligned_alloc wants a size that is a multiple of the alignment: 40 bytes at alignment 32
  // become 71 / 32 * 32 = 64. Blocks from both branches are released with free.
  void* p = alignment <= alignof(std::max_align_t)
                ? std::malloc(size)
                : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  if (p != nullptr) {
    ++live;
    Track(p);
  }
  return p;
}

void Release(void* p) {
  if (p == nullptr) return;
  --live;
  // Must come before free: afterwards another thread could receive the same address and record it,
  // and its entry would be erased here.
  Untrack(p);
  std::free(p);
}

void* AllocateOrThrow(std::size_t size, std::size_t alignment) {
  void* p = Allocate(size, alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void ArmAllocationFault(std::int64_t n, bool persistent) {
  for (auto& t : tracked) t = nullptr;
  sinceArming = 0;
  fired = false;
  persistentFault = persistent;
  countdown = n;
  // Set last, so that the countdown and the table are ready before any request is counted.
  armed = true;
}

bool DisarmAllocationFault() {
  armed = false;
  // Reads and clears the flag in one step. The table stays as it is, so survivors can still be
  // listed until the next arming.
  return fired.exchange(false);
}

std::int64_t LiveBlocks() {
  return live.load();
}

// The result vector itself allocates through the replaced operator new, so call this after
// disarming, or its own blocks are counted and recorded too.
std::vector<std::int64_t> SurvivorsSinceArming() {
  std::vector<std::int64_t> out;
  for (int i = 0; i < kTracked; ++i)
    if (tracked[i].load() != nullptr) out.push_back(i + 1);
  return out;
}

}  // namespace faults

using faults::Allocate;
using faults::AllocateOrThrow;
using faults::Release;
constexpr std::size_t kPlain = alignof(std::max_align_t);

// The throwing forms turn a null from Allocate into std::bad_alloc, while the nothrow forms pass
// the null on.
void* operator new(std::size_t n) {
  return AllocateOrThrow(n, kPlain);
}
void* operator new[](std::size_t n) {
  return AllocateOrThrow(n, kPlain);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return Allocate(n, kPlain);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return Allocate(n, kPlain);
}
void* operator new(std::size_t n, std::align_val_t a) {
  return AllocateOrThrow(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return AllocateOrThrow(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(n, static_cast<std::size_t>(a));
}
// Size and alignment are ignored in all forms of delete, because free needs neither.
void operator delete(void* p) noexcept {
  Release(p);
}
void operator delete[](void* p) noexcept {
  Release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  Release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  Release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  Release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  Release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  Release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  Release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  Release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  Release(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  Release(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  Release(p);
}

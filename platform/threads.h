#pragma once
// Events, critical sections and worker threads. Timed waits go through the
// process clock (platform/clock.h), so a simulated clock governs them too.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/win_types.h"

#ifdef _WIN32
#include "platform/win32/win32_api.h"
#endif

constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
constexpr DWORD WAIT_TIMEOUT = 0x00000102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

namespace platform {

// Manual-reset (stays set until Reset) or auto-reset (one successful wait
// consumes the signal) event. Held by std::shared_ptr: a waiter keeps its own
// copy, so the owner may drop its reference right after Set() while others are
// still returning from Wait().
class Event {
 public:
  enum class Reset { Manual, Auto };
  static std::shared_ptr<Event> Create(Reset mode, bool initiallySet = false);

  Event(Reset mode, bool initiallySet);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Clear();  // ResetEvent
  bool IsSet() const;
  // WAIT_OBJECT_0 when signalled, WAIT_TIMEOUT after timeoutMs (INFINITE waits forever).
  DWORD Wait(DWORD timeoutMs);

 private:
  const bool manual_;
  bool signalled_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
};

using EventPtr = std::shared_ptr<Event>;

// Recursive lock, entered and left by the same thread; usable with std::lock_guard.
#ifdef _WIN32
// On Windows a critical section of the system.
class CriticalSection {
 public:
  CriticalSection() { win32::InitializeLock(lock_); }
  ~CriticalSection() { win32::DeleteLock(lock_); }
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
  void Enter() { win32::EnterLock(lock_); }
  void Leave() { win32::LeaveLock(lock_); }
  bool TryEnter() { return win32::TryEnterLock(lock_); }
  void lock() { Enter(); }
  void unlock() { Leave(); }
  bool try_lock() { return TryEnter(); }

 private:
  win32::LockStorage lock_;
};
#else
class CriticalSection {
 public:
  void Enter() { mutex_.lock(); }
  void Leave() { mutex_.unlock(); }
  bool TryEnter() { return mutex_.try_lock(); }
  void lock() { Enter(); }
  void unlock() { Leave(); }
  bool try_lock() { return TryEnter(); }

 private:
  std::recursive_mutex mutex_;
};
#endif

// A thread running one body function. Created running or suspended; a
// suspended-created thread starts its body only at the first Resume() that
// brings the suspend count to zero. Suspension of a running body is
// cooperative: Suspend() takes effect when the body next calls Checkpoint(),
// which blocks while the count is above zero. Counts behave like
// SuspendThread/ResumeThread: both return the previous count.
class WorkerThread {
 public:
  using Body = std::function<DWORD()>;
  enum class Start { Running, Suspended };

  explicit WorkerThread(Body body, Start start = Start::Running);
  // Joins the thread. A thread that was never resumed ends without running its
  // body; a suspended body is released first so it can finish.
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  DWORD Suspend();
  DWORD Resume();
  // Called from inside a body: waits here while this worker is suspended.
  // Does nothing on threads that are not workers.
  static void Checkpoint();

  // WAIT_OBJECT_0 once the body has returned, WAIT_TIMEOUT otherwise.
  DWORD Wait(DWORD timeoutMs);
  void Join();
  // True from the start of the body until it returns.
  bool IsRunning() const;
  bool HasFinished() const;
  DWORD ExitCode() const;  // valid once finished

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace platform

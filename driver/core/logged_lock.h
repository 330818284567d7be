// A scope that holds a critical section and writes the "EnterCriticalSection"
// and "LeaveCriticalSection" lines of the diagnostic log under the holder's
// function name, so that every way out of the scope leaves the lock and logs
// it.
#pragma once

#include "driver/core/com_object.h"
#include "driver/diag/log.h"
#include "platform/threads.h"

namespace driver {

class LoggedLock {
 public:
  LoggedLock(platform::CriticalSection& lock, const char* function) : lock_(lock), function_(function) { Enter(); }
  ~LoggedLock() { Leave(); }
  LoggedLock(const LoggedLock&) = delete;
  LoggedLock& operator=(const LoggedLock&) = delete;

  // Runs wait() with the lock left (held once by this scope), then enters it
  // again.
  template <class Wait>
  void Unlocked(Wait&& wait) {
    Leave();
    wait();
    Enter();
  }

 private:
  void Enter() {
    WriteLog("[%s(%d)]EnterCriticalSection(%X)\n", function_, __LINE__, LogAddress(&lock_));
    lock_.Enter();
  }
  void Leave() {
    WriteLog("[%s(%d)]LeaveCriticalSection(%X)\n", function_, __LINE__, LogAddress(&lock_));
    lock_.Leave();
  }

  platform::CriticalSection& lock_;
  const char* const function_;
};

}  // namespace driver

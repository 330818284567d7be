#pragma once
// The one process-wide clock: tick counts, system time, local time, Sleep and
// the timed waits of platform/threads.h all read it. Tests install a
// SimulatedClock, on which Sleep returns at once and a timed wait ends as soon
// as simulated time passes its deadline, so hours of device time take
// milliseconds.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/win_types.h"

// 100-ns intervals since 1601-01-01 00:00 UTC, split in two 32-bit halves.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;      // 1..12
  WORD wDayOfWeek;  // 0 = Sunday
  WORD wDay;        // 1..31
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};

constexpr DWORD INFINITE = 0xFFFFFFFF;

// Windows-named entry points; all go through platform::CurrentClock().
DWORD GetTickCount();
ULONGLONG GetTickCount64();
void GetSystemTimeAsFileTime(FILETIME* fileTime);
void GetSystemTime(SYSTEMTIME* utc);
void GetLocalTime(SYSTEMTIME* local);
void Sleep(DWORD milliseconds);
BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime);
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime);

namespace platform {

// 100-ns units since 1601 as one number, and back.
std::uint64_t FileTimeToU64(const FILETIME& ft);
FILETIME U64ToFileTime(std::uint64_t value);

// Broken-down time of a 1601-based 100-ns count (no time zone applied).
SYSTEMTIME BreakDown(std::uint64_t fileTime);
// Inverse of BreakDown; day of week ignored. Dates before 1601 give 0.
std::uint64_t BuildUp(const SYSTEMTIME& st);

// The C library's ctime() text without the newline, e.g. "Mon Dec 14 09:39:22 2026".
std::string CtimeText(const SYSTEMTIME& local);

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since an arbitrary start; never goes backwards.
  virtual std::uint64_t TickCount64() = 0;
  // Current UTC time in 100-ns units since 1601.
  virtual std::uint64_t SystemTime() = 0;
  // Local broken-down time of a UTC 1601-based value.
  virtual SYSTEMTIME ToLocal(std::uint64_t utcFileTime) = 0;
  virtual void Sleep(DWORD milliseconds) = 0;
  // Blocks on cv (lock held by the caller, as for std::condition_variable)
  // until ready() is true or timeoutMs (INFINITE: never) has passed on this
  // clock. Returns ready() at the end. Whoever makes ready() true must notify
  // cv while holding the mutex.
  virtual bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, DWORD timeoutMs,
                       const std::function<bool()>& ready) = 0;
};

// Wall clock and steady clock of the machine; local time from the C library.
class RealClock final : public Clock {
 public:
  std::uint64_t TickCount64() override;
  std::uint64_t SystemTime() override;
  SYSTEMTIME ToLocal(std::uint64_t utcFileTime) override;
  void Sleep(DWORD milliseconds) override;
  bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, DWORD timeoutMs,
               const std::function<bool()>& ready) override;
};

// Time that moves only when told: Sleep(ms) and Advance(ms) move it forward
// at once (Sleep from any thread moves the one shared time). A timed wait ends
// when simulated time reaches its deadline; with AutoAdvanceWaits(true) a timed
// wait that is still unsatisfied after a short real grace period moves time to
// its own deadline itself, so a lone thread waiting hours returns at once.
class SimulatedClock final : public Clock {
 public:
  // Starts at the given local date and time; UTC = local - utcOffsetMinutes.
  explicit SimulatedClock(const SYSTEMTIME& localStart, int utcOffsetMinutes = 0, std::uint64_t startTicks = 1000);
  SimulatedClock();  // 2024-01-01 00:00:00 UTC, offset 0

  std::uint64_t TickCount64() override;
  std::uint64_t SystemTime() override;
  SYSTEMTIME ToLocal(std::uint64_t utcFileTime) override;
  void Sleep(DWORD milliseconds) override;
  bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, DWORD timeoutMs,
               const std::function<bool()>& ready) override;

  void Advance(std::uint64_t milliseconds);
  void AutoAdvanceWaits(bool on, DWORD realGraceMs = 20);
  // Total simulated milliseconds Sleep has been asked for (tests of polling).
  std::uint64_t SleptMilliseconds() const { return slept_.load(); }

 private:
  void AdvanceTo(std::uint64_t ticks);

  std::atomic<std::uint64_t> ticks_;
  std::uint64_t startTicks_;
  std::uint64_t startUtc_;
  std::int64_t offset100ns_;
  std::atomic<bool> autoAdvance_{false};
  std::atomic<DWORD> graceMs_{20};
  std::atomic<std::uint64_t> slept_{0};
};

// The clock in use (a RealClock until one is installed).
Clock& CurrentClock();
// Installs `clock` process-wide (nullptr: back to the real clock). The caller
// keeps it alive while installed.
void SetClock(Clock* clock);

// Installs a clock for one scope and restores the previous one.
class ScopedClock {
 public:
  explicit ScopedClock(Clock& clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* previous_;
};

}  // namespace platform

/*
 * Keeps time in 100 ns units since 1601 and serves it to the Windows-style time functions at the
 * end, which go through whichever clock is installed at the moment of the call. With none
 * installed they use the real clock, built on the system's own time sources. A simulated clock
 * derives everything from one atomic millisecond counter, so ticks, system time and timed waits
 * move together and only when something advances it. Calendar conversion is done here by pure
 * arithmetic, independent of the host's time zone unless the real clock is asked for local time.
 */
#include "platform/clock.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#ifdef _WIN32
#include "platform/win32/win32_api.h"
#endif

namespace platform {
namespace {

// These count 100 ns units, the resolution of FILETIME: 10,000 make one millisecond.
constexpr std::uint64_t kPerMs = 10'000;
constexpr std::uint64_t kPerSecond = 10'000'000;
constexpr std::uint64_t kPerDay = kPerSecond * 86'400;
constexpr std::int64_t kDays1601To1970 = 134'774;
constexpr std::uint64_t kUnixEpochAsFileTime = static_cast<std::uint64_t>(kDays1601To1970) * kPerDay;

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so the leap day falls at the end of a year and needs no special case;
  // January and February belong to the year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March. For 1970-01-01 the shifted month is 10, giving 1532 / 5 = 306; with era 4
  // and year 369 of that era the sum is 584388 + 135080 - 719468 = 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // Division truncates toward zero, so negative days are moved down first to land in the right
  // 400-year era of 146097 days.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days accumulated so far, so that dividing by 365 cannot run into the next
  // year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // Months 1 and 2 close the March-based year, so the calendar year is one higher.
  y += m <= 2;
}

RealClock g_realClock;
std::atomic<Clock*> g_clock{nullptr};

}  // namespace

std::uint64_t FileTimeToU64(const FILETIME& ft) {
  // The high half is widened before the shift; shifting a 32-bit value by 32 would be undefined.
  return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

FILETIME U64ToFileTime(std::uint64_t value) {
  return FILETIME{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

SYSTEMTIME BreakDown(std::uint64_t fileTime) {
  const auto days1601 = static_cast<std::int64_t>(fileTime / kPerDay);
  const std::uint64_t inDay = fileTime % kPerDay;
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days1601 - kDays1601To1970, y, m, d);
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(y);
  st.wMonth = static_cast<WORD>(m);
  st.wDay = static_cast<WORD>(d);
  st.wDayOfWeek = static_cast<WORD>((days1601 + 1) % 7);  // 1601-01-01 was a Monday
  st.wHour = static_cast<WORD>(inDay / (3600 * kPerSecond));
  st.wMinute = static_cast<WORD>(inDay / (60 * kPerSecond) % 60);
  st.wSecond = static_cast<WORD>(inDay / kPerSecond % 60);
  st.wMilliseconds = static_cast<WORD>(inDay / kPerMs % 1000);
  return st;
}

std::uint64_t BuildUp(const SYSTEMTIME& st) {
  const std::int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) + kDays1601To1970;
  // Dates before 1601 cannot be expressed in the unsigned count and become 0, the same value as
  // 1601-01-01 itself.
  if (days < 0) return 0;
  return static_cast<std::uint64_t>(days) * kPerDay + st.wHour * 3600 * kPerSecond + st.wMinute * 60 * kPerSecond +
         st.wSecond * kPerSecond + st.wMilliseconds * kPerMs;
}

std::string CtimeText(const SYSTEMTIME& t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[64];
  // The remainders keep both table indexes in range whatever the fields hold; month 1 gives (1 +
  // 11) % 12 = 0, "Jan".
  std::snprintf(text, sizeof text, "%s %s %2u %02u:%02u:%02u %u", kDays[t.wDayOfWeek % 7],
                kMonths[(t.wMonth + 11) % 12], t.wDay, t.wHour, t.wMinute, t.wSecond, t.wYear);
  return text;
}

// ---------------------------------------------------------------- RealClock
#ifdef _WIN32
// The system's tick count, system time, time zone and Sleep.
std::uint64_t RealClock::TickCount64() {
  return win32::TickCount64();
}

std::uint64_t RealClock::SystemTime() {
  return win32::SystemFileTime();
}

SYSTEMTIME RealClock::ToLocal(std::uint64_t utc) {
  std::uint16_t f[8];
  // Falls back to UTC when the system cannot convert the time.
  if (!win32::UtcToLocal(utc, f)) return BreakDown(utc);
  return SYSTEMTIME{f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]};
}

void RealClock::Sleep(DWORD milliseconds) {
  win32::SleepMilliseconds(milliseconds);
}
#else
std::uint64_t RealClock::TickCount64() {
  using namespace std::chrono;
  // The steady clock does not jump when the wall clock is set, so tick differences stay valid as
  // durations.
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::uint64_t RealClock::SystemTime() {
  using namespace std::chrono;
  const auto since1970 = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  return kUnixEpochAsFileTime + static_cast<std::uint64_t>(since1970) * 10;
}

SYSTEMTIME RealClock::ToLocal(std::uint64_t utc) {
  // Times before 1970 are returned as UTC, since the unsigned subtraction below would wrap.
  if (utc < kUnixEpochAsFileTime) return BreakDown(utc);
  const auto seconds = static_cast<std::time_t>((utc - kUnixEpochAsFileTime) / kPerSecond);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(tm.tm_year + 1900);
  st.wMonth = static_cast<WORD>(tm.tm_mon + 1);
  st.wDayOfWeek = static_cast<WORD>(tm.tm_wday);
  st.wDay = static_cast<WORD>(tm.tm_mday);
  st.wHour = static_cast<WORD>(tm.tm_hour);
  st.wMinute = static_cast<WORD>(tm.tm_min);
  st.wSecond = static_cast<WORD>(tm.tm_sec);
  // tm has no fraction of a second, so the milliseconds come from the original value; the 1970
  // offset is whole seconds and does not disturb them.
  st.wMilliseconds = static_cast<WORD>(utc / kPerMs % 1000);
  return st;
}

void RealClock::Sleep(DWORD milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
#endif

bool RealClock::WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, DWORD timeoutMs,
                        const std::function<bool()>& ready) {
  if (timeoutMs == INFINITE) {
    cv.wait(lock, ready);
    return true;
  }
  // Returns the condition's value at the end, so a condition met right at the timeout still counts
  // as success.
  return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
}

// ---------------------------------------------------------------- SimulatedClock
SimulatedClock::SimulatedClock(const SYSTEMTIME& localStart, int utcOffsetMinutes, std::uint64_t startTicks)
    : ticks_(startTicks),
      startTicks_(startTicks),
      startUtc_(BuildUp(localStart) -
                static_cast<std::uint64_t>(static_cast<std::int64_t>(utcOffsetMinutes) * 60) * kPerSecond),
      offset100ns_(static_cast<std::int64_t>(utcOffsetMinutes) * 60 * static_cast<std::int64_t>(kPerSecond)) {}

// The third field is the weekday: Monday, 1 January 2024, midnight local time.
SimulatedClock::SimulatedClock() : SimulatedClock(SYSTEMTIME{2024, 1, 1, 1, 0, 0, 0, 0}) {}

std::uint64_t SimulatedClock::TickCount64() {
  return ticks_.load();
}

std::uint64_t SimulatedClock::SystemTime() {
  return startUtc_ + (ticks_.load() - startTicks_) * kPerMs;
}

SYSTEMTIME SimulatedClock::ToLocal(std::uint64_t utc) {
  return BreakDown(static_cast<std::uint64_t>(static_cast<std::int64_t>(utc) + offset100ns_));
}

void SimulatedClock::Sleep(DWORD milliseconds) {
  // Adds up the requested time and moves the clock by it, without blocking for that long.
  slept_ += milliseconds;
  Advance(milliseconds);
  std::this_thread::yield();  // lets other threads observe the new time
}

void SimulatedClock::Advance(std::uint64_t milliseconds) {
  ticks_ += milliseconds;
}

void SimulatedClock::AdvanceTo(std::uint64_t target) {
  std::uint64_t now = ticks_.load();
  // A failed exchange reloads `now`, so if another thread has already passed the target the loop
  // ends and time never moves backwards.
  while (now < target && !ticks_.compare_exchange_weak(now, target)) {
  }
}

void SimulatedClock::AutoAdvanceWaits(bool on, DWORD realGraceMs) {
  // The grace period is set before the switch; a wait already running keeps the grace it read at
  // its start but does notice the switch.
  graceMs_ = realGraceMs;
  autoAdvance_ = on;
}

bool SimulatedClock::WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, DWORD timeoutMs,
                             const std::function<bool()>& ready) {
  if (timeoutMs == INFINITE) {
    cv.wait(lock, ready);
    return true;
  }
  // The deadline is in simulated time, the grace period in real time. At tick 1000 with a timeout
  // of 500 and a grace of 20, an unmet wait jumps the clock to 1500 after about 20 real
  // milliseconds.
  const std::uint64_t deadline = ticks_.load() + timeoutMs;
  const auto graceEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs_.load());
  // Simulated time moves without notifying anyone, so the wait looks at it in
  // short real slices; a Set() still wakes the waiter at once.
  while (!ready()) {
    if (ticks_.load() >= deadline) return ready();
    if (autoAdvance_.load() && std::chrono::steady_clock::now() >= graceEnd) {
      AdvanceTo(deadline);
      continue;
    }
    // Releases the lock while waiting, which lets another thread change what `ready` looks at.
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }
  return true;
}

// ---------------------------------------------------------------- installation
Clock& CurrentClock() {
  Clock* clock = g_clock.load(std::memory_order_acquire);
  // The acquire load pairs with the release store in SetClock, so a thread that sees the new clock
  // also sees it fully constructed.
  return clock != nullptr ? *clock : g_realClock;
}

void SetClock(Clock* clock) {
  // Only the pointer is kept: the clock must outlive its installation. Null brings back the real
  // clock.
  g_clock.store(clock, std::memory_order_release);
}

ScopedClock::ScopedClock(Clock& clock) : previous_(g_clock.load()) {
  SetClock(&clock);
}

ScopedClock::~ScopedClock() {
  // Nested scopes must end in reverse order, or an outer clock's predecessor is replaced by a
  // stale pointer.
  SetClock(previous_);
}

}  // namespace platform

// ---------------------------------------------------------------- Windows names
DWORD GetTickCount() {
  // Keeps the low 32 bits, so the value wraps to 0 after 2^32 ms, about 49.7 days; unsigned
  // differences survive one wrap.
  return static_cast<DWORD>(platform::CurrentClock().TickCount64());
}

ULONGLONG GetTickCount64() {
  return platform::CurrentClock().TickCount64();
}

void GetSystemTimeAsFileTime(FILETIME* fileTime) {
  *fileTime = platform::U64ToFileTime(platform::CurrentClock().SystemTime());
}

void GetSystemTime(SYSTEMTIME* utc) {
  *utc = platform::BreakDown(platform::CurrentClock().SystemTime());
}

void GetLocalTime(SYSTEMTIME* local) {
  // Fetched once, so the time and its conversion to local come from the same clock even if another
  // is installed in between.
  platform::Clock& clock = platform::CurrentClock();
  *local = clock.ToLocal(clock.SystemTime());
}

void Sleep(DWORD milliseconds) {
  platform::CurrentClock().Sleep(milliseconds);
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime) {
  if (fileTime == nullptr || systemTime == nullptr) return FALSE;
  *systemTime = platform::BreakDown(platform::FileTimeToU64(*fileTime));
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* fileTime) {
  // The weekday is neither checked nor used. Years before 1601 are refused here because BuildUp
  // would turn them into 0; on refusal the output is left untouched.
  if (st == nullptr || fileTime == nullptr || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 || st->wDay > 31 ||
      st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999 || st->wYear < 1601) {
    return FALSE;
  }
  *fileTime = platform::U64ToFileTime(platform::BuildUp(*st));
  return TRUE;
}

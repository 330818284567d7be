// The process clock: calendar arithmetic, simulated time and timed waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/clock.h"
#include "platform/threads.h"

namespace {

// Exercises the clock behind the Windows-style time calls. Calendar conversion is checked on its
// own first. The other tests create a SimulatedClock and install it with a ScopedClock, after
// which GetLocalTime, GetTickCount64, Sleep and Event waits go by simulated time until the scope
// ends. The ScopedClock is declared after its clock so that it is destroyed first. Simulated time
// moves by Sleep, Advance or a wait that advances it, while std::this_thread::sleep_for still
// takes real time.
constexpr DWORD kTenHoursMs = 36000u * 1000u;

TEST(Calendar, BreakDownAndBuildUpAgree) {
  struct Case {
    SYSTEMTIME t;  // year, month, true day of week, day, time
    const char* ctime;
  } cases[] = {
      {{1601, 1, 1, 1, 0, 0, 0, 0}, "Mon Jan  1 00:00:00 1601"},
      {{1970, 1, 4, 1, 0, 0, 0, 0}, "Thu Jan  1 00:00:00 1970"},
      {{2000, 2, 2, 29, 23, 59, 59, 999}, "Tue Feb 29 23:59:59 2000"},
      {{2024, 3, 2, 5, 7, 8, 9, 0}, "Tue Mar  5 07:08:09 2024"},
      {{2026, 12, 1, 14, 9, 39, 22, 500}, "Mon Dec 14 09:39:22 2026"},
  };
  // The FILETIME between the two calls counts 100 ns steps from 1601, so the first case sits at
  // its zero. 29 February 2000 covers a century year that is a leap year, being divisible by 400.
  for (const Case& c : cases) {
    const std::uint64_t ft = platform::BuildUp(c.t);
    const SYSTEMTIME back = platform::BreakDown(ft);
    EXPECT_EQ(back.wYear, c.t.wYear);
    EXPECT_EQ(back.wMonth, c.t.wMonth);
    EXPECT_EQ(back.wDay, c.t.wDay);
    EXPECT_EQ(back.wDayOfWeek, c.t.wDayOfWeek) << c.ctime;
    EXPECT_EQ(back.wHour, c.t.wHour);
    EXPECT_EQ(back.wMinute, c.t.wMinute);
    EXPECT_EQ(back.wSecond, c.t.wSecond);
    EXPECT_EQ(back.wMilliseconds, c.t.wMilliseconds);
    EXPECT_EQ(platform::CtimeText(back), c.ctime);
  }
  // The Unix epoch as a FILETIME, the constant every Windows conversion uses.
  EXPECT_EQ(platform::BuildUp({1970, 1, 4, 1, 0, 0, 0, 0}), 116444736000000000ull);
}

TEST(SimulatedClock, ReportsItsLocalStartAndUtc) {
  // The day of week is passed as 0 but must be reported as 2, Tuesday: it is worked out from the
  // date. UTC is the local time minus the offset, 07:08:09 less 60 minutes.
  platform::SimulatedClock clock({2024, 3, 0, 5, 7, 8, 9, 0}, /*utcOffsetMinutes=*/60);
  platform::ScopedClock use(clock);
  SYSTEMTIME local{}, utc{};
  GetLocalTime(&local);
  GetSystemTime(&utc);
  EXPECT_EQ(local.wHour, 7);
  EXPECT_EQ(local.wMinute, 8);
  EXPECT_EQ(local.wSecond, 9);
  EXPECT_EQ(local.wDayOfWeek, 2);
  EXPECT_EQ(utc.wHour, 6);
  FILETIME ft{};
  GetSystemTimeAsFileTime(&ft);
  // 2024-03-05 06:08:09 UTC = Unix 1709618889.
  EXPECT_EQ(platform::FileTimeToU64(ft), 116444736000000000ull + 1709618889ull * 10000000ull);
}

TEST(SimulatedClock, SleepMovesTimeInstantly) {
  platform::SimulatedClock clock;
  platform::ScopedClock use(clock);
  const ULONGLONG t0 = GetTickCount64();
  FILETIME f0{}, f1{};
  GetSystemTimeAsFileTime(&f0);
  const auto realStart = std::chrono::steady_clock::now();
  for (int i = 0; i < 360; ++i) Sleep(100'000);  // ten hours of polling
  // A real sleep would take ten hours; a minute leaves room for a busy machine, where every
  // Sleep's yield may wait out another process's time slice.
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(60));
  EXPECT_EQ(GetTickCount64() - t0, kTenHoursMs);
  GetSystemTimeAsFileTime(&f1);
  // FILETIME has 10,000 steps to a millisecond. The product, 360,000,000,000, does not fit in 32
  // bits, hence the widening before the multiplication.
  EXPECT_EQ(platform::FileTimeToU64(f1) - platform::FileTimeToU64(f0), std::uint64_t{kTenHoursMs} * 10'000);
  EXPECT_EQ(clock.SleptMilliseconds(), kTenHoursMs);
}

TEST(SimulatedClock, TickCountWrapsAt32Bits) {
  platform::SimulatedClock clock({2024, 1, 1, 1, 0, 0, 0, 0}, 0, 0xFFFFFFF0ull);
  platform::ScopedClock use(clock);
  EXPECT_EQ(GetTickCount(), 0xFFFFFFF0u);
  // 0xFFFFFFF0 + 0x20 is 0x100000010, of which GetTickCount returns the low 32 bits, 0x10.
  Sleep(0x20);
  EXPECT_EQ(GetTickCount(), 0x10u);
  EXPECT_EQ(GetTickCount64(), 0x100000010ull);
}

TEST(SimulatedClock, TimedWaitEndsWhenAnotherThreadAdvancesTime) {
  platform::SimulatedClock clock;
  platform::ScopedClock use(clock);
  auto event = platform::Event::Create(platform::Event::Reset::Manual);
  // 0xDEAD is neither WAIT_OBJECT_0 nor WAIT_TIMEOUT, so it shows that Wait has not returned yet.
  std::atomic<DWORD> result{0xDEAD};
  std::thread waiter([&] { result = event->Wait(kTenHoursMs); });
  // Real time, to let the waiter get into Wait: its deadline counts from the simulated time at
  // which the wait begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(result.load(), 0xDEADu) << "must not end before simulated time passes";
  clock.Advance(kTenHoursMs - 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(result.load(), 0xDEADu) << "one millisecond short of the deadline";
  clock.Advance(1);
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_TIMEOUT);
}

TEST(SimulatedClock, AutoAdvanceLetsALoneWaiterTimeOutAtOnce) {
  platform::SimulatedClock clock;
  // No other thread advances this clock, so without this the first wait below, on an event not yet
  // set, would not end.
  clock.AutoAdvanceWaits(true, /*realGraceMs=*/5);
  platform::ScopedClock use(clock);
  auto event = platform::Event::Create(platform::Event::Reset::Auto);
  const ULONGLONG t0 = GetTickCount64();
  EXPECT_EQ(event->Wait(kTenHoursMs), WAIT_TIMEOUT);
  EXPECT_EQ(GetTickCount64() - t0, kTenHoursMs);
  event->Set();
  EXPECT_EQ(event->Wait(kTenHoursMs), WAIT_OBJECT_0);
  EXPECT_EQ(GetTickCount64() - t0, kTenHoursMs) << "a signalled wait takes no simulated time";
}

TEST(SimulatedClock, ScopedClockRestoresThePreviousClock) {
  platform::SimulatedClock outer({2030, 1, 0, 1, 0, 0, 0, 0});
  platform::SimulatedClock inner({2040, 1, 0, 1, 0, 0, 0, 0});
  SYSTEMTIME t{};
  {
    platform::ScopedClock a(outer);
    {
      platform::ScopedClock b(inner);
      GetLocalTime(&t);
      EXPECT_EQ(t.wYear, 2040);
    }
    GetLocalTime(&t);
    EXPECT_EQ(t.wYear, 2030);
  }
  GetLocalTime(&t);
  // Neither 2030 nor 2040 is inside this range, so a simulated clock left installed would be
  // noticed.
  EXPECT_GE(t.wYear, 2024) << "back on the machine's clock";
  EXPECT_LT(t.wYear, 2030);
}

}  // namespace

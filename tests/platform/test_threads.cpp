// Events, critical sections and worker threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/threads.h"

namespace {

using platform::Event;
using platform::WorkerThread;
using namespace std::chrono_literals;

// Polls a condition in real time; tests use it where a thread must reach a state.
template <typename F>
bool Eventually(F condition) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}

TEST(Event, ManualResetReleasesEveryWaiterAndStaysSet) {
  auto event = Event::Create(Event::Reset::Manual);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([event, &woken] {
      if (event->Wait(INFINITE) == WAIT_OBJECT_0) ++woken;
    });
  event->Set();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 4);
  EXPECT_EQ(event->Wait(0), WAIT_OBJECT_0);
  event->Clear();
  EXPECT_EQ(event->Wait(0), WAIT_TIMEOUT);
}

TEST(Event, AutoResetReleasesOneWaiterPerSignal) {
  auto event = Event::Create(Event::Reset::Auto);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([event, &woken] {
      if (event->Wait(1000) == WAIT_OBJECT_0) ++woken;
    });
  event->Set();
  ASSERT_TRUE(Eventually([&] { return woken.load() == 1; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(woken.load(), 1);
  event->Set();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 2) << "the third waiter times out";
  EXPECT_FALSE(event->IsSet());
}

TEST(Event, AutoResetSignalsDoNotAccumulate) {
  auto event = Event::Create(Event::Reset::Auto, /*initiallySet=*/true);
  event->Set();
  EXPECT_EQ(event->Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(event->Wait(0), WAIT_TIMEOUT);
}

TEST(Event, WaiterKeepsTheEventAliveAfterTheOwnerDropsIt) {
  // The owner signals and releases its reference at once, as a busy state does
  // when a capture ends; waiters still holding copies must return normally.
  for (int round = 0; round < 50; ++round) {
    auto owner = Event::Create(Event::Reset::Manual);
    std::vector<std::thread> waiters;
    std::atomic<int> done{0};
    for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([copy = owner, &done] {
        if (copy->Wait(INFINITE) == WAIT_OBJECT_0) ++done;
      });
    }
    owner->Set();
    owner.reset();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(done.load(), 3);
  }
}

TEST(CriticalSection, IsRecursiveAndExcludesOtherThreads) {
  platform::CriticalSection cs;
  cs.Enter();
  cs.Enter();
  std::atomic<bool> otherGot{false};
  std::thread other([&] {
    otherGot = cs.TryEnter();
    if (otherGot) cs.Leave();
  });
  other.join();
  EXPECT_FALSE(otherGot.load());
  cs.Leave();
  cs.Leave();
  std::thread again([&] {
    std::lock_guard<platform::CriticalSection> lock(cs);
    otherGot = true;
  });
  again.join();
  EXPECT_TRUE(otherGot.load());
}

TEST(WorkerThread, SuspendedThreadRunsOnlyAfterResume) {
  std::atomic<bool> ran{false};
  WorkerThread worker(
      [&] {
        ran = true;
        return DWORD{7};
      },
      WorkerThread::Start::Suspended);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ran.load());
  EXPECT_FALSE(worker.IsRunning());
  EXPECT_EQ(worker.Wait(0), WAIT_TIMEOUT);
  EXPECT_EQ(worker.Resume(), 1u);
  worker.Join();
  EXPECT_TRUE(ran.load());
  EXPECT_TRUE(worker.HasFinished());
  EXPECT_EQ(worker.ExitCode(), 7u);
  EXPECT_EQ(worker.Wait(0), WAIT_OBJECT_0);
}

TEST(WorkerThread, NeverResumedThreadEndsWithoutRunningItsBody) {
  std::atomic<bool> ran{false};
  {
    WorkerThread worker(
        [&] {
          ran = true;
          return DWORD{0};
        },
        WorkerThread::Start::Suspended);
  }
  EXPECT_FALSE(ran.load());
}

TEST(WorkerThread, SuspendTakesHoldAtTheNextCheckpoint) {
  std::atomic<bool> stop{false};
  std::atomic<long> laps{0};
  WorkerThread worker([&] {
    while (!stop) {
      WorkerThread::Checkpoint();
      ++laps;
    }
    return DWORD{0};
  });
  ASSERT_TRUE(Eventually([&] { return laps.load() > 10; }));
  EXPECT_EQ(worker.Suspend(), 0u);
  EXPECT_EQ(worker.Suspend(), 1u);
  std::this_thread::sleep_for(10ms);
  const long frozen = laps.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_LE(laps.load(), frozen + 1) << "at most the lap in progress completes";
  EXPECT_EQ(worker.Resume(), 2u);
  std::this_thread::sleep_for(10ms);
  EXPECT_LE(laps.load(), frozen + 1) << "still suspended once";
  EXPECT_EQ(worker.Resume(), 1u);
  ASSERT_TRUE(Eventually([&] { return laps.load() > frozen + 10; }));
  stop = true;
  worker.Join();
  EXPECT_FALSE(worker.IsRunning());
}

TEST(WorkerThread, TimedWaitFollowsTheSimulatedClock) {
  platform::SimulatedClock clock;
  clock.AutoAdvanceWaits(true, 5);
  platform::ScopedClock use(clock);
  auto release = Event::Create(Event::Reset::Manual);
  WorkerThread worker([release] { return release->Wait(INFINITE); });
  const ULONGLONG t0 = GetTickCount64();
  EXPECT_EQ(worker.Wait(5000), WAIT_TIMEOUT);
  EXPECT_EQ(GetTickCount64() - t0, 5000u);
  release->Set();
  EXPECT_EQ(worker.Wait(INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(worker.ExitCode(), WAIT_OBJECT_0);
}

}  // namespace

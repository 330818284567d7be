// Requests through the framework host: the queue, exactly-once completion,
// cancellation and its races, queue stop, device removal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "host/umdf/umdf_host.h"
#include "tests/host/umdf/test_driver.h"

namespace host::umdf {
namespace {

using testing::kTestInterface;
using testing::TestDriverEntry;
constexpr HRESULT kAborted = HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED);
constexpr HRESULT kNotConnected = HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);

// The client wakes at the first completion; what the driver does after it shows a
// moment later.
template <class Pred>
bool Eventually(Pred pred) {
  // Sleeps 1 ms up to 2000 times, so a condition that never comes true fails after two seconds or
  // a little more. The predicate is asked once more at the end, so a change during the last sleep
  // still counts.
  for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return pred();
}

// Puts an in-process driver, one device and an open handle in place, but leaves the hardware
// unprepared. The queue starts only in the driver's OnPrepareHardware, so a test decides with
// Prepare() when its requests begin to reach the driver.
class HostRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    entry_ = MakeRef<TestDriverEntry>();
    ASSERT_EQ(host_.UseDriver(entry_.get()), S_OK);
    // AddDevice runs OnDeviceAdd, which fills entry_->device. Before this succeeds, driver() would
    // dereference an empty reference.
    ASSERT_EQ(host_.AddDevice(nullptr, &node_), S_OK);
    ASSERT_EQ(host_.Open(kTestInterface, &handle_), S_OK);
  }
  // A failed ASSERT here leaves only this helper; the calling test carries on.
  void Prepare() { ASSERT_EQ(host_.PrepareHardware(*node_), S_OK); }
  testing::TestDriverDevice& driver() { return *entry_->device; }

  UmdfHost host_;
  Ref<TestDriverEntry> entry_;
  std::shared_ptr<DeviceNode> node_;
  std::unique_ptr<DeviceHandle> handle_;
};

TEST_F(HostRequestTest, RequestsWaitForTheQueueToStartAndReturnTheReportedBytes) {
  const std::vector<std::uint8_t> input{1, 2, 3, 4, 5};
  auto early = handle_->Submit(testing::kEcho, input, 16);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(early->Done()) << "delivered before hardware preparation started the queue";
  Prepare();
  IoResult r = early->Wait();
  EXPECT_EQ(r.status, S_OK);
  EXPECT_EQ(r.information, 5u);
  EXPECT_EQ(r.output, input);
  // The driver echoes min(input, output) bytes: five in and room for three gives 1, 2, 3.
  EXPECT_EQ(handle_->Control(testing::kEcho, input, 3).output, (std::vector<std::uint8_t>{1, 2, 3}));
  // An unknown code ends in the driver's default branch. Completing with a failure status breaks
  // no rule, so the error list stays empty.
  EXPECT_EQ(handle_->Control(0x9999, {}, 0).status, HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION));
  EXPECT_TRUE(host_.Errors().Empty()) << host_.Errors().Text();
}

TEST_F(HostRequestTest, ParallelQueueRunsHandlersConcurrently) {
  Prepare();
  auto a = handle_->Submit(testing::kBlock, {}, 0);
  auto b = handle_->Submit(testing::kBlock, {}, 0);
  auto c = handle_->Submit(testing::kBlock, {}, 0);
  driver().WaitBlocked(3);  // would hang on a queue that delivers one at a time
  driver().Unblock();
  for (auto* p : {&a, &b, &c}) EXPECT_EQ((*p)->Wait().status, S_OK);
  // blocked_ falls again as the handlers leave, so the peak is what can still be checked once they
  // are done.
  EXPECT_EQ(driver().maxBlocked.load(), 3);
}

TEST_F(HostRequestTest, DriverRuleBreaksAreRecordedAndTheFirstCompletionStands) {
  Prepare();
  struct Case {
    std::uint32_t code;
    HRESULT status;
    std::size_t information;
    const char* error;
  } cases[] = {
      {testing::kCompleteTwice, S_OK, 0, "completed twice"},
      {testing::kTooMuch, S_OK, 8, "beyond its 8-byte output buffer"},
  };
  for (const auto& c : cases) {
    // The rows share one host and its error list grows, so each row looks for exactly one entry
    // more than it found.
    std::size_t before = host_.Errors().All().size();
    // With 8 bytes of room kTooMuch reports 8 + 1 = 9, and the client is told 8. For
    // kCompleteTwice the S_OK of the first call stands against the later E_FAIL.
    IoResult r = handle_->Control(c.code, {}, 8);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.information, c.information);
    // The second Complete may run after the client has woken, hence the polling. It is an ASSERT
    // because back() below needs a non-empty list.
    ASSERT_TRUE(Eventually([&] { return host_.Errors().All().size() == before + 1; })) << c.error;
    auto errors = host_.Errors().All();
    EXPECT_NE(errors.back().find(c.error), std::string::npos) << errors.back();
  }
}

TEST_F(HostRequestTest, CancellingAPendingRequestRunsOnCancelOnceAndItOwnsTheCompletion) {
  Prepare();
  auto p = handle_->Submit(testing::kPend, {}, 24);
  while (driver().PendingCount() == 0) std::this_thread::yield();
  // The loop above waits until the driver has marked and listed the request. Cancelled earlier, it
  // could end in the queue without OnCancel, and the count of 1 below would not hold.
  EXPECT_TRUE(p->Cancel());
  IoResult r = p->Wait();
  EXPECT_EQ(r.status, kAborted);
  EXPECT_EQ(driver().cancels.load(), 1);
  EXPECT_FALSE(p->Cancel()) << "a completed request cannot be cancelled again";
  // OnCancel took the request out of pending_, so the driver finds nothing left to complete.
  EXPECT_EQ(driver().CompletePending(S_OK), 0);
  EXPECT_TRUE(host_.Errors().Empty()) << host_.Errors().Text();
}

TEST_F(HostRequestTest, ARequestCancelledBeforeItIsMarkedGetsOnCancelFromMarkCancelable) {
  Prepare();
  auto p = handle_->Submit(testing::kPendLater, {}, 0);
  // Gives the request time to reach the handler, which then waits for AllowMark(). If it were
  // still queued, the cancellation would end it there and the driver would never see it.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The cancellation is accepted although there is no callback to run yet. It takes effect when
  // Pend calls MarkCancelable: OnCancel runs inside that call, re-enters the recursive mutex and
  // clears marking_.
  EXPECT_TRUE(p->Cancel());
  driver().AllowMark();
  EXPECT_EQ(p->Wait().status, kAborted);
  // The client wakes when OnCancel completes the request, which is before Pend gets to set this
  // flag.
  EXPECT_TRUE(Eventually([&] { return driver().cancelledWhileMarking.load(); }));
  EXPECT_EQ(driver().cancels.load(), 1);
  EXPECT_TRUE(host_.Errors().Empty()) << host_.Errors().Text();
}

TEST_F(HostRequestTest, ARequestCancelledInAStoppedQueueNeverReachesTheDriver) {
  auto p = handle_->Submit(testing::kPend, {}, 0);
  EXPECT_TRUE(p->Cancel());
  EXPECT_EQ(p->Wait().status, kAborted);
  Prepare();
  // Time for a wrongly kept request to show up in the driver after the queue has started.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(driver().PendingCount(), 0u);
  EXPECT_EQ(driver().cancels.load(), 0);
}

// The driver's own completion and the client's cancellation race; whichever wins,
// every request completes exactly once.
TEST_F(HostRequestTest, CompletionAndCancellationRacesCompleteEachRequestOnce) {
  Prepare();
  constexpr int kRounds = 300;
  int aborted = 0, finished = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto p = handle_->Submit(testing::kPend, {}, 0);
    while (driver().PendingCount() == 0 && !p->Done()) std::this_thread::yield();
    // CompletePending takes the list first and then unmarks the request. If UnmarkCancelable says
    // the cancellation owns it, the driver skips it and OnCancel completes it; otherwise it ends
    // with S_OK and the cancellation comes too late.
    std::thread completer([&] { driver().CompletePending(S_OK); });
    std::thread canceller([&] { p->Cancel(); });
    // Both threads end before the next round, so neither can touch the next request.
    completer.join();
    canceller.join();
    IoResult r = p->Wait();
    (r.status == kAborted ? aborted : finished)++;
  }
  EXPECT_EQ(aborted + finished, kRounds);
  // OnCancel counts before it completes, so the number is settled once the waits are over. An
  // aborted result without a callback, or a callback without an aborted result, would show here.
  EXPECT_EQ(driver().cancels.load(), aborted);
  EXPECT_TRUE(host_.Errors().Empty()) << host_.Errors().Text();
}

// Many clients at once, with a "capture thread" completing pending requests while the
// clients cancel some of them. FP_HOST_STRESS sets the number of requests per client.
TEST_F(HostRequestTest, ManyClientsCompletingAndCancellingLeaveNoRequestBehind) {
  Prepare();
  const char* env = std::getenv("FP_HOST_STRESS");
  // atoi gives 0 for text that is no number, and max turns that into one request per client.
  const int perClient = env != nullptr ? std::max(1, std::atoi(env)) : 500;
  constexpr int kClients = 4;
  std::atomic<bool> running{true};
  std::thread capture([&] {
    while (running) {
      driver().CompletePending(S_OK);
      std::this_thread::yield();
    }
  });
  std::atomic<int> aborted{0}, echoed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      std::vector<std::shared_ptr<PendingIo>> mine;
      for (int i = 0; i < perClient; ++i) {
        const std::uint8_t tag = static_cast<std::uint8_t>(i);
        auto p = handle_->Submit(i % 3 == 0 ? testing::kEcho : testing::kPend, std::vector<std::uint8_t>{tag}, 1);
        // Half of the requests are cancelled straight after submission, so it may hit them in the
        // queue, in the driver or already completed. Adding c makes neighbouring clients cancel
        // opposite halves.
        if ((i + c) % 2 == 0) p->Cancel();
        mine.push_back(std::move(p));
      }
      // Waits only after all submissions, so that many requests are under way together.
      for (auto& p : mine) {
        IoResult r = p->Wait();
        if (r.status == kAborted) ++aborted;
        if (r.information == 1) ++echoed;
      }
    });
  }
  for (auto& t : clients) t.join();
  // The capture thread must run until the clients have joined: it alone completes the kPend
  // requests nobody cancelled, and their waits would otherwise not end.
  running = false;
  capture.join();
  // Echoes are i = 0, 3, 6 and so on, a third rounded up: 500 per client gives 502 / 3 = 167, and
  // 668 for four. This is an upper limit, as a cancelled echo may never run.
  const int echoes = kClients * ((perClient + 2) / 3);
  EXPECT_LE(echoed.load(), echoes);
  // A request cancelled while still queued is aborted without OnCancel, so the clients may see
  // more aborts than the driver.
  EXPECT_GE(aborted.load(), driver().cancels.load());
  EXPECT_EQ(driver().PendingCount(), 0u);
  EXPECT_TRUE(host_.Errors().Empty()) << host_.Errors().Text();
}

TEST_F(HostRequestTest, StopSynchronouslyWaitsForHandedOutRequests) {
  Prepare();
  auto p = handle_->Submit(testing::kPend, {}, 0);
  while (driver().PendingCount() == 0) std::this_thread::yield();
  std::atomic<bool> stopped{false};
  // Needs its own thread, because the call blocks until the main thread completes p below.
  std::thread stopper([&] {
    driver().queue->StopSynchronously();
    stopped = true;
  });
  // However slowly the stopper starts, the queue stops handing out before the next request.
  while (node_->device()->IoctlQueue()->Started()) std::this_thread::yield();
  EXPECT_FALSE(stopped.load()) << "the handed-out request is still under way";
  auto later = handle_->Submit(testing::kEcho, {}, 0);  // stays queued while stopped
  driver().CompletePending(S_OK);
  stopper.join();
  EXPECT_EQ(p->Wait().status, S_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(later->Done());
  driver().queue->Start();
  EXPECT_EQ(later->Wait().status, S_OK);
}

TEST_F(HostRequestTest, ReleaseEndsPendingRequestsAndRemovalFailsTheRest) {
  Prepare();
  auto pending = handle_->Submit(testing::kPend, {}, 0);
  while (driver().PendingCount() == 0) std::this_thread::yield();
  // OnReleaseHardware completes the pending requests before it stops the queue. In the other order
  // the stop would wait for a request that nobody ends.
  ASSERT_EQ(host_.ReleaseHardware(*node_), S_OK);
  EXPECT_EQ(pending->Wait().status, HRESULT_FROM_WIN32(ERROR_CANCELLED));
  EXPECT_EQ(driver().released.load(), 1);
  auto queued = handle_->Submit(testing::kEcho, {}, 0);  // the queue is stopped now
  host_.RemoveDevice(*node_);
  // This request never reached the driver, so the removal ends it with another status than the
  // driver gave the pending one.
  EXPECT_EQ(queued->Wait().status, kNotConnected);
  EXPECT_EQ(handle_->Control(testing::kEcho, {}, 0).status, kNotConnected);
  std::unique_ptr<DeviceHandle> again;
  EXPECT_EQ(host_.Open(kTestInterface, &again), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(host_.Errors().Empty()) << host_.Errors().Text();
}

TEST_F(HostRequestTest, ARequestTheDriverNeverCompletesIsReportedAtRemoval) {
  Prepare();
  // With the flag on, OnReleaseHardware would wait in StopSynchronously for a request that kNever
  // leaves open.
  driver().stopOnRelease = false;
  auto lost = handle_->Submit(testing::kNever, {}, 0);
  // The request must be in the driver's hands before removal. One still queued would just fail as
  // not connected, with no error recorded.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  host_.RemoveDevice(*node_);
  EXPECT_EQ(lost->Wait().status, kNotConnected);
  ASSERT_EQ(host_.Errors().All().size(), 1u);
  EXPECT_NE(host_.Errors().All()[0].find("never completed"), std::string::npos);
}

TEST_F(HostRequestTest, ClosingAHandleCancelsItsRequests) {
  Prepare();
  auto p = handle_->Submit(testing::kPend, {}, 0);
  while (driver().PendingCount() == 0) std::this_thread::yield();
  // p is shared, so it can still be waited on after the handle is gone.
  handle_.reset();
  EXPECT_EQ(p->Wait().status, kAborted);
}

TEST_F(HostRequestTest, ShutdownReleasesTheDriverAndJoinsEverything) {
  Prepare();
  auto p = handle_->Submit(testing::kPend, {}, 0);
  while (driver().PendingCount() == 0) std::this_thread::yield();
  host_.Shutdown();
  // No test code released the hardware, so this status shows that Shutdown ran OnReleaseHardware
  // and its CompletePending.
  EXPECT_EQ(p->Wait().status, HRESULT_FROM_WIN32(ERROR_CANCELLED));
  // entry_ keeps the driver objects alive past Shutdown, so their state can still be read. The one
  // reference expected on the device below is the entry's own.
  EXPECT_TRUE(entry_->deinitialized);
  EXPECT_EQ(driver().released.load(), 1);
  // The host no longer holds the driver's callback objects.
  EXPECT_EQ(entry_->device->RefCount(), 1u);
}

}  // namespace
}  // namespace host::umdf

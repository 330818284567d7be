// Many capture requests with cancellation, resets, second requests, status and
// attribute queries and a finger coming and going, from several client threads
// at once, on a sensor that behaves and on one that misbehaves. Every request must complete exactly once and none may
// be left pending; the host records double completions and requests never completed. FP_CAPTURE_STRESS=N sets the
// number of operations (default 400).
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "tests/driver/core/capture_rig.h"

namespace capturetest {
namespace {

int OperationCount() {
  if (const char* text = std::getenv("FP_CAPTURE_STRESS")) {
    const int n = std::atoi(text);
    if (n > 0) return n;
  }
  return 400;
}

struct Sent {
  std::shared_ptr<PendingIo> io;
  bool capture;
};

// What the finished requests answered.
struct Tally {
  int requests = 0;
  int accepted = 0;
  std::vector<std::string> unexpected;
};

// Checks and drops the finished requests: every answer must be one the
// device can give.
void Prune(std::vector<Sent>& sent, Tally& tally) {
  static const std::set<HRESULT> kCaptureStatus{S_OK, kAborted, kCancelled, WINBIO_E_DATA_COLLECTION_IN_PROGRESS,
                                                WINBIO_E_CANCELED};
  std::erase_if(sent, [&](const Sent& s) {
    if (!s.io->Done()) return false;
    const IoResult r = s.io->Wait();
    ++tally.requests;
    // (A status query may see a capture being accepted as busy.)
    const bool known = s.capture ? kCaptureStatus.count(r.status) == 1 : (r.status == S_OK || r.status == kAborted);
    if (!known) {
      char text[64];
      std::snprintf(text, sizeof text, "%s answered 0x%08X", s.capture ? "capture" : "status",
                    static_cast<unsigned>(r.status));
      tally.unexpected.push_back(text);
    }
    if (s.capture && r.status == S_OK && r.information >= 24 && U32(r.output, 8) == WINBIO_SENSOR_ACCEPT) {
      ++tally.accepted;
    }
    return true;
  });
}

// One misbehaviour of the sensor for the next few commands: refusals, stale,
// lost and late echoes, damaged image trains, blank images.
sim::FaultRule RandomFault(std::mt19937& random) {
  static constexpr sim::FaultKind kKinds[] = {
      sim::FaultKind::kStatus,          sim::FaultKind::kWrongEcho,          sim::FaultKind::kStaleReply,
      sim::FaultKind::kNoReply,         sim::FaultKind::kLateReply,          sim::FaultKind::kShortImagePacket,
      sim::FaultKind::kEarlyLastPacket, sim::FaultKind::kDroppedImagePacket, sim::FaultKind::kExtraImagePackets,
      sim::FaultKind::kBlankImage};
  sim::FaultRule rule;
  rule.kind = kKinds[random() % std::size(kKinds)];
  rule.skip = static_cast<int>(random() % 6);
  rule.count = 1 + static_cast<int>(random() % 3);
  rule.packet = static_cast<int>(random() % 400);
  rule.value = rule.kind == sim::FaultKind::kStatus ? -41 : static_cast<int>(random() % 3 + (random() % 2) * 300);
  return rule;
}

void RunStress(bool misbehaving) {
  const int operations = OperationCount();
  constexpr int kClients = 4;
  std::mutex mutex;
  std::vector<Sent> sent;
  Tally finished;
  std::atomic<int> resets{0};
  {
    CaptureRig rig{sim::FingerScript().Place(0ms)};
    auto client = [&](int id) {
      std::mt19937 random(static_cast<std::uint32_t>(1234 + id));
      for (int i = id; i < operations; i += kClients) {
        // Some room between operations, so that captures also finish.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 8000));
        const int pick = static_cast<int>(random() % 100);
        if (pick < 40) {
          static constexpr std::size_t kSizes[] = {kFamilyBRequired, kFamilyBRequired, 24, kFamilyBRequired - 1, 16};
          auto io = rig.Submit(Params{}, kSizes[random() % 5]);
          std::lock_guard<std::mutex> lock(mutex);
          sent.push_back({io, true});
          Prune(sent, finished);
        } else if (pick < 46) {
          std::shared_ptr<PendingIo> victim;
          {
            std::lock_guard<std::mutex> lock(mutex);
            if (!sent.empty()) victim = sent[random() % sent.size()].io;
          }
          if (victim) victim->Cancel();
        } else if (pick < 49) {
          rig.Control(IOCTL_BIOMETRIC_RESET, 8);
          ++resets;
        } else if (pick < 70) {
          auto io = rig.handle->Submit(IOCTL_BIOMETRIC_GET_SENSOR_STATUS, {}, sizeof(WINBIO_DIAGNOSTICS));
          std::lock_guard<std::mutex> lock(mutex);
          sent.push_back({io, false});
          Prune(sent, finished);
        } else if (pick < 76) {
          const IoResult r = rig.Control(IOCTL_BIOMETRIC_GET_ATTRIBUTES, 4096);
          if (r.status != S_OK && r.status != kAborted) {
            std::lock_guard<std::mutex> lock(mutex);
            finished.unexpected.push_back("attributes answered " + std::to_string(r.status));
          }
        } else if (misbehaving && pick < 86) {
          rig.sensor->AddFault(RandomFault(random));
        } else {
          const auto now = rig.usb->Now();
          if (random() % 4 != 0) {
            rig.sensor->SetScript(sim::FingerScript().Place(now, 1 + static_cast<int>(random() % 3)));
          } else {
            rig.sensor->SetScript(sim::FingerScript());
          }
        }
      }
    };
    std::vector<std::thread> clients;
    for (int id = 0; id < kClients; ++id) clients.emplace_back(client, id);
    for (auto& t : clients) t.join();

    // Whatever still waits for a finger is cancelled; then nothing may stay pending.
    const auto clientsDone = std::chrono::steady_clock::now();
    for (auto& s : sent) s.io->Cancel();
    const auto until = std::chrono::steady_clock::now() + 120s;
    std::size_t left = 0;
    do {
      left = 0;
      for (auto& s : sent) left += s.io->Done() ? 0 : 1;
      if (left != 0) std::this_thread::sleep_for(2ms);
    } while (left != 0 && std::chrono::steady_clock::now() < until);
    ASSERT_EQ(left, 0u) << "requests left pending";
    std::printf("cancelled leftovers ended after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - clientsDone)
                                           .count()));

    Prune(sent, finished);
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(finished.unexpected.empty()) << finished.unexpected.front();
    const int captured = finished.accepted;
    // The device still works after all that: a late reply of the misbehaving time may
    // still be on its way and spoil the first capture, not the ones after it.
    rig.sensor->ClearFaults();
    Outcome last{};
    for (int attempt = 0; attempt < 3 && last.sensorStatus != WINBIO_SENSOR_ACCEPT; ++attempt) {
      rig.sensor->SetScript(sim::FingerScript().Place(rig.usb->Now()));
      last = Outcome::Of(rig.Capture());
    }
    EXPECT_EQ(last.status, S_OK);
    EXPECT_EQ(last.sensorStatus, WINBIO_SENSOR_ACCEPT);
    std::printf("operations %d, requests %d, accepted captures %d, resets %d\n", operations, finished.requests,
                captured, resets.load());
  }  // the rig's host checks for double completions and requests never completed
}

TEST(CaptureStress, EveryRequestCompletesOnceUnderConcurrentCancellationResetAndStatus) {
  RunStress(false);
}

TEST(CaptureStress, EveryRequestCompletesOnceWhileTheSensorMisbehaves) {
  RunStress(true);
}

}  // namespace
}  // namespace capturetest

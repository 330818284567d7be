// The capture request as the service sees it: acceptance and its checks, the
// one pending request, cancellation, reset and status queries under a
// running capture.
#include <gtest/gtest.h>

#include "tests/driver/core/capture_rig.h"
#include "tests/driver/core/driver_rig.h"

namespace capturetest {
namespace {

// ---- answered at once, before any capture thread exists ----

struct SizeCase {
  const char* name;
  bool packetFamily;
  std::size_t inputSize, outputSize;
  HRESULT status;
  std::size_t information;
  std::uint32_t firstWord;  // checked when information is 4
};

class ImmediateAnswer : public testing::TestWithParam<SizeCase> {};

TEST_P(ImmediateAnswer, CompletesAtOnceAndLeavesTheSensorReady) {
  const SizeCase& c = GetParam();
  fakes::DriverRig rig;
  ASSERT_EQ(rig.AddDevice(), S_OK);
  if (c.packetFamily) {
    rig.MakePacketSensor();
  } else {
    rig.MakeControllerSensor();
  }
  ASSERT_EQ(rig.Prepare(), S_OK);
  auto r = rig.Send(IOCTL_BIOMETRIC_CAPTURE_DATA, c.inputSize, c.outputSize);
  ASSERT_EQ(r->completions, 1);
  EXPECT_EQ(r->status, c.status);
  EXPECT_EQ(r->information, c.information);
  if (c.information == 4) {
    EXPECT_EQ(U32(r->output, 0), c.firstWord);
  }
  EXPECT_EQ(rig.biometric().currentSensorStatus(), WINBIO_SENSOR_READY);
  // The next request is accepted again (the busy state was cleared).
  auto again = rig.Send(IOCTL_BIOMETRIC_CAPTURE_DATA, 31, 16);
  EXPECT_EQ(again->completions, 1);
  EXPECT_EQ(again->status, E_INVALIDARG);
}

INSTANTIATE_TEST_SUITE_P(Cases, ImmediateAnswer,
                         testing::Values(SizeCase{"ShortInput", true, 31, kFamilyBRequired, E_INVALIDARG, 0, 0},
                                         SizeCase{"NoOutput", true, 32, 0, E_INVALIDARG, 0, 0},
                                         SizeCase{"ThreeByteOutput", true, 32, 3, E_INVALIDARG, 0, 0},
                                         SizeCase{"SizeOnlyPacketFamily", true, 32, 16, S_OK, 4, 200160},
                                         SizeCase{"SizeOnlyControllerFamily", false, 32, 16, S_OK, 4, 120160},
                                         SizeCase{"TwentyThreeBytes", true, 32, 23, S_OK, 4, 200160}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- parameters refused: the thread completes without sensing ----

struct ParamCase {
  const char* name;
  Params params;
  HRESULT winBio;
};

class RefusedParameters : public testing::TestWithParam<ParamCase> {};

TEST_P(RefusedParameters, CompleteWithSuccessAndTheWinBioErrorWithoutSensing) {
  CaptureRig rig(sim::FingerScript().Place(0ms));
  const IoResult r = rig.Capture(GetParam().params, kFamilyBRequired);
  const Outcome o = Outcome::Of(r);
  EXPECT_EQ(o.status, S_OK);
  EXPECT_EQ(o.information, kFamilyBRequired);
  EXPECT_EQ(o.winBio, GetParam().winBio);
  EXPECT_EQ(o.sensorStatus, WINBIO_SENSOR_FAILURE);
  EXPECT_EQ(o.rejectDetail, 0u);
  EXPECT_EQ(o.birSize, 0u);
  EXPECT_EQ(rig.sensor->CountOf(Command::kGetTouch), 0);
  EXPECT_EQ(rig.sensor->CountOf(Command::kStartCapture), 0);
}

Params With(std::uint8_t purpose, std::uint16_t type, std::uint8_t flags) {
  Params p;
  p.purpose = purpose;
  p.type = type;
  p.flags = flags;
  return p;
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedParameters,
                         testing::Values(ParamCase{"Purpose40", With(0x40, 0x0401, 0x20), WINBIO_E_UNSUPPORTED_PURPOSE},
                                         ParamCase{"Format0402", With(0x01, 0x0402, 0x20),
                                                   WINBIO_E_UNSUPPORTED_DATA_FORMAT},
                                         ParamCase{"Flags21", With(0x01, 0x0401, 0x21), WINBIO_E_UNSUPPORTED_DATA_TYPE},
                                         // The purpose is checked first.
                                         ParamCase{"AllWrong", With(0x00, 0x0402, 0x21), WINBIO_E_UNSUPPORTED_PURPOSE}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a pending capture and what else may happen meanwhile ----

TEST(PendingCapture, SecondRequestIsRefusedAndTheFirstStaysPending) {
  CaptureRig rig{sim::FingerScript()};
  auto first = rig.Submit();
  ASSERT_TRUE(rig.AwaitCommands(Command::kGetTouch, 3));
  const IoResult second = rig.Capture();
  EXPECT_EQ(second.status, WINBIO_E_DATA_COLLECTION_IN_PROGRESS);
  EXPECT_FALSE(first->Done());
  // The refused request did not undo anything: the first still polls and
  // can be cancelled.
  const int polls = rig.sensor->CountOf(Command::kGetTouch);
  ASSERT_TRUE(rig.AwaitCommands(Command::kGetTouch, polls + 2));
  ASSERT_TRUE(first->Cancel());
  EXPECT_EQ(first->Wait().status, kAborted);
}

TEST(PendingCapture, CancellationDuringSensingAnswersAbortedWithTheWinBioCode) {
  CaptureRig rig{sim::FingerScript()};
  auto pending = rig.Submit();
  ASSERT_TRUE(rig.AwaitCommands(Command::kGetTouch, 3));
  ASSERT_TRUE(pending->Cancel());
  const Outcome o = Outcome::Of(pending->Wait());
  EXPECT_EQ(o.status, kAborted);
  EXPECT_EQ(o.information, 24u);
  EXPECT_EQ(o.winBio, WINBIO_E_CANCELED);
  // Nothing was captured.
  EXPECT_EQ(rig.sensor->CountOf(Command::kStartCapture), 0);
  // The device takes the next request and captures.
  rig.sensor->SetScript(sim::FingerScript().Place(0ms));
  const Outcome next = Outcome::Of(rig.Capture());
  EXPECT_EQ(next.winBio, S_OK);
  EXPECT_EQ(next.sensorStatus, WINBIO_SENSOR_ACCEPT);
}

TEST(PendingCapture, ResetCompletesTheRequestAndEndsItsPolling) {
  CaptureRig rig{sim::FingerScript()};
  auto first = rig.Submit();
  ASSERT_TRUE(rig.AwaitCommands(Command::kGetTouch, 3));
  const IoResult reset = rig.Control(IOCTL_BIOMETRIC_RESET, 8);
  EXPECT_EQ(reset.status, S_OK);
  const IoResult abandoned = first->Wait();
  EXPECT_EQ(abandoned.status, kCancelled);
  EXPECT_EQ(abandoned.information, 0u);
  // The thread of the abandoned request stops asking for a finger.
  std::this_thread::sleep_for(20ms);
  const int polls = rig.sensor->CountOf(Command::kGetTouch);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(rig.sensor->CountOf(Command::kGetTouch), polls);

  rig.sensor->SetScript(sim::FingerScript().Place(0ms));
  const Outcome second = Outcome::Of(rig.Capture());
  EXPECT_EQ(second.status, S_OK);
  EXPECT_EQ(second.winBio, S_OK);
  EXPECT_EQ(second.sensorStatus, WINBIO_SENSOR_ACCEPT);
  EXPECT_EQ(rig.sensor->CountOf(Command::kStartCapture), 1);
}

TEST(PendingCapture, NextRequestWaitsForTheThreadOfAnAbandonedCapture) {
  // The reset arrives while the sensor takes the image: the old thread
  // finishes that capture (into nothing) before the new request starts.
  CaptureRig rig{sim::FingerScript().Place(0ms)};
  // The first state query is answered late, and time stands still until
  // the test moves it: the capture thread waits inside the capture.
  rig.sensor->AddFault(sim::FaultRule{sim::FaultKind::kLateReply, Command::kGetCaptureState, 0, 1, 200});
  rig.clock.AutoAdvanceWaits(true, 100);  // a wait moves time only after 100 ms
  auto first = rig.Submit();
  ASSERT_TRUE(rig.AwaitCommands(Command::kStartCapture, 1));
  rig.clock.AutoAdvanceWaits(false);
  ASSERT_TRUE(rig.AwaitCommands(Command::kGetCaptureState, 1));
  EXPECT_EQ(rig.Control(IOCTL_BIOMETRIC_RESET, 8).status, S_OK);
  EXPECT_EQ(first->Wait().status, kCancelled);
  auto next = rig.Submit();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(next->Done());
  rig.clock.Advance(250);
  rig.clock.AutoAdvanceWaits(true, 2);
  const Outcome second = Outcome::Of(next->Wait());
  EXPECT_EQ(second.winBio, S_OK);
  EXPECT_EQ(second.sensorStatus, WINBIO_SENSOR_ACCEPT);
  // One capture after the other, never interleaved.
  std::vector<Command> order;
  for (Command c : rig.Commands()) {
    if (c == Command::kStartCapture || c == Command::kReadImage) order.push_back(c);
  }
  EXPECT_EQ(order, (std::vector<Command>{Command::kStartCapture, Command::kReadImage, Command::kStartCapture,
                                         Command::kReadImage}));
}

TEST(PendingCapture, StatusQueryWaitsForTheCaptureAndThenReportsReady) {
  CaptureRig rig{sim::FingerScript()};
  auto capture = rig.Submit();
  ASSERT_TRUE(rig.AwaitCommands(Command::kGetTouch, 3));
  auto status = rig.handle->Submit(IOCTL_BIOMETRIC_GET_SENSOR_STATUS, {}, sizeof(WINBIO_DIAGNOSTICS));
  const int polls = rig.sensor->CountOf(Command::kGetTouch);
  ASSERT_TRUE(rig.AwaitCommands(Command::kGetTouch, polls + 3));
  EXPECT_FALSE(status->Done());
  ASSERT_TRUE(capture->Cancel());
  capture->Wait();
  const IoResult s = status->Wait();
  EXPECT_EQ(s.status, S_OK);
  EXPECT_EQ(U32(s.output, 8), WINBIO_SENSOR_READY);
}

TEST(PendingCapture, ReleaseRefusesARequestThatWaitedForAnAbandonedCapture) {
  // The old thread is held inside its capture; a new request waits for it;
  // the hardware is released meanwhile. The waiting request must not start
  // a capture that nobody would end (the queue's stop waits for it).
  CaptureRig rig{sim::FingerScript().Place(0ms)};
  rig.sensor->AddFault(sim::FaultRule{sim::FaultKind::kLateReply, Command::kGetCaptureState, 0, 1, 200});
  rig.clock.AutoAdvanceWaits(true, 100);
  auto first = rig.Submit();
  ASSERT_TRUE(rig.AwaitCommands(Command::kStartCapture, 1));
  rig.clock.AutoAdvanceWaits(false);
  ASSERT_TRUE(rig.AwaitCommands(Command::kGetCaptureState, 1));
  EXPECT_EQ(rig.Control(IOCTL_BIOMETRIC_RESET, 8).status, S_OK);
  EXPECT_EQ(first->Wait().status, kCancelled);
  rig.sensor->SetScript(sim::FingerScript());
  auto waiting = rig.Submit();
  std::this_thread::sleep_for(20ms);
  std::thread releaser([&] { EXPECT_EQ(rig.host.ReleaseHardware(*rig.node), S_OK); });
  std::this_thread::sleep_for(20ms);
  rig.clock.Advance(250);
  rig.clock.AutoAdvanceWaits(true, 2);
  EXPECT_EQ(waiting->Wait().status, kCancelled);
  releaser.join();
}

TEST(PendingCapture, ReleaseOfTheHardwareEndsAWaitingCapture) {
  auto rig = std::make_unique<CaptureRig>(sim::FingerScript());
  auto pending = rig->Submit();
  ASSERT_TRUE(rig->AwaitCommands(Command::kGetTouch, 3));
  EXPECT_EQ(rig->host.ReleaseHardware(*rig->node), S_OK);
  EXPECT_EQ(pending->Wait().status, kCancelled);
  rig.reset();  // joins everything; the host reports no rule breaks
}

}  // namespace
}  // namespace capturetest

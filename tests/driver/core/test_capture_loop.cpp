// The capture thread's verdicts on the packet family: touch detection, the
// probe, buffers below the required size, the start retries, a finger
// lifted during auto-capture, blank images and the poll schedule for any
// interval a sensor reports.
#include <gtest/gtest.h>

#include <limits>

#include "driver/core/load_thread.h"
#include "driver/core/touch_polling.h"
#include "tests/driver/core/capture_rig.h"

namespace capturetest {
namespace {

constexpr std::uint32_t kSpoof = 0x01000000;

TEST(TouchDetection, FingerAlreadyOnThePacketSensorCountsAfterTwoReadings) {
  CaptureRig rig{sim::FingerScript().Place(0ms)};
  const Outcome o = Outcome::Of(rig.Capture());
  EXPECT_EQ(o.status, S_OK);
  EXPECT_EQ(o.information, kFamilyBRequired);
  EXPECT_EQ(o.winBio, S_OK);
  EXPECT_EQ(o.sensorStatus, WINBIO_SENSOR_ACCEPT);
  EXPECT_EQ(o.rejectDetail, 0u);
  EXPECT_EQ(o.birSize, kFamilyBBir);
  EXPECT_EQ(rig.CountBefore(Command::kGetTouch, Command::kStartCapture), 2);
}

struct BufferCase {
  const char* name;
  std::size_t outputSize;
  HRESULT winBio;
  std::uint32_t sensorStatus, rejectDetail, birSize;
  int reads;  // image reads the capture made
  int polls;  // touch polls before the sensor was started (or in all)
};

class OutputBuffer : public testing::TestWithParam<BufferCase> {};

TEST_P(OutputBuffer, DecidesWhatIsCaptured) {
  const BufferCase& c = GetParam();
  CaptureRig rig{sim::FingerScript().Place(0ms)};
  const Outcome o = Outcome::Of(rig.Capture(Params{}, c.outputSize));
  EXPECT_EQ(o.status, S_OK);
  EXPECT_EQ(o.information, c.outputSize);
  EXPECT_EQ(o.winBio, c.winBio);
  EXPECT_EQ(o.sensorStatus, c.sensorStatus);
  EXPECT_EQ(o.rejectDetail, c.rejectDetail);
  EXPECT_EQ(o.birSize, c.birSize);
  EXPECT_EQ(rig.sensor->CountOf(Command::kReadImage), c.reads);
  EXPECT_EQ(rig.CountBefore(Command::kGetTouch, Command::kStartCapture), c.polls);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputBuffer,
    testing::Values(
        // The probe senses and captures but builds no record.
        BufferCase{"Probe24", 24, S_OK, WINBIO_SENSOR_REJECT, kSpoof, kFamilyBBir, 1, 2},
        BufferCase{"OneBelowRequired", kFamilyBRequired - 1, WINBIO_E_BAD_CAPTURE, WINBIO_SENSOR_FAILURE, 0, 0, 0, 0},
        BufferCase{"BetweenHeaderAndRequired", 25, WINBIO_E_BAD_CAPTURE, WINBIO_SENSOR_FAILURE, 0, 0, 0, 0},
        BufferCase{"Required", kFamilyBRequired, S_OK, WINBIO_SENSOR_ACCEPT, 0, kFamilyBBir, 1, 2},
        BufferCase{"Larger", kFamilyBRequired + 100, S_OK, WINBIO_SENSOR_ACCEPT, 0, kFamilyBBir, 1, 2}),
    [](const auto& info) { return std::string(info.param.name); });

struct StartCase {
  const char* name;
  int notReady;  // start refusals with -41 before the sensor accepts
  HRESULT winBio;
  int starts, stopsBeforeRead, reads;
};

class StartRetries : public testing::TestWithParam<StartCase> {};

TEST_P(StartRetries, StopAndRetryUpToFiveAttempts) {
  const StartCase& c = GetParam();
  CaptureRig rig{sim::FingerScript().Place(0ms)};
  rig.sensor->AddFault(sim::NotReady(c.notReady));
  const Outcome o = Outcome::Of(rig.Capture());
  EXPECT_EQ(o.winBio, c.winBio);
  EXPECT_EQ(rig.sensor->CountOf(Command::kStartCapture), c.starts);
  EXPECT_EQ(rig.CountBefore(Command::kStopCapture, Command::kReadImage), c.stopsBeforeRead);
  EXPECT_EQ(rig.sensor->CountOf(Command::kReadImage), c.reads);
  if (FAILED(c.winBio)) {
    EXPECT_EQ(o.sensorStatus, WINBIO_SENSOR_REJECT);
    EXPECT_EQ(o.rejectDetail, WINBIO_FP_POOR_QUALITY);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StartRetries,
                         testing::Values(StartCase{"FourRefusals", 4, S_OK, 5, 4, 1},
                                         StartCase{"FiveRefusals", 5, WINBIO_E_BAD_CAPTURE, 5, 5, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AutoCapture, FingerLiftedBeforeTheImageStopsTheSensorAndRejects) {
  CaptureRig rig{sim::FingerScript()};
  // Sensed twice, then gone soon after the auto-capture started.
  const auto now = rig.usb->Now();
  rig.sensor->SetScript(sim::FingerScript().Place(0ms).Lift(now + 450ms));
  const Outcome o = Outcome::Of(rig.Capture());
  EXPECT_EQ(o.status, S_OK);
  EXPECT_EQ(o.winBio, WINBIO_E_BAD_CAPTURE);
  EXPECT_EQ(o.sensorStatus, WINBIO_SENSOR_REJECT);
  EXPECT_EQ(o.rejectDetail, WINBIO_FP_POOR_QUALITY);
  EXPECT_EQ(rig.sensor->CountOf(Command::kStartCapture), 1);
  EXPECT_EQ(rig.sensor->CountOf(Command::kReadImage), 0);
  EXPECT_EQ(rig.sensor->CountOf(Command::kStopCapture), 1);
}

// An image of 200 000 pixels with the given number of 244s among 245s.
sim::ImageSource MeanImage(int darker) {
  return [darker](int, int, bool) {
    std::vector<std::uint8_t> image(400 * 500, 245);
    std::fill(image.begin(), image.begin() + darker, 244);
    return image;
  };
}

struct BlankCase {
  const char* name;
  int darker;
  HRESULT winBio;
  int reads;
};

class BlankImage : public testing::TestWithParam<BlankCase> {};

TEST_P(BlankImage, MeanOf245IsBlankAndReadAgain) {
  const BlankCase& c = GetParam();
  CaptureRig rig{sim::FingerScript().Place(0ms), CaptureRig::WithImages(MeanImage(c.darker))};
  const Outcome o = Outcome::Of(rig.Capture());
  EXPECT_EQ(o.winBio, c.winBio);
  EXPECT_EQ(rig.sensor->CountOf(Command::kReadImage), c.reads);
  // Every image read is followed by a stop of the sensor's capture.
  EXPECT_EQ(rig.sensor->CountOf(Command::kStopCapture), c.reads);
}

INSTANTIATE_TEST_SUITE_P(Cases, BlankImage,
                         testing::Values(BlankCase{"Mean245", 0, WINBIO_E_BAD_CAPTURE, 20},
                                         BlankCase{"Mean244_9", 20000, S_OK, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the poll schedule ----

struct ScheduleCase {
  const char* name;
  std::int32_t reported;  // the interval the sensor reports, in ms
  std::int32_t interval, rate;
  std::int64_t maxTries;  // for the 10-hour limit
};

class PollScheduleFor : public testing::TestWithParam<ScheduleCase> {};

// Any interval a sensor may report gives a poll every 1..1000 ms and at
// least one poll per second, so the blink arithmetic never divides by zero
// and a negative interval never becomes a sleep of days.
TEST_P(PollScheduleFor, StaysWithinOnePollPerSecondAndOnePerMillisecond) {
  const ScheduleCase& c = GetParam();
  const driver::PollSchedule s = driver::PollSchedule::For(c.reported, 36000);
  EXPECT_EQ(s.interval, c.interval);
  EXPECT_EQ(s.rate, c.rate);
  EXPECT_EQ(s.maxTries, c.maxTries);
  // The indicator goes on at the first poll of each second and off at the next.
  EXPECT_EQ(s.IndicatorAt(0), 1);
  EXPECT_EQ(s.IndicatorAt(c.rate), 1);
  if (c.rate > 1) {
    EXPECT_EQ(s.IndicatorAt(1), 0);
    EXPECT_EQ(s.IndicatorAt(c.rate + 1), 0);
  }
  if (c.rate > 2) {
    EXPECT_EQ(s.IndicatorAt(2), -1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PollScheduleFor,
    testing::Values(ScheduleCase{"FamilyA10ms", 10, 10, 100, 3600000},
                    ScheduleCase{"FamilyB100ms", 100, 100, 10, 360000},
                    ScheduleCase{"Shortest1ms", 1, 1, 1000, 36000000},
                    ScheduleCase{"Longest1000ms", 1000, 1000, 1, 36000},
                    ScheduleCase{"Uneven300ms", 300, 300, 3, 108000}, ScheduleCase{"Zero", 0, 1, 1000, 36000000},
                    ScheduleCase{"Negative", -5, 1, 1000, 36000000},
                    ScheduleCase{"Lowest", std::numeric_limits<std::int32_t>::min(), 1, 1000, 36000000},
                    ScheduleCase{"AboveOneSecond", 1001, 1000, 1, 36000},
                    ScheduleCase{"Highest", std::numeric_limits<std::int32_t>::max(), 1000, 1, 36000}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the capture load thread ----

TEST(LoadThread, RunsOnlyBetweenResumeAndSuspendAndStopsWhileSuspended) {
  std::atomic<std::int32_t> capturing{1};
  {
    // Never resumed: it never runs, and stopping it does not wait for a flag.
    const std::uint64_t before = driver::CaptureLoadThread::TotalCpuMicroseconds();
    driver::CaptureLoadThread idle(capturing);
    std::this_thread::sleep_for(20ms);
    capturing = 0;
    (void)idle;
    EXPECT_EQ(driver::CaptureLoadThread::TotalCpuMicroseconds(), before);
  }
  capturing = 1;
  const std::uint64_t before = driver::CaptureLoadThread::TotalCpuMicroseconds();
  {
    driver::CaptureLoadThread load(capturing);
    load.Resume();
    std::this_thread::sleep_for(30ms);
    load.Suspend();
    capturing = 0;  // as the capture thread does before it stops the load thread
  }                 // suspended here: released, sees the flag, frees its table and ends
  EXPECT_GT(driver::CaptureLoadThread::TotalCpuMicroseconds(), before);
}

}  // namespace
}  // namespace capturetest

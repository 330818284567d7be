// The controller family against the simulated optical sensor: initialisation
// from the EEPROM and firmware texts, the exposure cycles, the finger-area
// test, and the compensated frame compared with the finger shown.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <thread>

#include "driver/sensor/fx2_frames.h"
#include "driver/sensor/fx2_sensor_device.h"
#include "platform/clock.h"
#include "sim/sensors/family_a_sensor.h"
#include "testsupport/sim_link.h"

namespace {

using namespace std::chrono_literals;
using driver::Fx2SensorDevice;
using driver::GrayImage;
using sensortest::SimLink;

// One simulated sensor on a simulated clock and the device object on it.
struct Bench {
  explicit Bench(sim::FingerScript script = {}, sim::FamilyAOptions options = {}) : scope(clock) {
    clock.AutoAdvanceWaits(true);
    sensor = std::make_shared<sim::FamilyASensor>(std::move(script), std::move(options));
    usb = std::make_shared<host::usb::SimulatedUsbDevice>(sensor);
    link = std::make_unique<SimLink>(usb);
    device = std::make_unique<Fx2SensorDevice>(link.get());
  }
  // The capture loop's order: set-up, background without a finger, capture.
  std::int32_t Capture(std::vector<std::uint8_t>& image) {
    device->InitCapturing();
    device->PrepareCapturing();
    device->InitPreProcessor(0);
    clock.Sleep(600);  // the script places the finger meanwhile
    const std::int32_t valid = device->CaptureValidFinger();
    image.assign(300 * 400, 0);
    if (valid) device->GetCompFrame(image.data(), 300, 400);
    return valid;
  }

  platform::SimulatedClock clock;
  platform::ScopedClock scope;
  std::shared_ptr<sim::FamilyASensor> sensor;
  std::shared_ptr<host::usb::SimulatedUsbDevice> usb;
  std::unique_ptr<SimLink> link;
  std::unique_ptr<Fx2SensorDevice> device;
};

// Normalised cross-correlation of two images over the pixels where the
// original shows the finger.
double FingerCorrelation(const std::vector<std::uint8_t>& captured, const std::vector<std::uint8_t>& original) {
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  int n = 0;
  for (std::size_t i = 0; i < captured.size(); ++i) {
    if (original[i] >= 235) continue;
    const double a = captured[i], b = original[i];
    sa += a;
    sb += b;
    saa += a * a;
    sbb += b * b;
    sab += a * b;
    ++n;
  }
  if (n == 0) return 0;
  const double cov = sab - sa * sb / n, va = saa - sa * sa / n, vb = sbb - sb * sb / n;
  return cov / std::sqrt(va * vb);
}

std::vector<std::uint8_t> DeliveredOriginal(sim::FamilyASensor& sensor, int finger, int impression) {
  sim::FingerState touch;
  touch.present = true;
  touch.finger = finger;
  touch.impression = impression;
  const std::vector<std::uint8_t> plane = sensor.FingerPlane(touch);
  return {plane.begin() + sim::kDeliveredTop * 300, plane.begin() + (sim::kDeliveredTop + 400) * 300};
}

// ---- initialisation ----

TEST(Fx2Init, NewFirmwareProgrammedEepromSetsTheWindowAndWideFrames) {
  sim::FamilyAOptions options;
  options.calibration.scaleX = 350;
  options.calibration.scaleY = 348;
  options.calibration.offsetX = -3;
  options.calibration.offsetY = 5;
  Bench bench({}, options);
  bench.device->InitCapturing();
  EXPECT_TRUE(bench.device->initialised());
  EXPECT_FALSE(bench.device->oldFirmware());
  EXPECT_TRUE(bench.device->is256kMode());
  EXPECT_TRUE(bench.sensor->WideFrames());
  const auto& p = bench.device->preprocessor().params();
  EXPECT_EQ(p.scaleX, 350.0f);
  EXPECT_EQ(p.scaleY, 348.0f);
  EXPECT_EQ(p.offsetX, -3);
  EXPECT_EQ(p.offsetY, 5);
  EXPECT_EQ(bench.sensor->Exposure(), 450);
  // Later runs only program the integration time.
  const std::size_t before = bench.sensor->Requests().size();
  bench.device->InitCapturing();
  const auto requests = bench.sensor->Requests();
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_EQ(requests.back(), 0xC0);
}

TEST(Fx2Init, BlankEepromGivesTheDefaultWindow) {
  sim::FamilyAOptions options;
  options.eeprom = sim::BlankEeprom();
  Bench bench({}, options);
  bench.device->InitCapturing();
  const auto& p = bench.device->preprocessor().params();
  EXPECT_EQ(p.scaleX, 312.0f);
  EXPECT_EQ(p.scaleY, 312.0f);
  EXPECT_EQ(p.offsetX, 0);
  EXPECT_EQ(p.offsetY, 13);
  EXPECT_EQ(bench.device->preprocessor().outputWidth(), 433);
  EXPECT_EQ(bench.device->preprocessor().outputHeight(), 300);
  EXPECT_EQ(bench.device->normalValue(), 450);
}

TEST(Fx2Init, FirmwareTextDecidesOldFirmware) {
  for (const auto& [version, old] : {std::pair{"1.2.7", true}, std::pair{"1.1.0", true}, std::pair{"1.3.0", true},
                                     std::pair{"1.3.1", false}, std::pair{"2.0.0", false}}) {
    sim::FamilyAOptions options;
    options.version = version;
    Bench bench({}, options);
    bench.device->InitCapturing();
    EXPECT_EQ(bench.device->oldFirmware(), old) << version;
    EXPECT_TRUE(bench.device->initialised()) << version;
    // Old firmware probes the wide frames, new firmware switches them on.
    EXPECT_EQ(bench.sensor->CountOf(0xEA), old ? 1 : 0) << version;
    EXPECT_EQ(bench.sensor->CountOf(0xEB), old ? 0 : 1) << version;
    EXPECT_TRUE(bench.device->is256kMode()) << version;
  }
}

// The normal integration value comes from EEPROM bytes 52-53, read by the
// old-firmware preamble once old firmware is known and the set-up has not
// yet succeeded (the first run's EEPROM read fails here).
TEST(Fx2Init, NormalValueFromTheEepromWithOldFirmware) {
  struct Case {
    const char* version;
    std::uint8_t hi, lo;
    std::int32_t normal;
  };
  for (const Case c : {Case{"1.2.7", 0x01, 0x2C, 400}, Case{"1.2.7", 0x00, 0x00, 450}, Case{"1.2.7", 0xFF, 0xFF, 450},
                       Case{"1.3.1", 0x01, 0x2C, 450}}) {
    sim::FamilyAOptions options;
    options.version = c.version;
    options.eeprom = sim::ProgrammedEeprom({});
    options.eeprom[52] = c.hi;
    options.eeprom[53] = c.lo;
    Bench bench({}, options);
    bench.sensor->AddFault({sim::FamilyAFaultKind::kStall, 0xD7, 0, 1, 0});
    bench.device->InitCapturing();
    EXPECT_FALSE(bench.device->initialised());
    bench.device->InitCapturing();
    EXPECT_TRUE(bench.device->initialised());
    EXPECT_EQ(bench.device->normalValue(), c.normal) << c.version << " " << int(c.hi) << " " << int(c.lo);
  }
}

TEST(Fx2Init, UnreadableVersionCountsAsOldFirmware) {
  Bench bench;
  bench.sensor->SetVendorHook(0xC6, [](auto&&...) -> std::optional<host::usb::TransferResult> {
    return host::usb::TransferResult{host::usb::UsbStatus::kStall, 0};
  });
  bench.device->InitCapturing();
  EXPECT_EQ(bench.sensor->CountOf(0xC6), 20);
  EXPECT_TRUE(bench.device->oldFirmware());
  // This module answers the old firmware's wide-frame probe only with old
  // firmware texts: the probe fails and the set-up is tried again next time.
  EXPECT_FALSE(bench.device->initialised());
  EXPECT_FALSE(bench.device->is256kMode());
}

// ---- frame arithmetic ----

GrayImage Halves(std::uint8_t a, std::uint8_t b) {
  GrayImage f(1240, 422);
  for (int y = 0; y < 422; ++y) std::memset(f.row(y), y < 211 ? a : b, 1240);
  return f;
}

TEST(Fx2Exposure, EstimatesFromTheHistogram) {
  struct Case {
    const char* name;
    std::uint8_t a, b;
    std::int32_t reference, expected;
  };
  for (const Case c : {
           Case{"all white: no ridges, unchanged", 255, 255, 450, 450},
           Case{"black ridges: shorter (x 25/30 squared)", 0, 250, 450, 312},
           Case{"clamped to the minimum", 0, 250, 300, 270},
           Case{"grey ridges: far longer, clamped", 100, 250, 450, 999},
       }) {
    EXPECT_EQ(driver::CalculateExposureA(Halves(c.a, c.b), 270, 999, c.reference), c.expected) << c.name;
  }
}

TEST(Fx2Exposure, PathOfTheFirstFrame) {
  using driver::ExposurePath;
  struct Case {
    std::int32_t e, e1;
    ExposurePath path;
  };
  for (const Case c : {Case{450, 451, ExposurePath::kScaleFrame}, Case{450, 300, ExposurePath::kSecondFrame},
                       Case{450, 301, ExposurePath::kKeepFrame}, Case{450, 450, ExposurePath::kKeepFrame},
                       Case{450, 599, ExposurePath::kScaleFrame}, Case{450, 600, ExposurePath::kSecondFrame}}) {
    EXPECT_EQ(driver::ChooseExposurePath(c.e, c.e1), c.path) << c.e << " -> " << c.e1;
  }
  GrayImage first(3, 1), final(3, 1);
  first.row(0)[0] = 0;
  first.row(0)[1] = 100;
  first.row(0)[2] = 255;
  driver::ScaleDarkness(first, final, 451, 450);
  EXPECT_EQ(final.row(0)[0], 0);    // 255 - 115005 / 450
  EXPECT_EQ(final.row(0)[1], 100);  // 255 - 69905 / 450
  EXPECT_EQ(final.row(0)[2], 255);
}

TEST(Fx2Frames, HalfWidthFramesWiden) {
  GrayImage half(640, 408);
  for (int y = 0; y < 408; ++y)
    for (int x = 0; x < 640; ++x) half.row(y)[x] = static_cast<std::uint8_t>((x * 3 + y) % 256);
  GrayImage std(1240, 422);
  ASSERT_EQ(driver::SetInStdBuffer(half, std), 1);
  EXPECT_EQ(std.row(5)[20], half.row(5)[10]);
  EXPECT_EQ(std.row(5)[21], (half.row(5)[10] + half.row(5)[11] + 1) >> 1);
  EXPECT_EQ(std.row(407)[1239], (half.row(407)[619] + half.row(407)[620] + 1) >> 1);
  EXPECT_EQ(std.row(408)[0], 255);
  EXPECT_EQ(std.row(421)[1239], 255);

  GrayImage wrong(1240, 420);
  wrong.Fill(9);
  EXPECT_EQ(driver::SetInStdBuffer(half, wrong), 0);
  EXPECT_EQ(wrong.row(0)[0], 9);
  GrayImage small(640, 400);
  EXPECT_EQ(driver::SetInStdBuffer(small, std), 0);
}

TEST(Fx2Frames, FingerAreaNeedsSixteenTexturedBlocks) {
  // Stripes over the first `columns` columns of the window (columns 92..1147,
  // blocks of 32), a plain bright sensor elsewhere.
  auto frame = [](int blocks) {
    GrayImage f(1240, 422);
    for (int y = 0; y < 422; ++y)
      for (int x = 0; x < 1240; ++x) f.row(y)[x] = x >= 92 && x < 92 + 32 * blocks && x % 4 < 2 ? 60 : 220;
    return f;
  };
  struct Case {
    int blocks;
    bool valid;
  };
  for (const Case c : {Case{15, false}, Case{16, true}, Case{33, true}, Case{5, false}}) {
    const GrayImage f = frame(c.blocks);
    GrayImage average(1240, 422), edge(1240, 422);
    std::vector<std::int32_t> counters;
    int mean = -1;
    EXPECT_EQ(driver::CheckFingerArea(f, f, average, edge, counters, 32, 64, 1240, 422, 120, &mean), c.valid)
        << c.blocks;
    EXPECT_EQ(counters.size(), 33u);
    EXPECT_GT(mean, 0);
  }
  // A uniform frame passes: every sample point is at the darkest level.
  GrayImage white(1240, 422), average(1240, 422), edge(1240, 422);
  white.Fill(255);
  std::vector<std::int32_t> counters;
  EXPECT_TRUE(driver::CheckFingerArea(white, white, average, edge, counters, 32, 64, 1240, 422, 120, nullptr));
  // Images smaller than the frame size asked for are refused, not overrun.
  GrayImage tiny(100, 100);
  EXPECT_FALSE(driver::CheckFingerArea(tiny, tiny, average, edge, counters, 32, 64, 1240, 422, 120, nullptr));
}

// ---- capture ----

TEST(Fx2Capture, RoundTripComesBackCloseToTheFingerShown) {
  for (const bool wide : {true, false}) {
    sim::FamilyAOptions options;
    options.wideFrames = wide;
    Bench bench(sim::FingerScript().Place(500ms, 3, 1), options);
    std::vector<std::uint8_t> image;
    ASSERT_EQ(bench.Capture(image), 1);
    EXPECT_EQ(bench.device->is256kMode(), wide);
    const double ncc = FingerCorrelation(image, DeliveredOriginal(*bench.sensor, 3, 1));
    EXPECT_GT(ncc, 0.8) << (wide ? "256k" : "normal");
    // The exposure the capture settled on is what the module runs at.
    EXPECT_EQ(bench.sensor->Exposure(), bench.device->exposureValue());
  }
}

TEST(Fx2Capture, NoFingerOrUnreadableFramesGiveNoImage) {
  {
    Bench bench;  // nobody touches the sensor
    std::vector<std::uint8_t> image;
    EXPECT_EQ(bench.Capture(image), 0);
  }
  for (const auto kind : {sim::FamilyAFaultKind::kShortFrame, sim::FamilyAFaultKind::kNoFrame}) {
    Bench bench(sim::FingerScript().Place(500ms));
    bench.device->InitCapturing();
    bench.device->PrepareCapturing();
    bench.device->InitPreProcessor(0);
    bench.clock.Sleep(600);
    bench.sensor->AddFault({kind, 0, 0, -1, 100000});
    EXPECT_EQ(bench.device->CaptureValidFinger(), 0);
  }
}

TEST(Fx2Capture, CancellationEndsEachStepEarly) {
  Bench bench(sim::FingerScript().Place(0ms));
  bench.device->InitCapturing();
  bench.device->PrepareCapturing();
  bench.link->cancelled = true;
  // At the start of a cycle: the finger-area test of the white frame
  // PrepareCapturing left, which passes.
  EXPECT_EQ(bench.device->CaptureValidFinger(), 1);
  std::vector<std::uint8_t> image(300 * 400, 7);
  EXPECT_NE(bench.device->GetCompFrame(image.data(), 300, 400), 0);
  EXPECT_EQ(image[0], 7);
  EXPECT_EQ(bench.device->CheckLiveness(), WINBIO_E_CANCELED);
  bench.link->cancelled = false;
  // Not cancelled, the network judges the frame, which holds no compensated finger.
  EXPECT_EQ(bench.device->CheckLiveness(), WINBIO_E_BAD_CAPTURE);

  // A module stuck exposing holds the capture until it is cancelled.
  Bench stuck(sim::FingerScript().Place(0ms));
  stuck.device->InitCapturing();
  stuck.sensor->AddFault({sim::FamilyAFaultKind::kStuckBusy, 0xE0, 0, -1, 0});
  std::thread canceller([&] {
    while (stuck.sensor->CountOf(0xE0) < 50) std::this_thread::sleep_for(1ms);
    stuck.link->cancelled = true;
  });
  EXPECT_EQ(stuck.device->CaptureValidFinger(), 0);
  canceller.join();
}

TEST(Fx2Capture, DestinationWindowStaysInsideItsBuffer) {
  Bench bench(sim::FingerScript().Place(500ms));
  std::vector<std::uint8_t> image;
  ASSERT_EQ(bench.Capture(image), 1);
  // Larger than the frame: what there is, in the caller's stride.
  std::vector<std::uint8_t> wide(320 * 440, 3);
  bench.device->GetCompFrame(wide.data(), 320, 440);
  EXPECT_EQ(bench.device->compensated().width(), 300);
  EXPECT_EQ(bench.device->compensated().height(), 433);
  EXPECT_EQ(wide[300], 3);            // beyond the frame's 300 columns
  EXPECT_EQ(wide[433 * 320 + 5], 3);  // beyond its 433 rows
}

}  // namespace

// Family A frame processing on frames of the simulated optical sensor.
#include <benchmark/benchmark.h>

#include <memory>

#include "driver/imaging/background_model.h"
#include "driver/imaging/frame_compensation.h"
#include "driver/imaging/image_preprocessor.h"
#include "driver/sensor/fx2_sensor_device.h"
#include "platform/clock.h"
#include "sim/sensors/family_a_sensor.h"
#include "testsupport/sim_link.h"

namespace {

using namespace std::chrono_literals;
using driver::GrayImage;

// Without a finger the sensor gets nullopt and renders the empty background; touch is then left
// unused.
GrayImage Raw(sim::FamilyASensor& sensor, bool finger) {
  sim::FingerState touch;
  touch.present = true;
  touch.finger = 2;
  touch.impression = 1;
  const auto pixels = sensor.RenderRaw(finger ? std::optional(touch) : std::nullopt, 450);
  // std::copy does not check the target, so the sensor must not deliver more than 1240 * 422 =
  // 523280 bytes.
  GrayImage raw(1240, 422);
  std::copy(pixels.begin(), pixels.end(), raw.data());
  return raw;
}

// The constructor draws both raw frames from the sensor member and corrects them, so the
// benchmarks below start from finished images.
struct Frames {
  Frames() {
    driver::ImagePreprocessor p;
    GrayImage bgRaw = Raw(sensor, false), fingerRaw = Raw(sensor, true);
    p.Preprocess(bgRaw, background);
    p.Preprocess(fingerRaw, finger);
    // Moved last, because the correction above still reads the finger frame.
    raw = std::move(fingerRaw);
  }
  sim::FamilyASensor sensor;
  GrayImage raw, background, finger;
};

// Built on the first call, which the benchmarks make before their loops, so the rendering is not
// timed.
const Frames& SharedFrames() {
  static const Frames frames;
  return frames;
}

void BM_DistortionCorrection(benchmark::State& state) {
  const Frames& f = SharedFrames();
  driver::ImagePreprocessor p;
  GrayImage out(433, 300);
  for (auto _ : state) {
    p.Preprocess(f.raw, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_DistortionCorrection)->Unit(benchmark::kMicrosecond);

void BM_Compensation(benchmark::State& state) {
  const Frames& f = SharedFrames();
  driver::FrameCompensator c;
  GrayImage out(433, 300);
  for (auto _ : state) {
    // The size goes in as 300, 433, the reverse of the order used for GrayImage. The finger image
    // fills both frame arguments.
    c.CompensateFrame(f.background, f.finger, f.finger, out, 300, 433, driver::CompensationParams{});
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Compensation)->Unit(benchmark::kMicrosecond);

void BM_BackgroundUpdate(benchmark::State& state) {
  const Frames& f = SharedFrames();
  driver::BackgroundModel model;
  GrayImage frame(433, 300);
  for (auto _ : state) {
    // Update gets a writable frame, so it is refilled each time, within the measured time. The
    // model itself lives on across the iterations.
    std::copy_n(f.background.data(), f.background.size(), frame.data());
    model.Update(frame);
    benchmark::DoNotOptimize(frame.data());
  }
}
BENCHMARK(BM_BackgroundUpdate)->Unit(benchmark::kMicrosecond);

// The whole compensated frame of a capture: both raw frames corrected, the
// compensation, turning and cropping into the record's 300 x 400 pixels.
void BM_GetCompFrame(benchmark::State& state) {
  // The simulated clock must be in place before the sensor and the device are made. Waits then
  // advance it instead of taking real time.
  platform::SimulatedClock clock;
  platform::ScopedClock scope(clock);
  clock.AutoAdvanceWaits(true);
  auto sensor = std::make_shared<sim::FamilyASensor>(sim::FingerScript().Place(500ms, 2, 1));
  auto usb = std::make_shared<host::usb::SimulatedUsbDevice>(sensor);
  sensortest::SimLink link(usb);
  driver::Fx2SensorDevice device(&link);
  device.InitCapturing();
  device.PrepareCapturing();
  device.InitPreProcessor(0);
  // The finger arrives at 500 ms, so 600 ms of simulated time bring it onto the sensor before the
  // capture.
  clock.Sleep(600);
  // Zero means that no finger was captured, which would leave the loop below nothing to work on.
  if (device.CaptureValidFinger() == 0) {
    state.SkipWithError("no capture");
    return;
  }
  // One capture serves all iterations; each call builds the record's 300 * 400 = 120000 pixels
  // from it again.
  std::vector<std::uint8_t> image(300 * 400);
  for (auto _ : state) {
    device.GetCompFrame(image.data(), 300, 400);
    benchmark::DoNotOptimize(image.data());
  }
}
BENCHMARK(BM_GetCompFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

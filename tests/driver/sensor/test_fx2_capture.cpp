// The controller family against the simulated optical sensor: initialisation
// from the EEPROM and firmware texts, the exposure cycles, the finger-area
// test, and the compensated frame compared with the finger shown.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "driver/sensor/fx2_frames.h"
#include "driver/sensor/fx2_sensor_device.h"
#include "platform/clock.h"
#include "sim/sensors/family_a_sensor.h"
#include "tests/driver/sensor/sim_link.h"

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

TEST(Fx2Capture, RoundTripComesBackCloseToTheFingerShown) {
  Bench bench(sim::FingerScript().Place(500ms, 3, 1));
  std::vector<std::uint8_t> image;
  ASSERT_EQ(bench.Capture(image), 1);
  const double ncc = FingerCorrelation(image, DeliveredOriginal(*bench.sensor, 3, 1));
  std::printf("round trip NCC %.3f, exposure %d\n", ncc, bench.device->exposureValue());
  EXPECT_GT(ncc, 0.6);
}

}  // namespace

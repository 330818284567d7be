// Captures on the simulated family A sensor through the framework host, as the
// service asks for them: the whole road from touch to record, and
// cancellation in each phase (waiting for a finger, the exposure cycles,
// compensation).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "driver/core/biometric_device.h"
#include "driver/core/biometric_driver.h"
#include "host/umdf/umdf_host.h"
#include "host/usb/simulated_device.h"
#include "platform/clock.h"
#include "platform/winbio_types.h"
#include "sim/sensors/family_a_sensor.h"
#include "tests/driver/core/capture_rig.h"

namespace capturetest {
namespace {

constexpr std::size_t kFamilyARecord = 300 * 400 + 56;
constexpr std::size_t kFamilyARequired = kFamilyARecord + 80 + 24;
constexpr std::size_t kImageAt = 20 + 80 + 56;  // CaptureData.Data, BIR frame, record header

class FamilyARig {
 public:
  explicit FamilyARig(sim::FingerScript script) : clockScope_(clock) {
    clock.AutoAdvanceWaits(true, 2);
    sensor = std::make_shared<sim::FamilyASensor>(std::move(script));
    usb = std::make_shared<host::usb::SimulatedUsbDevice>(sensor);
    StartDriver(host, usb, node, handle);
  }
  ~FamilyARig() {
    handle.reset();
    host.Shutdown();
    EXPECT_TRUE(host.Errors().Empty()) << host.Errors().Text();
  }

  std::shared_ptr<PendingIo> Submit() {
    return handle->Submit(IOCTL_BIOMETRIC_CAPTURE_DATA, Params{}.Bytes(), kFamilyARequired);
  }
  driver::CBiometricDevice& Biometric() { return *static_cast<driver::CBiometricDevice*>(node->device()->Pnp()); }
  // Waits (in real time) until the sensor has answered n requests of a kind.
  bool Await(std::uint8_t request, int n) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (sensor->CountOf(request) < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // Scripts the finger from the sensor's current time on.
  void Script(sim::FingerScript script) { sensor->SetScript(script.Shifted(usb->Now())); }

  platform::SimulatedClock clock;
  std::shared_ptr<sim::FamilyASensor> sensor;
  std::shared_ptr<host::usb::SimulatedUsbDevice> usb;
  host::umdf::UmdfHost host;
  std::shared_ptr<host::umdf::DeviceNode> node;
  std::unique_ptr<host::umdf::DeviceHandle> handle;

 private:
  platform::ScopedClock clockScope_;
};

double Correlation(const std::uint8_t* a, const std::vector<std::uint8_t>& original) {
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  int n = 0;
  for (std::size_t i = 0; i < original.size(); ++i) {
    if (original[i] >= 235) continue;
    sa += a[i];
    sb += original[i];
    saa += double(a[i]) * a[i];
    sbb += double(original[i]) * original[i];
    sab += double(a[i]) * original[i];
    ++n;
  }
  return (sab - sa * sb / n) / std::sqrt((saa - sa * sa / n) * (sbb - sb * sb / n));
}

TEST(FamilyACapture, TouchAfterTheBackgroundGivesTheFingerShown) {
  FamilyARig rig{sim::FingerScript()};
  rig.Script(sim::FingerScript().Place(300ms, 4, 2));
  const IoResult r = rig.Submit()->Wait();
  const Outcome o = Outcome::Of(r);
  ASSERT_EQ(o.status, S_OK);
  EXPECT_EQ(o.winBio, S_OK);
  EXPECT_EQ(o.sensorStatus, WINBIO_SENSOR_ACCEPT);
  EXPECT_EQ(o.birSize, kFamilyARecord + 80);
  // The background was taken once, before the finger came.
  EXPECT_EQ(rig.sensor->CountOf(0xE1), 1);
  sim::FingerState touch;
  touch.present = true;
  touch.finger = 4;
  touch.impression = 2;
  const auto plane = rig.sensor->FingerPlane(touch);
  const std::vector<std::uint8_t> original(plane.begin() + sim::kDeliveredTop * 300,
                                           plane.begin() + (sim::kDeliveredTop + 400) * 300);
  ASSERT_GE(r.output.size(), kImageAt + original.size());
  EXPECT_GT(Correlation(r.output.data() + kImageAt, original), 0.8);
  EXPECT_FALSE(rig.sensor->Backlight());
}

// A cast lies on the prism like a finger and goes the whole road (exposure, valid-finger
// test, compensation); the fake-finger check then turns it down and the capture ends in
// the spoof reject, whatever the material. The same finger live is accepted.
TEST(FamilyACapture, CastsEndInTheSpoofReject) {
  constexpr WINBIO_REJECT_DETAIL kFakeFinger = 0x01000000;
  struct Case {
    const char* script;
    HRESULT winBio;
    WINBIO_SENSOR_STATUS status;
    WINBIO_REJECT_DETAIL detail;
  } cases[] = {
      {"place@300ms:2/1", S_OK, WINBIO_SENSOR_ACCEPT, 0},
      {"fake@300ms:2/1", WINBIO_E_BAD_CAPTURE, WINBIO_SENSOR_REJECT, kFakeFinger},
      {"fake@300ms:silicone:2/2", WINBIO_E_BAD_CAPTURE, WINBIO_SENSOR_REJECT, kFakeFinger},
      {"fake@300ms:latex:2/3", WINBIO_E_BAD_CAPTURE, WINBIO_SENSOR_REJECT, kFakeFinger},
      {"fake@300ms:glue:2/4", WINBIO_E_BAD_CAPTURE, WINBIO_SENSOR_REJECT, kFakeFinger},
  };
  FamilyARig rig{sim::FingerScript()};
  for (const auto& c : cases) {
    auto script = sim::FingerScript::Parse(c.script);
    ASSERT_TRUE(script) << c.script;
    rig.Script(*script);
    const Outcome o = Outcome::Of(rig.Submit()->Wait());
    EXPECT_EQ(o.status, S_OK) << c.script;
    EXPECT_EQ(o.winBio, c.winBio) << c.script;
    EXPECT_EQ(o.sensorStatus, c.status) << c.script;
    EXPECT_EQ(o.rejectDetail, c.detail) << c.script;
    EXPECT_EQ(o.birSize, kFamilyARecord + 80) << c.script;
    ASSERT_TRUE(rig.sensor->LastFrameTouch()) << c.script;
    EXPECT_EQ(rig.sensor->LastFrameTouch()->fake, c.winBio != S_OK) << c.script;
    rig.Script(sim::FingerScript());  // lifted before the next capture
  }
}

// A finger already on the sensor when the capture starts counts only once it
// has been lifted and put down again.
TEST(FamilyACapture, AFingerAlreadyOnMustBeLiftedFirst) {
  FamilyARig rig(sim::FingerScript().Place(0ms));
  auto pending = rig.Submit();
  ASSERT_TRUE(rig.Await(0xE2, 30));
  EXPECT_EQ(rig.sensor->CountOf(0xE0), 0);
  EXPECT_EQ(rig.sensor->CountOf(0xE1), 0);
  rig.Script(sim::FingerScript().Lift(0ms).Place(200ms));
  const Outcome o = Outcome::Of(pending->Wait());
  EXPECT_EQ(o.winBio, S_OK);
  EXPECT_EQ(rig.sensor->CountOf(0xE1), 1);
}

TEST(FamilyACapture, CancelledWhileWaitingForAFinger) {
  FamilyARig rig{sim::FingerScript()};
  auto pending = rig.Submit();
  ASSERT_TRUE(rig.Await(0xE2, 5));
  ASSERT_TRUE(pending->Cancel());
  const Outcome o = Outcome::Of(pending->Wait());
  EXPECT_EQ(o.status, kAborted);
  EXPECT_EQ(o.winBio, WINBIO_E_CANCELED);
  EXPECT_EQ(rig.sensor->CountOf(0xE0), 0);
}

// A module stuck exposing holds the exposure cycle until the request is
// cancelled; the next capture then works.
TEST(FamilyACapture, CancelledInTheExposureCycle) {
  FamilyARig rig{sim::FingerScript()};
  rig.sensor->AddFault({sim::FamilyAFaultKind::kStuckBusy, 0xE0, 0, -1, 0});
  rig.Script(sim::FingerScript().Place(200ms));
  auto pending = rig.Submit();
  ASSERT_TRUE(rig.Await(0xE0, 30));
  ASSERT_TRUE(pending->Cancel());
  const Outcome o = Outcome::Of(pending->Wait());
  EXPECT_EQ(o.status, kAborted);
  EXPECT_EQ(o.winBio, WINBIO_E_CANCELED);
  EXPECT_EQ(rig.sensor->FramesSent(), 1);  // the background only

  rig.sensor->ClearFaults();
  rig.Script(sim::FingerScript().Place(200ms));
  EXPECT_EQ(Outcome::Of(rig.Submit()->Wait()).winBio, S_OK);
}

// Cancelled just as the last frame is handed over: compensation and the
// liveness check are skipped and the request ends cancelled.
TEST(FamilyACapture, CancelledBeforeCompensation) {
  FamilyARig rig{sim::FingerScript()};
  std::mutex mutex;
  std::condition_variable changed;
  bool inHook = false, release = false;
  int frameDones = 0;
  rig.sensor->SetVendorHook(0xEF, [&](auto&&...) -> std::optional<host::usb::TransferResult> {
    // The first handshake ends the background frame; the second the finger's.
    if (++frameDones != 2) return std::nullopt;
    std::unique_lock lock(mutex);
    inHook = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    return std::nullopt;
  });
  rig.Script(sim::FingerScript().Place(200ms));
  auto pending = rig.Submit();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return inHook; }));
  }
  std::thread canceller([&] { pending->Cancel(); });
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!rig.Biometric().IsCancelled() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  canceller.join();
  const Outcome o = Outcome::Of(pending->Wait());
  EXPECT_EQ(o.status, kAborted);
  EXPECT_EQ(o.winBio, WINBIO_E_CANCELED);
  rig.sensor->SetVendorHook(0xEF, nullptr);
}

// The capture ends either way the race between the driver and the host's removal of
// the vanished device goes: the driver's bad capture, or the host's "not connected".
TEST(FamilyACapture, ADeviceThatVanishesEndsTheCapture) {
  FamilyARig rig{sim::FingerScript()};
  rig.Script(sim::FingerScript().Place(200ms));
  rig.sensor->AddFault({sim::FamilyAFaultKind::kVanish, 0xE0, 0, 1, 0});
  const Outcome o = Outcome::Of(rig.Submit()->Wait());
  if (o.status == HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED)) return;
  EXPECT_EQ(o.status, S_OK);
  EXPECT_EQ(o.winBio, WINBIO_E_BAD_CAPTURE);
  EXPECT_EQ(o.rejectDetail, WINBIO_FP_POOR_QUALITY);
}

}  // namespace
}  // namespace capturetest

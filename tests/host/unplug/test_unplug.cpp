// A sensor that disappears while a capture is under way: the capture request completes as
// "not connected" instead of waiting for ever, the host removes the device by itself, and
// the same sensor plugged in again captures in the same host without a restart.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "host/service/sensor_unit.h"
#include "host/umdf/umdf_host.h"
#include "host/usb/simulated_device.h"
#include "platform/winbio_types.h"
#include "sim/sensors/family_a_sensor.h"
#include "sim/sensors/family_b_sensor.h"
#include "testsupport/driver_path.h"

namespace {

using namespace std::chrono_literals;

using sensortest::DriverPath;

enum class Family { kA, kB };

// One simulated sensor attached to the host, its hardware prepared and its interface open;
// the finger is put down `fingerAt` after the sensor is ready (never when negative).
struct Attached {
  std::shared_ptr<sim::FamilyASensor> a;
  std::shared_ptr<sim::FamilyBSensor> b;
  std::shared_ptr<host::usb::SimulatedUsbDevice> usb;
  std::shared_ptr<host::umdf::DeviceNode> node;
  std::unique_ptr<host::umdf::DeviceHandle> handle;

  HRESULT Attach(host::umdf::UmdfHost& host, Family family, sim::Millis fingerAt) {
    if (family == Family::kA) {
      // Generated fingers: the driver judges a family A frame for liveness.
      a = std::make_shared<sim::FamilyASensor>(sim::FingerScript());
      usb = std::make_shared<host::usb::SimulatedUsbDevice>(a);
    } else {
      sim::FamilyBOptions options;
      options.images = [](int, int, bool) { return std::vector<std::uint8_t>(200000, 90); };
      b = std::make_shared<sim::FamilyBSensor>(sim::FingerScript(), options);
      usb = std::make_shared<host::usb::SimulatedUsbDevice>(b);
    }
    HRESULT hr = host.AddDevice(usb, &node);
    if (SUCCEEDED(hr)) hr = host.PrepareHardware(*node);
    if (SUCCEEDED(hr)) hr = host.Open(GUID_DEVINTERFACE_BIOMETRIC_READER, &handle);
    if (SUCCEEDED(hr) && fingerAt >= 0ms) {
      // The optical sensor's driver counts only a new touch: on a busy machine its polling may
      // start after the first one, so the finger is lifted for half a second every 2.5 s.
      sim::FingerScript touches;
      for (int i = 0; i < 8; ++i) touches.Touch(fingerAt + i * 2500ms, 2000ms);
      const auto script = (family == Family::kA ? touches : sim::FingerScript().Place(fingerAt)).Shifted(usb->Now());
      if (a) a->SetScript(script);
      if (b) b->SetScript(script);
    }
    return hr;
  }

  host::CaptureResult Capture() {
    host::SensorUnit unit(*handle);
    host::CaptureResult r;
    std::string error;
    unit.Capture(WINBIO_PURPOSE_VERIFY, 0ms, r, error);
    return r;
  }
};

TEST(Unplug, ACaptureEndsWhenTheSensorVanishesAndTheSensorWorksWhenPluggedInAgain) {
  if (DriverPath().empty()) GTEST_SKIP() << "the sensor driver is not part of this build";
  struct Case {
    const char* name;
    Family family;
    sim::Millis fingerAt;  // negative: no finger (the driver is waiting for one)
    std::function<void(Attached&)> vanish;
  } cases[] = {
      {"family B, while waiting for a finger", Family::kB, -1ms,
       [](Attached& s) {
         s.b->AddFault({sim::FaultKind::kVanish, sim::Command::kGetTouch, 2, 1, 0, 0});
       }},
      {"family B, as the image is read", Family::kB, 0ms,
       [](Attached& s) {
         s.b->AddFault({sim::FaultKind::kVanish, sim::Command::kReadImage, 0, 1, 0, 0});
       }},
      {"family A, while waiting for a finger", Family::kA, -1ms,
       [](Attached& s) {
         s.a->AddFault({sim::FamilyAFaultKind::kVanish, 0xE2, 3, 1, 0});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host::umdf::UmdfHost host;
    ASSERT_EQ(host.LoadDriver(DriverPath()), S_OK) << host.LastError();
    Attached first;
    ASSERT_EQ(first.Attach(host, c.family, c.fingerAt), S_OK) << host.LastError();
    c.vanish(first);
    const host::CaptureResult lost = first.Capture();
    EXPECT_EQ(lost.requestStatus, HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED))
        << std::hex << lost.winBioHresult << " accepted " << lost.Accepted() << " attached " << first.usb->Attached();
    EXPECT_FALSE(first.usb->Attached());
    EXPECT_TRUE(first.node->Gone());
    // Later requests on the old handle fail the same way.
    EXPECT_EQ(first.handle->Control(IOCTL_BIOMETRIC_GET_SENSOR_STATUS, {}, 64).status,
              HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED));
    first.handle.reset();

    // Plugged in again: a new device node in the same host.
    Attached again;
    ASSERT_EQ(again.Attach(host, c.family, c.family == Family::kA ? 300ms : 0ms), S_OK) << host.LastError();
    const host::CaptureResult r = again.Capture();
    EXPECT_TRUE(r.Accepted()) << std::hex << r.requestStatus << " " << r.winBioHresult;
    // The host's own removal of the vanished device may still be under way on a busy machine.
    for (int waited = 0; waited < 600 && first.node->state() != host::umdf::DeviceNode::State::kRemoved; ++waited)
      std::this_thread::sleep_for(100ms);
    EXPECT_EQ(first.node->state(), host::umdf::DeviceNode::State::kRemoved);
    EXPECT_TRUE(host.Errors().Empty()) << host.Errors().Text();
    again.handle.reset();  // before the driver module is unloaded
    host.Shutdown();
  }
}

}  // namespace

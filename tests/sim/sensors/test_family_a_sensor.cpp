// The simulated family A sensor as the host sees it: vendor requests and
// their status bytes, the EEPROM window, frames on the bulk endpoint, and the
// extension points for further vendor requests.
#include <gtest/gtest.h>

#include <memory>

#include "host/usb/simulated_device.h"
#include "platform/clock.h"
#include "sim/sensors/family_a_sensor.h"

namespace {

using namespace std::chrono_literals;
using host::usb::SetupPacket;
using host::usb::TransferResult;
using host::usb::UsbStatus;

struct Wire {
  explicit Wire(sim::FingerScript script = {}, sim::FamilyAOptions options = {}) : scope(clock) {
    clock.AutoAdvanceWaits(true);
    sensor = std::make_shared<sim::FamilyASensor>(std::move(script), std::move(options));
    usb = std::make_shared<host::usb::SimulatedUsbDevice>(sensor);
  }
  TransferResult Read(std::uint8_t request, std::vector<std::uint8_t>& data) {
    return usb->Control({0xC0, request, 1, 0, static_cast<std::uint16_t>(data.size())}, data, 1000ms);
  }
  TransferResult Write(std::uint8_t request, std::vector<std::uint8_t> data) {
    return usb->Control({0x40, request, 1, 0, static_cast<std::uint16_t>(data.size())}, data, 1000ms);
  }
  TransferResult Frame(std::vector<std::uint8_t>& buffer) { return usb->Bulk(sim::kFrameInEndpoint, buffer, 330ms); }

  platform::SimulatedClock clock;
  platform::ScopedClock scope;
  std::shared_ptr<sim::FamilyASensor> sensor;
  std::shared_ptr<host::usb::SimulatedUsbDevice> usb;
};

TEST(FamilyASensor, EepromWindowProgrammedOrBlank) {
  sim::ModuleCalibration calibration;
  calibration.offsetX = -2;
  calibration.normalIntegration = 400;
  EXPECT_EQ(sim::ProgrammedEeprom(calibration)[0xA0], 0xFF);  // -2, big-endian
  EXPECT_EQ(sim::ProgrammedEeprom(calibration)[0xA1], 0xFE);
  sim::FamilyAOptions options;
  options.calibration = calibration;
  Wire wire({}, options);
  std::vector<std::uint8_t> data(4);
  ASSERT_TRUE(wire.Write(0xD6, {0xAE, 0x00, 52, 2}).ok());
  ASSERT_TRUE(wire.Read(0xD7, data).ok());
  EXPECT_EQ(data[0], 0x01);  // 400 - 100 = 0x012C
  EXPECT_EQ(data[1], 0x2C);
  wire.sensor->SetEeprom(sim::BlankEeprom());
  ASSERT_TRUE(wire.Write(0xD6, {0xAE, 0x00, 0x60, 4}).ok());
  ASSERT_TRUE(wire.Read(0xD7, data).ok());
  EXPECT_EQ(data, (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
  // Only the EEPROM device address is answered.
  EXPECT_EQ(wire.Write(0xD6, {0xA0, 0x00, 0x60, 4}).status, UsbStatus::kStall);
}

TEST(FamilyASensor, FrameCycleAndTouch) {
  Wire wire(sim::FingerScript().Place(100ms));
  std::vector<std::uint8_t> status(6);
  ASSERT_TRUE(wire.Read(0xE2, status).ok());
  EXPECT_EQ(status[3] & 1, 0);
  wire.clock.Sleep(150);
  ASSERT_TRUE(wire.Read(0xE2, status).ok());
  EXPECT_EQ(status[3] & 1, 1);
  // After the handshake the module is busy for a few reads, then holds a
  // frame, which goes on the bulk endpoint once.
  ASSERT_TRUE(wire.Write(0xEF, {0}).ok());
  int busy = 0;
  for (;; ++busy) {
    ASSERT_TRUE(wire.Read(0xE0, status).ok());
    if (status[0] != 1) break;
  }
  EXPECT_EQ(busy, 4);  // integration 450
  EXPECT_EQ(status[0], 2);
  ASSERT_TRUE(wire.Read(0xE0, status).ok());
  std::vector<std::uint8_t> frame(524288);
  const TransferResult r = wire.Frame(frame);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.transferred, 524288u);
  EXPECT_EQ(wire.sensor->FramesSent(), 1);
  EXPECT_EQ(wire.Frame(frame).status, UsbStatus::kTimeout);
  // 256k mode (new firmware): half-width frames.
  ASSERT_TRUE(wire.Write(0xEB, {1}).ok());
  ASSERT_TRUE(wire.Read(0xE1, status).ok());
  EXPECT_EQ(wire.Frame(frame).transferred, 261120u);
}

// A longer integration time darkens the finger.
TEST(FamilyASensor, BrightnessFollowsTheIntegrationTime) {
  Wire wire;
  sim::FingerState touch{true, 1, 1, false, {}};
  auto mean = [](const std::vector<std::uint8_t>& v) {
    double s = 0;
    for (auto p : v) s += p;
    return s / static_cast<double>(v.size());
  };
  const double shortExposure = mean(wire.sensor->RenderRaw(touch, 300));
  const double longExposure = mean(wire.sensor->RenderRaw(touch, 900));
  const double empty = mean(wire.sensor->RenderRaw(std::nullopt, 450));
  EXPECT_GT(shortExposure, longExposure + 20);
  EXPECT_GT(empty, shortExposure);
}

// Further vendor requests (a firmware download, EEPROM writes) hook in
// without touching the module; unknown ones stall.
TEST(FamilyASensor, VendorHooksExtendTheController) {
  Wire wire;
  std::vector<std::uint8_t> none(1);
  EXPECT_EQ(wire.Read(0xA9, none).status, UsbStatus::kStall);
  auto* sensor = wire.sensor.get();
  wire.sensor->SetVendorHook(
      0xA9,
      [sensor](const SetupPacket& setup, std::span<std::uint8_t> data, auto, auto&) -> std::optional<TransferResult> {
        sensor->WriteEeprom(setup.index, data);
        return TransferResult{UsbStatus::kOk, data.size()};
      });
  std::vector<std::uint8_t> bytes = {0x12, 0x34};
  ASSERT_TRUE(wire.usb->Control({0x40, 0xA9, 0, 0x60, 2}, bytes, 1000ms).ok());
  EXPECT_EQ(wire.sensor->Eeprom()[0x60], 0x12);
  EXPECT_EQ(wire.sensor->Eeprom()[0x61], 0x34);
  // A hook that declines leaves the request to the module.
  wire.sensor->SetVendorHook(0xC6, [](auto&&...) { return std::optional<TransferResult>(); });
  std::vector<std::uint8_t> info(64);
  ASSERT_TRUE(wire.Read(0xC6, info).ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.data() + 29), 5), "1.3.1");
}

}  // namespace

namespace {

// Where the finger plane of a scripted touch comes from: live fingers from the images,
// casts from the cast source in their material, or from the images asked for a fake when
// no cast source is given.
TEST(FamilyASensor, ScriptedCastsComeInTheirMaterial) {
  const std::size_t planeBytes = std::size_t{sim::kFingerPlaneWidth} * sim::kFingerPlaneHeight;
  auto images = [planeBytes](int finger, int impression, bool fake) {
    return std::vector<std::uint8_t>(planeBytes,
                                     static_cast<std::uint8_t>(finger * 10 + impression + (fake ? 100 : 0)));
  };
  auto casts = [planeBytes](int finger, int impression, sim::SpoofMaterial material) {
    return std::vector<std::uint8_t>(
        planeBytes, static_cast<std::uint8_t>(200 + static_cast<int>(material) * 10 + finger + impression));
  };
  struct Case {
    const char* script;
    bool withCasts;
    int grey;
  } cases[] = {
      {"place@0:2/3", true, 23},           {"fake@0:2/3", true, 205},  // gelatine
      {"fake@0:latex:2/3", true, 225},                                 // latex is the third material
      {"fake@0:glue:1/1", true, 232},                                  // glue the fourth
      {"fake@0:silicone:2/3", false, 123},                             // no cast source: the images' fake
  };
  for (const auto& c : cases) {
    sim::FamilyAOptions options;
    options.images = images;
    if (c.withCasts) options.casts = casts;
    auto script = sim::FingerScript::Parse(c.script);
    ASSERT_TRUE(script) << c.script;
    sim::FamilyASensor sensor(*script, options);
    const std::vector<std::uint8_t> plane = sensor.FingerPlane(script->At(0ms));
    ASSERT_EQ(plane.size(), planeBytes) << c.script;
    EXPECT_EQ(plane[planeBytes / 2], c.grey) << c.script;
  }
  // The default sensor shows generated casts that differ by material.
  sim::FamilyASensor generated;
  sim::FingerState gelatine{true, 1, 1, true, sim::SpoofMaterial::Gelatine};
  sim::FingerState silicone{true, 1, 1, true, sim::SpoofMaterial::Silicone};
  sim::FingerState live{true, 1, 1, false};
  const auto gelatinePlane = generated.FingerPlane(gelatine);
  EXPECT_NE(gelatinePlane, generated.FingerPlane(silicone));
  EXPECT_NE(gelatinePlane, generated.FingerPlane(live));
  EXPECT_EQ(gelatinePlane, sim::GeneratedCasts(1, sim::kFingerPlaneWidth, sim::kFingerPlaneHeight)(
                               1, 1, sim::SpoofMaterial::Gelatine));
}

}  // namespace

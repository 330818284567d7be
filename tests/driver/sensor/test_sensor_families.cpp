// Family choice, the fixed answers of both families, the controller family's
// single vendor requests, and the image type.
#include <gtest/gtest.h>

#include <memory>

#include "driver/sensor/fx2_sensor_device.h"
#include "driver/sensor/image.h"
#include "driver/sensor/packet_sensor_device.h"
#include "driver/sensor/sensor_factory.h"
#include "tests/driver/sensor/script_link.h"

using sensortest::ScriptLink;

namespace {

// The whole 16-bit id decides: 0x0461 alone of these gives the packet family, while its neighbours
// 0x0460 and 0x0462, and 0x1461 with the same low byte, fall to the other one. The link is null
// here, so creation must not talk to a device.
TEST(SensorFactory, ProductIdChoosesTheFamily) {
  struct Case {
    std::uint16_t productId;
    bool packet;
  };
  for (const Case c : {Case{0x0461, true}, Case{0x0000, false}, Case{0x0460, false}, Case{0x0462, false},
                       Case{0x1461, false}, Case{0xFFFF, false}}) {
    auto sensor = driver::CreateSensorDevice(c.productId, nullptr);
    ASSERT_NE(sensor, nullptr);
    // Both casts are checked so that an object of neither family, or one derived from both, would
    // fail as well as a wrong choice.
    EXPECT_EQ(dynamic_cast<driver::PacketSensorDevice*>(sensor.get()) != nullptr, c.packet) << c.productId;
    EXPECT_EQ(dynamic_cast<driver::Fx2SensorDevice*>(sensor.get()) != nullptr, !c.packet) << c.productId;
  }
}

TEST(SensorFamilies, FixedAnswers) {
  struct Expect {
    std::int32_t width, height, polling, touches, type;
    HRESULT liveness;
  };
  // Null links show that the answers below are constants of the class and need no device.
  driver::SensorDevice base(nullptr);
  driver::Fx2SensorDevice fx2(nullptr);
  driver::PacketSensorDevice packet(nullptr);
  // The calls go through base pointers, so differing answers also prove that the families override
  // the base methods.
  const std::pair<driver::SensorDevice*, Expect> cases[] = {
      {&base, {0, 0, 10, 2, -1, E_FAIL}},
      // No frame was compensated: the network sees no finger and judges it not live.
      {&fx2, {300, 400, 10, 2, 1013, WINBIO_E_BAD_CAPTURE}},
      {&packet, {400, 500, 100, 2, 1014, S_OK}},
  };
  for (const auto& [sensor, e] : cases) {
    EXPECT_EQ(sensor->GetImageWidth(), e.width);
    EXPECT_EQ(sensor->GetImageHeight(), e.height);
    EXPECT_EQ(sensor->GetPollingFreq(), e.polling);
    EXPECT_EQ(sensor->GetTouchChkCnt(), e.touches);
    // Starting from -1 lets the base row hold whether a failed query leaves the output alone or
    // writes -1 itself.
    std::int32_t type = -1;
    const HRESULT hr = sensor->GetDeviceType(&type);
    EXPECT_EQ(type, e.type);
    EXPECT_EQ(SUCCEEDED(hr), e.type != -1);
    EXPECT_EQ(sensor->CheckLiveness(), e.liveness);
  }
  EXPECT_EQ(fx2.GetImageWidth() * fx2.GetImageHeight(), 120000);
  EXPECT_EQ(packet.GetImageWidth() * packet.GetImageHeight(), 200000);
  // Transfers without a device report failure rather than crash.
  EXPECT_EQ(fx2.SetBacklight(1), E_FAIL);
  // These calls do not share one failure convention: the touch query answers 0 and the USB type is
  // -1 until known, while SetUsbType needs no transfer and reports success as 1.
  EXPECT_EQ(fx2.IsTouchOn(), 0);
  EXPECT_EQ(fx2.GetUsbType(), -1);
  EXPECT_EQ(fx2.SetUsbType(2), 1);
  EXPECT_EQ(fx2.ClearRxBuffer(), E_FAIL);
}

TEST(Fx2Sensor, LightRequests) {
  ScriptLink link;
  driver::Fx2SensorDevice sensor(&link);
  sensor.SetBacklight(1);
  sensor.SetBacklight(0);
  sensor.SetIndicator(1);
  sensor.SetIndicator(0);
  // The light state travels only in the single data byte: backlight on is 0x04, indicator on is
  // 0x02, and off is 0x00 for both. Value and index stay 1 and 0 in all four requests.
  const std::uint8_t expected[] = {0x04, 0x00, 0x02, 0x00};
  ASSERT_EQ(link.controls.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(link.controls[i].requestType, 0x40);
    EXPECT_EQ(link.controls[i].request, 0xC2);
    EXPECT_EQ(link.controls[i].value, 1);
    EXPECT_EQ(link.controls[i].index, 0);
    EXPECT_EQ(link.controls[i].data, std::vector<std::uint8_t>{expected[i]});
  }
}

TEST(IntegrationTime, BlockOfEachFamily) {
  ScriptLink a;
  driver::Fx2SensorDevice fx2(&a);
  // Both values are sent high byte first: 450 is 0x01C2 and fills bytes 0 and 1, and 0x1234 fills
  // bytes 3 and 4. For the packet family below, 999 gives 03 E7 and 300 gives 01 2C. The two
  // 15-byte blocks otherwise differ only in bytes 6 to 11.
  fx2.SetIntegrationTime(450, 0x1234);
  ScriptLink b;
  driver::PacketSensorDevice packet(&b);
  packet.SetIntegrationTime(999, 300);
  ASSERT_EQ(a.controls.size(), 1u);
  ASSERT_EQ(b.controls.size(), 1u);
  EXPECT_EQ(a.controls[0].request, 0xC0);
  EXPECT_EQ(a.controls[0].data,
            (std::vector<std::uint8_t>{0x01, 0xC2, 0, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0x03, 0xFF, 0}));
  EXPECT_EQ(b.controls[0].data, (std::vector<std::uint8_t>{0x03, 0xE7, 0, 0x01, 0x2C, 0, 0x04, 0x00, 0x20, 0x04, 0x00,
                                                           0x08, 0x03, 0xFF, 0}));
}

TEST(Fx2Sensor, SetExposureValueSetsBothIntegrationValues) {
  driver::Fx2SensorDevice sensor(nullptr);
  EXPECT_EQ(sensor.normalValue(), 450);
  EXPECT_EQ(sensor.exposureValue(), 450);
  // One call moves both values together, unlike SetIntegrationTime, which takes them separately.
  // Without a link the stored values can still be set and read back.
  sensor.SetExposureValue(612);
  EXPECT_EQ(sensor.normalValue(), 612);
  EXPECT_EQ(sensor.exposureValue(), 612);
}

TEST(Eeprom, WindowAndRange) {
  struct Case {
    std::int32_t address, length;
    bool transfers;
  };
  // Address plus length must stay below 8192: 8187 + 4 = 8191 transfers, 8188 + 4 = 8192 does not.
  // A read of 32 bytes is the longest allowed, and a negative address or length is refused.
  for (const Case c : {Case{0x60, 4, true}, Case{8190, 4, false}, Case{8187, 4, true}, Case{8188, 4, false},
                       Case{0, 32, true}, Case{0, 33, false}, Case{-1, 4, false}, Case{10, -1, false}}) {
    ScriptLink link;
    link.controlRead = [](std::uint8_t, std::uint8_t* buffer, std::uint16_t length) {
      for (std::uint16_t i = 0; i < length; ++i) buffer[i] = static_cast<std::uint8_t>(0xA0 + i);
      return S_OK;
    };
    driver::Fx2SensorDevice sensor(&link);
    std::uint8_t buffer[40];
    std::fill(std::begin(buffer), std::end(buffer), 0x11);
    const std::int32_t r = sensor.ReadEeprom(c.address, buffer, c.length);
    // A refusal returns 0, which equals S_OK, so the return value cannot tell the two outcomes
    // apart. The empty transfer list and the untouched buffer do.
    if (!c.transfers) {
      EXPECT_EQ(r, 0) << c.address << "+" << c.length;
      EXPECT_TRUE(link.controls.empty());
      EXPECT_EQ(buffer[0], 0x11);
      continue;
    }
    EXPECT_EQ(r, S_OK);
    ASSERT_EQ(link.controls.size(), 2u);
    // A read takes two transfers in this order: a vendor write that names the position and length,
    // then a vendor read that fetches the bytes.
    EXPECT_EQ(link.controls[0].requestType, 0x40);
    EXPECT_EQ(link.controls[0].request, 0xD6);
    EXPECT_EQ(link.controls[0].data, (std::vector<std::uint8_t>{0xAE, 0x00, static_cast<std::uint8_t>(c.address & 0xFF),
                                                                static_cast<std::uint8_t>(c.length)}));
    EXPECT_EQ(link.controls[1].requestType, 0xC0);
    EXPECT_EQ(link.controls[1].request, 0xD7);
    EXPECT_EQ(link.controls[1].length, c.length);
    EXPECT_EQ(buffer[c.length - 1], 0xA0 + c.length - 1);
    // The byte just past the requested length must keep its 0x11. The buffer holds 40 bytes, so
    // this check stays in bounds even for a 32-byte read.
    EXPECT_EQ(buffer[c.length], 0x11);
  }
}

TEST(Fx2Sensor, IdentificationTextsComeFromTheirBlockRanges) {
  ScriptLink link;
  link.controlRead = [](std::uint8_t request, std::uint8_t* buffer, std::uint16_t length) {
    for (std::uint16_t i = 0; i < length; ++i) buffer[i] = static_cast<std::uint8_t>('A' + i % 26);
    // Name and version lie side by side in the 0xC6 block, at bytes 21 to 28 and 29 to 33, with no
    // terminator after either. The getters must cut at the fixed range and end the text
    // themselves, or the name would run on into the version.
    if (request == 0xC6) {
      std::memcpy(buffer + 21, "KESTREL8", 8);
      std::memcpy(buffer + 29, "1.3.0", 5);
    }
    return S_OK;
  };
  driver::Fx2SensorDevice sensor(&link);
  driver::DeviceText text{};
  ASSERT_EQ(sensor.GetDeviceName(text), 1);
  EXPECT_STREQ(text.data(), "KESTREL8");
  ASSERT_EQ(sensor.GetFirmwareVersion(text), 1);
  EXPECT_STREQ(text.data(), "1.3.0");
  ASSERT_EQ(sensor.GetSerialNumber(text), 1);
  // The serial number is 32 characters long: the filler alphabet gives A to Z and then starts
  // again, ending at F.
  EXPECT_EQ(std::string(text.data()), "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEF");
  for (const auto& c : link.controls) {
    EXPECT_EQ(c.requestType, 0xC0);
    EXPECT_EQ(c.length, 64);
  }

  ScriptLink silent;  // every read fails
  driver::Fx2SensorDevice mute(&silent);
  // Failure is 0 and success is 1 for these getters, the reverse of what an HRESULT habit
  // suggests.
  EXPECT_EQ(mute.GetDeviceName(text), 0);
  EXPECT_EQ(mute.GetSerialNumber(text), 0);
  EXPECT_EQ(mute.GetFirmwareVersion(text), 0);
  EXPECT_EQ(mute.LoadDeviceInfo(), 0);
}

TEST(Fx2Sensor, TouchBitAndWideFrameProbe) {
  struct Case {
    std::uint8_t byte3;
    HRESULT read;
    std::int32_t touch;
  };
  // Only bit 0 of byte 3 means touch: 0x03 counts as touched, 0x02 does not.
  for (const Case c : {Case{0x01, S_OK, 1}, Case{0x03, S_OK, 1}, Case{0x02, S_OK, 0}, Case{0x01, E_FAIL, 0}}) {
    ScriptLink link;
    link.controlRead = [&](std::uint8_t request, std::uint8_t* buffer, std::uint16_t) {
      EXPECT_EQ(request, 0xE2);
      buffer[3] = c.byte3;  // a failing read may still have touched the buffer
      return c.read;
    };
    driver::Fx2SensorDevice sensor(&link);
    EXPECT_EQ(sensor.IsTouchOn(), c.read == S_OK ? c.touch : (c.byte3 & 1)) << int(c.byte3);
  }
  ScriptLink ok;
  // The handler leaves the buffer alone, so the wide mode is decided by the success of the read
  // and not by its content.
  ok.controlRead = [](std::uint8_t, std::uint8_t*, std::uint16_t) { return S_OK; };
  driver::Fx2SensorDevice wide(&ok);
  EXPECT_EQ(wide.Detect256kMode(), S_OK);
  EXPECT_TRUE(wide.is256kMode());
  ScriptLink fail;
  driver::Fx2SensorDevice narrow(&fail);
  EXPECT_EQ(narrow.Detect256kMode(), E_FAIL);
  EXPECT_FALSE(narrow.is256kMode());
}

TEST(GrayImage, CreationKeepsOrReplacesPixels) {
  driver::GrayImage image(4, 3);
  ASSERT_EQ(image.size(), 12u);
  // Rows follow each other without padding, so two rows of width 4 are 8 pixels apart.
  EXPECT_EQ(image.row(2) - image.row(0), 8);
  image.Fill(9);
  image.Create(4, 3);  // same size: pixels kept
  EXPECT_EQ(image.row(2)[3], 9);
  // 3 x 4 has the same 12 pixels as 4 x 3, so it is the shape that decides whether pixels are
  // kept, not their number.
  image.Create(3, 4);  // other size: new zero-filled block
  EXPECT_EQ(image.width(), 3);
  EXPECT_EQ(image.row(3)[2], 0);
  image.Create(0, 5);  // empty
  EXPECT_TRUE(image.empty());
  EXPECT_EQ(image.size(), 0u);
  // The third argument is a minimum capacity in bytes. Here it equals 640 * 408, while 1240 * 422
  // = 523280 below is less than the 524288 asked for. The extra room must not change the row
  // distance.
  image.Create(640, 408, 261120);
  EXPECT_GE(image.capacity_bytes(), 261120u);
  image.Create(1240, 422, 524288);
  EXPECT_GE(image.capacity_bytes(), 524288u);
  EXPECT_EQ(image.row(421) - image.row(0), 421 * 1240);

  driver::FloatImage f;
  // Capacity counts bytes for float images too: four floats need 16, and 64 are requested.
  f.Create(2, 2, 64);
  EXPECT_GE(f.capacity_bytes(), 64u);
  f.row(1)[1] = 0.5f;
  driver::FloatImage moved = std::move(f);
  EXPECT_EQ(moved.row(1)[1], 0.5f);
}

}  // namespace

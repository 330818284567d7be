// The simulated family A sensor's firmware side as the host sees it: what
// its boot EEPROM boots decides its version, its old- or new-firmware
// requests, or that nothing but the controller's core answers; a held CPU
// silences the module; a re-plug starts the module afresh.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host/usb/simulated_device.h"
#include "platform/clock.h"
#include "sim/sensors/family_a_sensor.h"

namespace {

using namespace std::chrono_literals;
using host::usb::UsbStatus;

struct Wire {
  explicit Wire(sim::FamilyAOptions options = {}) : scope(clock) {
    clock.AutoAdvanceWaits(true);
    sensor = std::make_shared<sim::FamilyASensor>(sim::FingerScript(), std::move(options));
    Plug();
  }
  void Plug() { usb = std::make_shared<host::usb::SimulatedUsbDevice>(sensor); }
  UsbStatus Read(std::uint8_t request, std::vector<std::uint8_t>& data) {
    return usb->Control({0xC0, request, 1, 0, static_cast<std::uint16_t>(data.size())}, data, 1000ms).status;
  }
  UsbStatus Write(std::uint8_t request, std::vector<std::uint8_t> data, std::uint16_t value = 1) {
    return usb->Control({0x40, request, value, 0, static_cast<std::uint16_t>(data.size())}, data, 1000ms).status;
  }
  // The version text of the information block; "" when it is not answered.
  std::string Version() {
    std::vector<std::uint8_t> info(64);
    if (Read(0xC6, info) != UsbStatus::kOk) return "";
    return std::string(reinterpret_cast<const char*>(info.data() + 29), 5).c_str();
  }

  platform::SimulatedClock clock;
  platform::ScopedClock scope;
  std::shared_ptr<sim::FamilyASensor> sensor;
  std::shared_ptr<host::usb::SimulatedUsbDevice> usb;
};

TEST(FamilyAFirmware, TheBootEepromDecidesWhatAnswers) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bootEeprom;  // empty: the factory image of 1.3.1
    std::uint16_t release;
    const char* version;
    bool wideEnable;  // new firmware: 0xEB; old firmware: the 0xEA probe
  };
  std::vector<std::uint8_t> cut = sim::FamilyAFirmwareImage("1.4.2");
  cut.resize(cut.size() - 1);  // the end record's last byte missing
  const Case cases[] = {
      {"Factory", {}, 0x0131, "1.3.1", true},
      {"Newer", sim::FamilyAFirmwareImage("1.4.2"), 0x0142, "1.4.2", true},
      {"Old", sim::FamilyAFirmwareImage("1.2.7"), 0x0127, "1.2.7", false},
      {"Blank", std::vector<std::uint8_t>(100, 0xFF), 0, "", false},
      {"CutShort", cut, 0, "", false},
  };
  for (const Case& c : cases) {
    sim::FamilyAOptions options;
    options.bootEeprom = c.bootEeprom;
    Wire wire(options);
    const bool runs = c.release != 0;
    EXPECT_EQ(wire.usb->Descriptor().bcdDevice, c.release) << c.name;
    EXPECT_EQ(wire.Version(), c.version) << c.name;
    EXPECT_EQ(wire.Write(0xEB, {1}) == UsbStatus::kOk, runs && c.wideEnable) << c.name;
    std::vector<std::uint8_t> probe(1);
    EXPECT_EQ(wire.Read(0xEA, probe) == UsbStatus::kOk, runs && !c.wideEnable) << c.name;
    EXPECT_EQ(wire.Write(0xC9, {1}) == UsbStatus::kOk, runs) << c.name << ": the firmware drives the protection pin";
    std::vector<std::uint8_t> status(6);
    EXPECT_EQ(wire.Read(0xE2, status) == UsbStatus::kOk, runs) << c.name;
    // The controller's core takes a CPU hold whatever runs.
    EXPECT_EQ(wire.Write(0xA0, {1}, 0xE600), UsbStatus::kOk) << c.name;
    EXPECT_EQ(wire.Read(0xE2, status), UsbStatus::kStall) << c.name << ": a held CPU answers nothing of its own";
  }
}

TEST(FamilyAFirmware, APlugInStartsTheModuleAfresh) {
  Wire wire;
  ASSERT_EQ(wire.Write(0xEB, {1}), UsbStatus::kOk);
  ASSERT_EQ(wire.Write(0xC0, {0x01, 0xC2, 0, 0x02, 0x58, 0, 0, 0, 0, 0, 0, 0, 3, 0xFF, 0}), UsbStatus::kOk);
  ASSERT_EQ(wire.Write(0xC2, {0x04}), UsbStatus::kOk);
  ASSERT_TRUE(wire.sensor->WideFrames());
  ASSERT_EQ(wire.sensor->Exposure(), 600);
  ASSERT_TRUE(wire.sensor->Backlight());
  // Held and left so: silent until plugged in again, then the old firmware
  // with the module's power-on state.
  ASSERT_EQ(wire.Write(0xA0, {1}, 0xE600), UsbStatus::kOk);
  EXPECT_EQ(wire.Version(), "");
  wire.sensor->Reenumerate();
  wire.Plug();
  EXPECT_EQ(wire.Version(), "1.3.1");
  EXPECT_FALSE(wire.sensor->WideFrames());
  EXPECT_EQ(wire.sensor->Exposure(), 450);
  EXPECT_FALSE(wire.sensor->Backlight());
}

}  // namespace

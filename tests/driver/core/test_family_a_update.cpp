// Firmware updates of the simulated optical sensor through the driver in the
// framework host: the vendor packet, the helper download, the boot-EEPROM
// writes, the version at the next plug-in, the calibration kept, and every
// failing step followed by a re-plug and a second update.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>

#include "driver/sensor/fx2_sensor_device.h"
#include "sim/sensors/family_a_sensor.h"
#include "testsupport/package_files.h"
#include "tests/driver/core/log_capture.h"
#include "tests/driver/core/vendor_rig.h"

namespace {

using sim::Fx2Controller;
using vendortest::IoResult;
using vendortest::VendorPacket;
using vendortest::VendorRig;

// A line "[function(source line)]message" in the log text.
bool HasLogLine(const std::string& text, const std::string& function, const std::string& message) {
  const std::string head = "[" + function + "(";
  for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
    std::size_t end = at + head.size();
    const std::size_t digits = end;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end > digits && text.compare(end, 2, ")]") == 0 && text.compare(end + 2, message.size(), message) == 0) {
      return true;
    }
  }
  return false;
}

class FamilyAUpdate : public testing::Test {
 protected:
  // A larger program than the 6 000 bytes of the installed firmware, as a
  // newer release would have.
  void SetUp() override { vendortest::WriteBytes(path, update); }

  void Attach(VendorRig& rig) { ASSERT_EQ(rig.Attach(sensor), S_OK) << rig.host.LastError(); }
  // Unplugged and plugged in again: the controller boots its EEPROM and the
  // driver prepares a new device.
  void Replug(VendorRig& rig) {
    rig.handle.reset();
    rig.host.RemoveDevice(*rig.node);
    sensor->Reenumerate();
    Attach(rig);
  }
  std::string Version(VendorRig& rig) {
    const IoResult r = rig.Vendor(VendorPacket(5), 192);
    return r.output.size() == 192 ? std::string(reinterpret_cast<const char*>(r.output.data() + 128)) : "<none>";
  }
  IoResult Update(VendorRig& rig) { return rig.Vendor(VendorPacket(2, vendortest::Text(path)), 64); }
  driver::Fx2SensorDevice& Driven(VendorRig& rig) {
    return *dynamic_cast<driver::Fx2SensorDevice*>(rig.Biometric().sensorDevice());
  }
  bool BootEepromHolds(const std::vector<std::uint8_t>& image) {
    const std::vector<std::uint8_t> eeprom = sensor->Controller().Eeprom();
    return std::equal(image.begin(), image.end(), eeprom.begin());
  }

  const std::vector<std::uint8_t> update = sim::FamilyAFirmwareImage("1.4.2", 9000);
  vendortest::TempDir dir;
  std::string path = dir.File("firmware.bin");
  std::shared_ptr<sim::FamilyASensor> sensor = std::make_shared<sim::FamilyASensor>();
  const std::vector<std::uint8_t> calibration = sensor->Eeprom();
};

// The new firmware runs from the next plug-in on, with the module's
// calibration intact; a version from 1.3.0 down turns the driver to old
// firmware.
TEST_F(FamilyAUpdate, TheNewFirmwareRunsAfterTheNextPlugIn) {
  struct Case {
    const char* version;
    std::uint16_t release;
    bool oldFirmware;
  };
  for (const Case& c : {Case{"1.4.2", 0x0142, false}, Case{"1.2.7", 0x0127, true}, Case{"2.0.0", 0x0200, false}}) {
    sensor = std::make_shared<sim::FamilyASensor>();
    const std::vector<std::uint8_t> image = sim::FamilyAFirmwareImage(c.version);
    vendortest::WriteBytes(path, image);
    VendorRig rig;
    Attach(rig);
    EXPECT_EQ(Version(rig), "1.3.1") << c.version;
    const IoResult r = Update(rig);
    ASSERT_EQ(r.status, S_OK) << c.version << ": " << std::string(r.output.begin(), r.output.end());
    EXPECT_EQ(sensor->Controller().RamMismatches(), 0) << c.version;
    EXPECT_TRUE(BootEepromHolds(image)) << c.version;
    EXPECT_EQ(Version(rig), "0.0") << c.version << ": the helper answers no information request";

    Replug(rig);
    EXPECT_EQ(rig.usb->Descriptor().bcdDevice, c.release) << c.version;
    EXPECT_EQ(Version(rig), c.version);
    EXPECT_EQ(sensor->Eeprom(), calibration) << c.version << ": the update wrote the boot EEPROM only";
    driver::Fx2SensorDevice& driven = Driven(rig);
    driven.InitCapturing();
    EXPECT_TRUE(driven.initialised()) << c.version;
    EXPECT_EQ(driven.oldFirmware(), c.oldFirmware) << c.version;
    const sim::ModuleCalibration module;
    EXPECT_EQ(driven.preprocessor().params().scaleX, static_cast<float>(module.scaleX)) << c.version;
    EXPECT_EQ(driven.preprocessor().params().scaleY, static_cast<float>(module.scaleY)) << c.version;
  }
}

// Whatever step fails, the update names it, and after a re-plug the sensor
// runs its old firmware, a mix of both, or none; a second update then
// succeeds and its firmware runs after the next plug-in.
TEST_F(FamilyAUpdate, AFailedStepThenReplugAndUpdateAgain) {
  struct Case {
    const char* name;
    Fx2Controller::Step step;
    int occurrence;
    const char* failed;  // nullptr: the update succeeds and the fault hits the boot
    const char* versionAfterReplug;
  };
  const int lastChunk = static_cast<int>((update.size() + 1023) / 1024) - 1;
  ASSERT_EQ(lastChunk, 8);
  const Case cases[] = {
      {"FirmwareRefusesWriteProtection", Fx2Controller::Step::kWriteProtect, 0, "write protection", "1.3.1"},
      {"Hold", Fx2Controller::Step::kHold, 0, "hold CPU", "1.3.1"},
      {"RamRecord", Fx2Controller::Step::kRamWrite, 40, "load helper", "1.3.1"},
      {"Release", Fx2Controller::Step::kRelease, 0, "release CPU", "1.3.1"},
      {"HelperRefusesWriteProtection", Fx2Controller::Step::kWriteProtect, 1, "write protection", "1.3.1"},
      {"FirstChunk", Fx2Controller::Step::kEepromWrite, 0, "write EEPROM", "1.3.1"},
      // The loader records written so far line up with the old image's, so
      // the mix boots (with the new header's release): nothing checks an
      // image as a whole.
      {"FourthChunk", Fx2Controller::Step::kEepromWrite, 3, "write EEPROM", "1.4.2"},
      // The new records run past the old image's end: nothing boots.
      {"LastChunk", Fx2Controller::Step::kEepromWrite, lastChunk, "write EEPROM", "0.0"},
      {"Boot", Fx2Controller::Step::kBoot, 0, nullptr, "0.0"},
  };
  for (const Case& c : cases) {
    sensor = std::make_shared<sim::FamilyASensor>();
    VendorRig rig;
    Attach(rig);
    sensor->Controller().FailAt(c.step, c.occurrence);
    IoResult r = Update(rig);
    if (c.failed != nullptr) {
      EXPECT_EQ(r.status, E_NOTIMPL) << c.name;
      EXPECT_EQ(std::string(r.output.begin(), r.output.end()), c.failed) << c.name;
    } else {
      EXPECT_EQ(r.status, S_OK) << c.name;
    }
    Replug(rig);
    EXPECT_EQ(Version(rig), c.versionAfterReplug) << c.name;

    r = Update(rig);
    EXPECT_EQ(r.status, S_OK) << c.name << ": " << std::string(r.output.begin(), r.output.end());
    Replug(rig);
    EXPECT_EQ(Version(rig), "1.4.2") << c.name;
    EXPECT_EQ(sensor->Eeprom(), calibration) << c.name;
  }
}

// The log names the operations as they are known: the request handler, the
// update and the helper download.
TEST_F(FamilyAUpdate, LogLinesNameTheControlUnitAndTheUpdate) {
  fakes::LogCapture log;
  VendorRig rig;
  Attach(rig);
  sensor->Controller().FailAt(Fx2Controller::Step::kEepromWrite, 1);
  EXPECT_EQ(Update(rig).status, E_NOTIMPL);
  const std::string text = log.Text();
  struct Line {
    const char* function;
    const char* message;
  };
  for (const Line& line :
       {Line{"OnControlUnit", "PACKET_TYPE_UPDATE_FW"}, Line{"OnControlUnit", " UpdateFw is fail : 0 "},
        Line{"OnControlUnit", "DONE"}, Line{"UpdateFw", "Ram update"},
        Line{"fx2_load_vendax", "Downloading Vend_ax hex into FX2 RAM"},
        Line{"UpdateFw", "Send Packet(addr=1024)nLen=1024"}, Line{"UpdateFw", "Failed to send"}}) {
    EXPECT_TRUE(HasLogLine(text, line.function, line.message)) << line.function << ": " << line.message;
  }
}

}  // namespace

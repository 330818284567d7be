// The controller family's firmware update: the helper download and the EEPROM
// chunks as the driver sends them, and the whole road through the framework
// host to the simulated controller, which checks every RAM record against the
// helper, boots the written image at the next enumeration and can fail at any
// step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "driver/sensor/fx2_firmware.h"
#include "sim/sensors/fx2_controller.h"
#include "testsupport/fx2_test_device.h"
#include "testsupport/package_files.h"
#include "tests/driver/core/vendor_rig.h"

namespace {

using driver::LoadSlot;
using sim::Fx2Controller;
using vendortest::IoResult;
using vendortest::TempDir;
using vendortest::Text;
using vendortest::VendorPacket;
using vendortest::VendorRig;

struct Write {
  std::uint8_t request;
  std::uint16_t value;
  std::vector<std::uint8_t> data;
};

// Keeps the writes; the write numbered failAt fails.
struct Recorder {
  std::vector<Write> writes;
  int failAt = -1;
  driver::VendorWrite Writer() {
    return [this](std::uint8_t request, std::uint16_t value, std::uint8_t* data, std::uint16_t length) {
      const int n = static_cast<int>(writes.size());
      writes.push_back({request, value, std::vector<std::uint8_t>(data, data + length)});
      return n == failAt ? E_FAIL : S_OK;
    };
  }
  std::vector<Write> Of(std::uint8_t request) const {
    std::vector<Write> out;
    for (const Write& w : writes)
      if (w.request == request && !(request == 0xA0 && w.value == 0xE600)) out.push_back(w);
    return out;
  }
};

LoadSlot Slot(const char* text) {
  LoadSlot s{};
  std::strncpy(s.data(), text, s.size() - 1);
  return s;
}

std::vector<std::uint8_t> Pattern(std::size_t size, unsigned seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + seed) ^ (i >> 8));
  return bytes;
}

TEST(Fx2HelperDownload, RecordsOfTheTableInOrder) {
  Recorder r;
  ASSERT_EQ(driver::fx2_load_vendax(r.Writer()), 0);
  const auto& helper = Fx2Controller::HelperImage();
  std::size_t bytes = 0;
  for (const Write& w : r.writes) {
    EXPECT_EQ(w.request, 0xA0);
    EXPECT_LE(w.data.size(), 16u);
    for (std::size_t i = 0; i < w.data.size(); ++i) {
      auto it = helper.find(static_cast<std::uint16_t>(w.value + i));
      ASSERT_NE(it, helper.end());
      EXPECT_EQ(it->second, w.data[i]);
    }
    bytes += w.data.size();
  }
  EXPECT_EQ(bytes, helper.size());
  EXPECT_EQ(r.writes.size() + 1, driver::HelperFirmwareSlots().size()) << "every data record, not the end record";
}

TEST(Fx2HelperDownload, TablesOfEveryShape) {
  struct Case {
    const char* name;
    std::vector<LoadSlot> table;
    int failAt;
    std::int32_t result;
    std::size_t writes;
  };
  const Case cases[] = {
      {"EndOnly", {Slot("00000001"), Slot("0300000002000A")}, -1, 0, 0},
      {"LowerCase", {Slot("02e000000aff"), Slot("00000001")}, -1, 0, 1},
      {"WriteFails", {Slot("0100000011"), Slot("0100010022"), Slot("00000001")}, 1, -1, 2},
      {"CountOver16", {Slot("1100000000")}, -1, -1, 0},
      {"NotHex", {Slot("01000000zz")}, -1, -1, 0},
      {"DataShort", {Slot("04000000AABB")}, -1, -1, 0},
      {"NoEndRecord", {Slot("0100000011")}, -1, 0, 1},
  };
  for (const Case& c : cases) {
    Recorder r;
    r.failAt = c.failAt;
    EXPECT_EQ(driver::fx2_load_vendax(r.Writer(), c.table), c.result) << c.name;
    EXPECT_EQ(r.writes.size(), c.writes) << c.name;
  }
  Recorder r;
  ASSERT_EQ(driver::fx2_load_vendax(r.Writer(), std::vector<LoadSlot>{Slot("02e000000aff"), Slot("00000001")}), 0);
  EXPECT_EQ(r.writes[0].value, 0xE000);
  EXPECT_EQ(r.writes[0].data, (std::vector<std::uint8_t>{0x0A, 0xFF}));
  // At most 231 records are sent, however long the table.
  Recorder many;
  EXPECT_EQ(driver::fx2_load_vendax(many.Writer(), std::vector<LoadSlot>(300, Slot("0100000011"))), 0);
  EXPECT_EQ(many.writes.size(), 231u);
}

TEST(Fx2EepromUpdate, ImagesAreWrittenInPaddedChunks) {
  TempDir dir;
  struct Case {
    std::size_t size;
    std::vector<std::pair<std::uint16_t, std::size_t>> chunks;  // address, length
  };
  const Case cases[] = {
      {100, {{0, 128}}}, {2500, {{0, 1024}, {1024, 1024}, {2048, 512}}},
      {64, {{0, 64}}},   {65536, {}},  // 64 chunks, checked below
      {0, {}},
  };
  for (const Case& c : cases) {
    const std::string path = dir.File("image.bin");
    const std::vector<std::uint8_t> image = Pattern(c.size, 3);
    vendortest::WriteBytes(path, image);
    Recorder r;
    driver::FirmwareProgressTracker progress;
    ASSERT_EQ(driver::UpdateFx2Eeprom(r.Writer(), path.c_str(), static_cast<std::int32_t>(path.size()), progress), 1)
        << c.size;
    ASSERT_GE(r.writes.size(), 3u);
    EXPECT_EQ(r.writes[0].request, 0xC9);
    EXPECT_EQ(r.writes[0].value, 1);
    EXPECT_EQ(r.writes[0].data, std::vector<std::uint8_t>{1});
    EXPECT_EQ(r.writes[1].value, 0xE600);
    EXPECT_EQ(r.writes[1].data, std::vector<std::uint8_t>{1});
    // Once the helper runs (it starts protected) the protection is lifted
    // again, before the first EEPROM write.
    const auto release = std::find_if(r.writes.begin(), r.writes.end(), [](const Write& w) {
      return w.request == 0xA0 && w.value == 0xE600 && w.data == std::vector<std::uint8_t>{0};
    });
    ASSERT_LT(release + 1, r.writes.end());
    EXPECT_EQ(release[1].request, 0xC9);
    EXPECT_EQ(release[1].data, std::vector<std::uint8_t>{1});
    if (c.size > 0) EXPECT_EQ(release[2].request, 0xA9);
    const auto chunks = r.Of(0xA9);
    std::vector<std::uint8_t> written;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].value, static_cast<std::uint16_t>(i * 1024)) << c.size;
      written.insert(written.end(), chunks[i].data.begin(), chunks[i].data.end());
    }
    if (!c.chunks.empty()) {
      ASSERT_EQ(chunks.size(), c.chunks.size()) << c.size;
      for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].data.size(), c.chunks[i].second) << c.size;
    }
    if (c.size == 65536) EXPECT_EQ(chunks.size(), 64u);
    ASSERT_EQ(written.size() % 64, 0u);
    ASSERT_GE(written.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), written.begin())) << c.size;
    EXPECT_TRUE(std::all_of(written.begin() + static_cast<long>(image.size()), written.end(),
                            [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(progress.Snapshot().step, driver::FirmwareStep::kDone);
  }
}

TEST(Fx2EepromUpdate, FailuresStopAtTheirStep) {
  TempDir dir;
  const std::string path = dir.File("image.bin");
  vendortest::WriteBytes(path, Pattern(3000, 1));
  const std::string tooBig = dir.File("big.bin");
  vendortest::WriteBytes(tooBig, Pattern(65537, 1));
  const std::size_t helperWrites = driver::HelperFirmwareSlots().size() - 1;
  struct Case {
    const char* name;
    std::string file;
    int failAt;
    driver::FirmwareStep step;
  };
  const Case cases[] = {
      {"WriteProtect", path, 0, driver::FirmwareStep::kWriteProtect},
      {"Hold", path, 1, driver::FirmwareStep::kHoldCpu},
      {"Ram", path, 5, driver::FirmwareStep::kLoadHelper},
      {"Release", path, static_cast<int>(2 + helperWrites), driver::FirmwareStep::kReleaseCpu},
      {"HelperWriteProtect", path, static_cast<int>(3 + helperWrites), driver::FirmwareStep::kWriteProtect},
      {"SecondChunk", path, static_cast<int>(5 + helperWrites), driver::FirmwareStep::kWriteEeprom},
      {"Missing", dir.File("missing.bin"), -1, driver::FirmwareStep::kOpenFile},
      {"TooBig", tooBig, -1, driver::FirmwareStep::kOpenFile},
  };
  for (const Case& c : cases) {
    Recorder r;
    r.failAt = c.failAt;
    driver::FirmwareProgressTracker progress;
    EXPECT_EQ(driver::UpdateFx2Eeprom(r.Writer(), c.file.c_str(), static_cast<std::int32_t>(c.file.size()), progress),
              0)
        << c.name;
    EXPECT_EQ(progress.Snapshot().step, c.step) << c.name;
    EXPECT_TRUE(progress.Snapshot().failed) << c.name;
    if (c.failAt >= 0) EXPECT_EQ(r.writes.size(), static_cast<std::size_t>(c.failAt + 1)) << c.name;
  }
}

// A refused first write-protection request stops the update while a firmware
// runs; without one (what an update cut short leaves after a re-plug) the
// helper is loaded all the same and lifts the protection itself.
TEST(Fx2EepromUpdate, RefusedWriteProtectionWithAndWithoutFirmware) {
  TempDir dir;
  const std::string path = dir.File("image.bin");
  vendortest::WriteBytes(path, Pattern(1500, 4));
  struct Case {
    const char* name;
    bool firmwareAnswers;
    std::int32_t result;
    driver::FirmwareStep step;
  };
  for (const Case& c : {Case{"FirmwareRefuses", true, 0, driver::FirmwareStep::kWriteProtect},
                        Case{"NoFirmware", false, 1, driver::FirmwareStep::kDone}}) {
    Recorder r;
    r.failAt = 0;
    driver::FirmwareProgressTracker progress;
    int asked = 0;
    const driver::FirmwareAnswers answers = [&] {
      ++asked;
      return c.firmwareAnswers;
    };
    EXPECT_EQ(
        driver::UpdateFx2Eeprom(r.Writer(), path.c_str(), static_cast<std::int32_t>(path.size()), progress, answers),
        c.result)
        << c.name;
    EXPECT_EQ(asked, 1) << c.name;
    EXPECT_EQ(progress.Snapshot().step, c.step) << c.name;
    EXPECT_EQ(r.Of(0xA9).size(), c.result == 1 ? 2u : 0u) << c.name;
  }
}

TEST(Fx2Controller, HelperDownloadIsCheckedAndTheEepromBootsAtTheNextEnumeration) {
  Fx2Controller controller;
  EXPECT_EQ(controller.VersionText(), "1.0.0");
  auto control = [&](std::uint8_t request, std::uint16_t value, std::vector<std::uint8_t> data) {
    host::usb::SetupPacket setup{0x40, request, value, 0, static_cast<std::uint16_t>(data.size())};
    auto r = controller.OnControl(setup, data);
    return r ? r->status : host::usb::UsbStatus::kNotSupported;
  };
  using host::usb::UsbStatus;
  EXPECT_EQ(control(0xA0, 0x0000, {0x02}), UsbStatus::kStall) << "RAM is written only while the CPU is held";
  EXPECT_EQ(control(0xC6, 0, {}), UsbStatus::kNotSupported) << "the sensor's own request";
  EXPECT_EQ(control(0xC9, 1, {1}), UsbStatus::kOk);
  EXPECT_EQ(control(0xA0, 0xE600, {1}), UsbStatus::kOk);
  EXPECT_EQ(controller.cpu(), Fx2Controller::Cpu::kHeld);
  EXPECT_EQ(control(0xC6, 0, {}), UsbStatus::kStall) << "a held CPU answers nothing of its own";

  // One wrong byte: the CPU runs something that is not the helper.
  const auto& helper = Fx2Controller::HelperImage();
  for (const auto& [address, byte] : helper) {
    control(0xA0, address, {static_cast<std::uint8_t>(address == helper.begin()->first ? byte ^ 1 : byte)});
  }
  EXPECT_EQ(controller.RamMismatches(), 1);
  EXPECT_EQ(control(0xA0, 0xE600, {0}), UsbStatus::kOk);
  EXPECT_EQ(controller.cpu(), Fx2Controller::Cpu::kGarbage);
  EXPECT_EQ(control(0xA9, 0, {1, 2}), UsbStatus::kStall);

  // The exact image: the helper writes the EEPROM.
  control(0xA0, 0xE600, {1});
  for (const auto& [address, byte] : helper) control(0xA0, address, {byte});
  control(0xA0, 0xE600, {0});
  ASSERT_EQ(controller.cpu(), Fx2Controller::Cpu::kHelper);
  const std::vector<std::uint8_t> image = Fx2Controller::BootImage(0x0312, Pattern(3000, 9));
  // The helper starts with the EEPROM protected: the write is taken and dropped.
  EXPECT_EQ(control(0xA9, 0, {image.begin(), image.begin() + 64}), UsbStatus::kOk);
  EXPECT_EQ(controller.Eeprom()[0], Fx2Controller::BootImage(0x0100, {})[0]);
  EXPECT_NE(controller.Eeprom()[5], image[5]);
  EXPECT_EQ(control(0xC9, 1, {1}), UsbStatus::kOk);
  for (std::size_t at = 0; at < image.size(); at += 1024) {
    const std::size_t n = std::min<std::size_t>(1024, image.size() - at);
    EXPECT_EQ(control(0xA9, static_cast<std::uint16_t>(at),
                      {image.begin() + static_cast<long>(at), image.begin() + static_cast<long>(at + n)}),
              UsbStatus::kOk);
  }
  EXPECT_EQ(controller.VersionText(), "") << "still running the helper";
  controller.Reenumerate();
  EXPECT_EQ(controller.VersionText(), "3.1.2");

  // An image cut short does not boot; the core still takes a download.
  Fx2Controller broken(std::vector<std::uint8_t>(image.begin(), image.begin() + 100));
  EXPECT_EQ(broken.cpu(), Fx2Controller::Cpu::kNoFirmware);
  EXPECT_EQ(broken.VersionText(), "");
  std::vector<std::uint8_t> hold = {1};
  EXPECT_EQ(broken.OnControl({0x40, 0xA0, 0xE600, 0, 1}, hold)->status, UsbStatus::kOk);
}

// Version texts and the binary-coded releases in the boot image's header: a
// text the release cannot hold gives 0 rather than a neighbouring release.
TEST(Fx2Controller, VersionTextsAndReleases) {
  struct Case {
    const char* text;
    std::uint16_t release;
    const char* shown;  // by the booted image
  };
  const Case cases[] = {
      {"1.3.1", 0x0131, "1.3.1"}, {"2", 0x0200, "2.0.0"},     {"1.0", 0x0100, "1.0.0"},  {"12.0.3", 0x1203, "12.0.3"},
      {"99.9.9", 0x9999, "99.9.9"}, {"1.10.0", 0, nullptr},    {"123.0.0", 0, nullptr}, {"1.2.3.4", 0, nullptr},
      {"1..2", 0, nullptr},       {"", 0, nullptr},           {"v1.2", 0, nullptr},    {"1.2.", 0, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Fx2Controller::ReleaseOf(c.text), c.release) << c.text;
    if (c.shown == nullptr) continue;
    Fx2Controller booted(Fx2Controller::BootImage(c.release, Pattern(100, 1)));
    EXPECT_EQ(booted.VersionText(), c.shown) << c.text;
  }
}

class Fx2UpdateThroughHost : public testing::Test {
 protected:
  void Attach(VendorRig& rig) {
    ASSERT_EQ(rig.Attach(std::make_shared<vendortest::Fx2TestDevice>(controller)), S_OK) << rig.host.LastError();
  }
  std::string Version(VendorRig& rig) {
    const IoResult r = rig.Vendor(VendorPacket(5), 192);
    return r.output.size() == 192 ? std::string(reinterpret_cast<const char*>(r.output.data() + 128)) : "<none>";
  }
  IoResult Update(VendorRig& rig) { return rig.Vendor(VendorPacket(2, Text(path)), 64); }

  TempDir dir;
  std::string path = dir.File("eeprom.bin");
  std::shared_ptr<Fx2Controller> controller = std::make_shared<Fx2Controller>();
};

TEST_F(Fx2UpdateThroughHost, A64KiBImageIsWrittenAndBootedAtTheNextEnumeration) {
  // 12 000 bytes of code for the RAM, then tables up to the EEPROM's end.
  std::vector<std::uint8_t> image = Fx2Controller::BootImage(0x0207, Pattern(12000, 5));
  const std::vector<std::uint8_t> tables = Pattern(65536 - image.size(), 11);
  image.insert(image.end(), tables.begin(), tables.end());
  ASSERT_EQ(image.size(), 65536u);
  vendortest::WriteBytes(path, image);
  VendorRig rig;
  Attach(rig);
  EXPECT_EQ(Version(rig), "1.0.0");
  const IoResult r = Update(rig);
  EXPECT_EQ(r.status, S_OK);
  EXPECT_EQ(controller->RamMismatches(), 0);
  EXPECT_EQ(controller->RamRecords(), static_cast<int>(driver::HelperFirmwareSlots().size() - 1));
  EXPECT_EQ(controller->Eeprom(), image);
  EXPECT_EQ(Version(rig), "0.0") << "the helper answers no information request";
  controller->Reenumerate();
  EXPECT_EQ(Version(rig), "2.0.7");
}

TEST_F(Fx2UpdateThroughHost, AFailedStepIsNamedAndTheUpdateRunsAgain) {
  vendortest::WriteBytes(path, Fx2Controller::BootImage(0x0409, Pattern(5000, 2)));
  struct Case {
    const char* name;
    Fx2Controller::Step step;
    int occurrence;
    const char* failed;
    bool reenumerate;  // the sensor is plugged in again before the rerun
  };
  const Case cases[] = {
      {"WriteProtect", Fx2Controller::Step::kWriteProtect, 0, "write protection", false},
      {"Hold", Fx2Controller::Step::kHold, 0, "hold CPU", false},
      {"RamRecord", Fx2Controller::Step::kRamWrite, 7, "load helper", true},
      {"Release", Fx2Controller::Step::kRelease, 0, "release CPU", true},
      {"SecondChunk", Fx2Controller::Step::kEepromWrite, 1, "write EEPROM", false},
  };
  for (const Case& c : cases) {
    controller = std::make_shared<Fx2Controller>();
    VendorRig rig;
    Attach(rig);
    controller->FailAt(c.step, c.occurrence);
    IoResult r = Update(rig);
    EXPECT_EQ(r.status, E_NOTIMPL) << c.name;
    EXPECT_EQ(std::string(r.output.begin(), r.output.end()), c.failed) << c.name;
    if (c.reenumerate) {
      controller->Reenumerate();
      EXPECT_EQ(controller->VersionText(), "1.0.0") << c.name << ": the EEPROM was not touched";
    }
    r = Update(rig);
    EXPECT_EQ(r.status, S_OK) << c.name;
    controller->Reenumerate();
    EXPECT_EQ(controller->VersionText(), "4.0.9") << c.name;
  }
}

}  // namespace

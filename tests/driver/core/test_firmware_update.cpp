// Firmware updates through the vendor control unit: the packet family's
// package update against the simulated sensor (both header byte orders,
// failures at every step and a rerun afterwards), the package listing with
// hostile archives, and the CRC.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/sensor/firmware_package.h"
#include "driver/sensor/packet_sensor_device.h"
#include "sim/sensors/family_b_sensor.h"
#include "tests/driver/core/log_capture.h"
#include "testsupport/package_files.h"
#include "tests/driver/core/vendor_rig.h"

namespace {

using vendortest::IoResult;
using vendortest::TempDir;
using vendortest::Text;
using vendortest::VendorPacket;
using vendortest::VendorRig;

// Keeps every packet the host writes to the sensor, and passes it on.
class RecordingModel final : public host::usb::DeviceModel {
 public:
  explicit RecordingModel(std::shared_ptr<sim::FamilyBSensor> inner) : inner_(std::move(inner)) {}
  host::usb::DeviceDescriptor Descriptor() const override { return inner_->Descriptor(); }
  std::vector<host::usb::InterfaceInfo> Interfaces() const override { return inner_->Interfaces(); }
  std::string Name() const override { return inner_->Name(); }
  host::usb::TransferResult OnControl(const host::usb::SetupPacket& setup, std::span<std::uint8_t> data,
                                      host::usb::SimMillis now, host::usb::ModelOutput& out) override {
    return inner_->OnControl(setup, data, now, out);
  }
  host::usb::TransferResult OnOut(std::uint8_t endpoint, std::span<const std::uint8_t> data, host::usb::SimMillis now,
                                  host::usb::ModelOutput& out) override {
    written.emplace_back(data.begin(), data.end());
    return inner_->OnOut(endpoint, data, now, out);
  }
  std::vector<std::vector<std::uint8_t>> written;

 private:
  std::shared_ptr<sim::FamilyBSensor> inner_;
};

sim::FamilyBOptions Protocol(std::uint8_t major) {
  sim::FamilyBOptions o;
  o.images = [](int, int, bool) { return std::vector<std::uint8_t>(400 * 500, 90); };
  o.fwProtocolMajor = major;
  o.fwProtocolMinor = 1;
  return o;
}

IoResult Update(VendorRig& rig, const std::string& path, std::size_t outSize = 64) {
  return rig.Vendor(VendorPacket(2, Text(path)), outSize);
}

// The progress packet's answer: step, bytes written, bytes in all, failed.
struct Progress {
  std::uint32_t step = 0, bytesDone = 0, bytesTotal = 0;
  bool failed = false;
};
Progress ProgressOf(VendorRig& rig) {
  const IoResult r = rig.Vendor(VendorPacket(7), 16);
  EXPECT_EQ(r.information, 16u);
  std::uint32_t v[4] = {};
  if (r.output.size() >= sizeof v) std::memcpy(v, r.output.data(), sizeof v);
  return {v[0], v[1], v[2], v[3] != 0};
}

std::string AsText(const IoResult& r) {
  return std::string(r.output.begin(), r.output.end());
}

TEST(FirmwareCrc, CheckValueAndAgreementWithTheSensor) {
  const std::string nine = "123456789";
  EXPECT_EQ(driver::PacketSensorDevice::CalcCrc16(reinterpret_cast<const std::uint8_t*>(nine.data()), 9), 0x31C3);
  EXPECT_EQ(driver::PacketSensorDevice::CalcCrc16(nullptr, 0), 0);
  std::vector<std::uint8_t> bytes(70001);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  EXPECT_EQ(driver::PacketSensorDevice::CalcCrc16(bytes.data(), bytes.size()), sim::FirmwareCrc16(bytes));
}

TEST(FirmwarePackage, EntryNamesAreCleaned) {
  const std::pair<const char*, const char*> cases[] = {
      {"KRX3_A01.bin", "KRX3_A01.bin"},
      {"C:KRX3_A01.bin", "KRX3_A01.bin"},
      {"c:\\\\KRX3.bin", "KRX3.bin"},
      {"/KRX3", "KRX3"},
      {"\\/\\KRX3", "KRX3"},
      {"a/../b/..\\KRX3", "KRX3"},
      {"/../../C:\\KRX3", "KRX3"},
      {"D:\\x\\..\\y\\../KRX3", "KRX3"},
      {"../KRX3", "../KRX3"},  // no separator before the dots: not a parent step
      {"dir/..", "dir/.."},
      {"1:KRX3", "1:KRX3"},
      {"", ""},
      {"C:", ""},
  };
  for (const auto& [raw, clean] : cases) EXPECT_EQ(driver::CleanEntryName(raw), clean) << raw;
}

TEST(FirmwarePackage, HostileArchivesAreListedSafely) {
  TempDir dir;
  const std::string longName = "KRX3_" + std::string(5000, 'L');
  const std::string plain = dir.File("plain.zip");
  ASSERT_TRUE(vendortest::WritePackage(plain, {"C:\\..\\..\\KRX3_B02.bin", "/../vWork_2.0.1", longName}));
  driver::PackageListing listing = driver::ListPackageEntries(plain);
  ASSERT_TRUE(listing.opened);
  ASSERT_EQ(listing.names.size(), 3u);
  EXPECT_EQ(listing.names[0], "KRX3_B02.bin");
  EXPECT_EQ(listing.names[1], "vWork_2.0.1");
  EXPECT_EQ(listing.names[2], longName.substr(0, driver::kMaxEntryName));

  // The end record claims more entries than the directory holds.
  std::vector<std::uint8_t> bytes = vendortest::ReadBytes(plain);
  ASSERT_GT(bytes.size(), 22u);
  std::vector<std::uint8_t> lying = bytes;
  const std::size_t end = lying.size() - 22;
  lying[end + 8] = lying[end + 10] = 0xFF;
  lying[end + 9] = lying[end + 11] = 0x7F;
  vendortest::WriteBytes(dir.File("lying.zip"), lying);
  listing = driver::ListPackageEntries(dir.File("lying.zip"));
  EXPECT_LE(listing.names.size(), 3u);

  // The central directory cut short, then a file that is no archive at all.
  for (std::size_t keep : {bytes.size() - 10, bytes.size() - 40, std::size_t{30}, std::size_t{0}}) {
    std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(keep));
    vendortest::WriteBytes(dir.File("cut.zip"), cut);
    listing = driver::ListPackageEntries(dir.File("cut.zip"));
    EXPECT_LE(listing.names.size(), 3u) << keep;
  }
  EXPECT_FALSE(driver::ListPackageEntries(dir.File("missing.zip")).opened);
}

TEST(FirmwareUpdate, PackageTravelsInBothHeaderByteOrders) {
  for (std::uint8_t major : {0, 1}) {
    fakes::LogCapture log;
    TempDir dir;
    const std::string path = dir.File("fw.zip");
    ASSERT_TRUE(vendortest::WritePackage(path, {"KRX3_A01.bin", "vWork_1.0.5"}, 300));
    // Padded so that the file is exactly two data packets long.
    std::vector<std::uint8_t> file = vendortest::ReadBytes(path);
    ASSERT_LT(file.size(), 1012u * 3);
    file.resize(file.size() <= 1012 ? 1012 : 1518, 0);
    vendortest::WriteBytes(path, file);

    VendorRig rig;
    auto sensor = std::make_shared<sim::FamilyBSensor>(sim::FingerScript(), Protocol(major));
    auto recorder = std::make_shared<RecordingModel>(sensor);
    ASSERT_EQ(rig.Attach(recorder), S_OK);
    const IoResult r = Update(rig, path);
    EXPECT_EQ(r.status, S_OK) << int(major) << " " << AsText(r);
    EXPECT_EQ(sensor->ReceivedFirmware(), file);
    EXPECT_EQ(sensor->Version(), "1.0.5");
    EXPECT_TRUE(log.Contains(" * F/W Type : KRX3_A01\n"));
    EXPECT_TRUE(log.Contains(" * Upgrade F/W Version : 1.0.5\n"));
    EXPECT_TRUE(log.Contains(major == 0 ? "Protocol v1.0(" : "Protocol v1.1("));

    // The header: size and CRC in the protocol's order, then zeros.
    const std::uint16_t crc = sim::FirmwareCrc16(file);
    const auto size = static_cast<std::uint32_t>(file.size());
    const std::vector<std::uint8_t> expected =
        major == 0
            ? std::vector<std::uint8_t>{static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8), 0, 0,
                                        static_cast<std::uint8_t>(crc),  static_cast<std::uint8_t>(crc >> 8)}
            : std::vector<std::uint8_t>{0,
                                        0,
                                        static_cast<std::uint8_t>(size >> 8),
                                        static_cast<std::uint8_t>(size),
                                        static_cast<std::uint8_t>(crc >> 8),
                                        static_cast<std::uint8_t>(crc)};
    std::vector<std::vector<std::uint8_t>> data;
    bool headerSeen = false;
    for (const auto& p : recorder->written) {
      if (p.size() == 512 && p[0] == 0x02 && p[1] == 1 && p[2] == 0x05) {
        headerSeen = true;
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), p.begin() + 6)) << int(major);
        EXPECT_TRUE(std::all_of(p.begin() + 12, p.begin() + 64, [](std::uint8_t b) { return b == 0; }));
      }
      if (p.size() == 512 && p[0] == 0x04) data.push_back(p);
    }
    EXPECT_TRUE(headerSeen);
    if (size == 1012) {
      ASSERT_EQ(data.size(), 2u);
      EXPECT_EQ(data[0][1], 6);
      EXPECT_EQ(data[0][3], 0x00);
      EXPECT_EQ(data[0][4], 0x00);
      EXPECT_EQ(data[1][3], 0x40);
      EXPECT_EQ(data[1][4], 0x01);
      EXPECT_TRUE(std::equal(file.begin() + 506, file.end(), data[1].begin() + 6));
    }

    // The information reply shows the new version at once.
    const IoResult info = rig.Vendor(VendorPacket(5), 192);
    EXPECT_STREQ(reinterpret_cast<const char*>(info.output.data() + 128), "1.0.5");
  }
}

TEST(FirmwareUpdate, PackagesTheSensorMustNotGet) {
  TempDir dir;
  const std::string noType = dir.File("no_type.zip");
  ASSERT_TRUE(vendortest::WritePackage(noType, {"firmware.bin", "vWork_1.0.5"}));
  const std::string notZip = dir.File("not.zip");
  vendortest::WriteBytes(notZip, std::vector<std::uint8_t>(3000, 0x5A));
  for (const std::string& path : {noType, notZip, dir.File("missing.zip"), std::string()}) {
    VendorRig rig;
    auto sensor = std::make_shared<sim::FamilyBSensor>(sim::FingerScript(), Protocol(1));
    ASSERT_EQ(rig.Attach(sensor), S_OK);
    const IoResult r = Update(rig, path);
    EXPECT_EQ(r.status, E_NOTIMPL) << path;
    EXPECT_EQ(AsText(r), "check package") << path;
    EXPECT_EQ(sensor->CountOf(sim::Command::kFwStart), 0) << path;
  }
}

TEST(FirmwareUpdate, AFailedStepIsNamedAndTheUpdateCanRunAgain) {
  TempDir dir;
  const std::string path = dir.File("fw.zip");
  ASSERT_TRUE(vendortest::WritePackage(path, {"KRX3_A01.bin", "vWork_3.1"}, 4000));
  using sim::Command;
  using sim::FaultKind;
  struct Case {
    const char* name;
    sim::FaultRule fault;
    const char* step;
    std::uint8_t protocolMajor = 1;
  };
  const Case cases[] = {
      {"StartRefused", {FaultKind::kStatus, Command::kFwStart, 0, 1, -5, 0}, "start update"},
      {"ProtocolLost", {FaultKind::kNoReply, Command::kGetFwProtocol, 0, 1, 0, 0}, "protocol query"},
      {"UnknownProtocol", {FaultKind::kStatus, Command::kUnknown, 0, 0, 0, 0}, "protocol query", 2},
      {"HeaderRefused", {FaultKind::kStatus, Command::kFwHeader, 0, 1, -17, 0}, "send header"},
      {"HeaderEchoWrong", {FaultKind::kWrongEcho, Command::kFwHeader, 0, 1, 1, 0}, "send header"},
      {"DataStalls", {FaultKind::kFirmwarePacketStall, Command::kUnknown, 0, 1, 0, 3}, "send image"},
      {"DataLost", {FaultKind::kFirmwarePacketLost, Command::kUnknown, 0, 1, 0, 2}, "finish update"},
      {"EndLost", {FaultKind::kNoReply, Command::kFwEnd, 0, 1, 0, 0}, "finish update"},
  };
  for (const Case& c : cases) {
    VendorRig rig;
    sim::FamilyBOptions options = Protocol(c.protocolMajor);
    auto sensor = std::make_shared<sim::FamilyBSensor>(sim::FingerScript(), options);
    ASSERT_EQ(rig.Attach(sensor), S_OK);
    if (c.fault.count != 0) sensor->AddFault(c.fault);
    IoResult r = Update(rig, path);
    EXPECT_EQ(r.status, E_NOTIMPL) << c.name;
    EXPECT_EQ(AsText(r), c.step) << c.name;
    EXPECT_EQ(sensor->Updates(), 0) << c.name;
    EXPECT_EQ(sensor->Version(), "2.15.7") << c.name;
    const Progress failed = ProgressOf(rig);
    EXPECT_TRUE(failed.failed) << c.name;
    EXPECT_STREQ(driver::FirmwareStepName(static_cast<driver::FirmwareStep>(failed.step)), c.step) << c.name;
    if (c.protocolMajor != 1) continue;  // a sensor of an unknown protocol stays unknown
    // Nothing is left behind that spoils the next attempt.
    sensor->ClearFaults();
    rig.Vendor(VendorPacket(1));
    r = Update(rig, path);
    EXPECT_EQ(r.status, S_OK) << c.name << " rerun: " << AsText(r);
    EXPECT_EQ(sensor->Updates(), 1) << c.name;
    EXPECT_EQ(sensor->Version(), "3.1") << c.name;
    const Progress done = ProgressOf(rig);
    EXPECT_FALSE(done.failed) << c.name;
    EXPECT_EQ(done.step, static_cast<std::uint32_t>(driver::FirmwareStep::kDone)) << c.name;
    EXPECT_EQ(done.bytesDone, vendortest::ReadBytes(path).size()) << c.name;
    EXPECT_EQ(done.bytesTotal, done.bytesDone) << c.name;
  }
}

}  // namespace

// A packet-family firmware package of any bytes. Its entry names are listed by
// both readers the driver ships (the ZIP library on Linux, our own central
// directory reader on Windows), and the package is handed to the driver in the
// framework host as a firmware update for the simulated packet-family sensor.
// Rules: every listed name is cut to the longest name handed on; an update
// reported as done delivered exactly the file's bytes, and only for a package
// that announces a firmware type.
#include <unistd.h>

#include <fstream>
#include <string>

#include "driver/sensor/firmware_package.h"
#include "fuzz/driver_host_rig.h"
#include "sim/sensors/family_b_sensor.h"

namespace driver {
// The Windows reader, built into this target under its own name.
PackageListing ListPackageEntriesFromDirectory(const std::string& path);
}  // namespace driver

namespace {

struct UpdateRig {
  std::shared_ptr<sim::FamilyBSensor> sensor;
  fuzzing::DriverHostRig* rig;
};

UpdateRig& Rig() {
  static UpdateRig made = [] {
    sim::FamilyBOptions options;
    options.images = [](int, int, bool) { return std::vector<std::uint8_t>(400 * 500, 90); };
    auto sensor = std::make_shared<sim::FamilyBSensor>(sim::FingerScript(), options);
    auto* rig = new fuzzing::DriverHostRig(sensor);
    if (!rig->prepared()) fuzzing::Broken("the simulated sensor was not prepared");
    return UpdateRig{sensor, rig};
  }();
  return made;
}

const std::string& PackagePath() {
  static const std::string path = "/tmp/fuzz_firmware_package_" + std::to_string(::getpid()) + ".zip";
  return path;
}

bool AnnouncesType(const driver::PackageListing& listing) {
  for (const std::string& name : listing.names) {
    if (name.rfind("KRX3", 0) == 0) return true;
  }
  return false;
}

void CheckNames(const driver::PackageListing& listing, const char* reader) {
  for (const std::string& name : listing.names) {
    if (name.size() > driver::kMaxEntryName) fuzzing::Broken("name longer than the cut", reader);
  }
}

// The vendor packet that asks for a firmware update from a file.
std::vector<std::uint8_t> UpdatePacket(const std::string& path) {
  std::vector<std::uint8_t> p = {2, 0, static_cast<std::uint8_t>(path.size()),
                                 static_cast<std::uint8_t>(path.size() >> 8)};
  p.insert(p.end(), path.begin(), path.end());
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = PackagePath();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const driver::PackageListing library = driver::ListPackageEntries(path);
  CheckNames(library, "library reader");
  CheckNames(driver::ListPackageEntriesFromDirectory(path), "directory reader");

  UpdateRig& rig = Rig();
  const int updatesBefore = rig.sensor->Updates();
  const host::umdf::IoResult r = rig.rig->Send(IOCTL_BIOMETRIC_VENDOR, UpdatePacket(path), 64);
  if (SUCCEEDED(r.status) && rig.sensor->Updates() != updatesBefore) {
    if (!AnnouncesType(library)) fuzzing::Broken("a package without a firmware type was sent");
    const std::vector<std::uint8_t> received = rig.sensor->ReceivedFirmware();
    if (received != std::vector<std::uint8_t>(data, data + size)) fuzzing::Broken("the sensor got other bytes");
  }
  return 0;
}

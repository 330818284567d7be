// fpctl's vendor commands run as a user runs them, on the simulated family B
// sensor: a firmware update that changes the reported version, the device
// information, and the usage errors that never reach a sensor.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "testsupport/package_files.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int exitCode = -1;
  std::string out;
};

Outcome Fpctl(const std::string& arguments) {
  const char* bin = std::getenv("FP_BINARY_DIR");
  const std::string command = std::string(bin != nullptr ? bin : ".") + "/bin/fpctl " + arguments + " 2>&1";
  Outcome run;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) run.out += buffer;
    const int status = ::pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return run;
}

class FpctlVendor : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("FP_BINARY_DIR");
    const fs::path dir = bin != nullptr ? bin : ".";
    if (!fs::exists(dir / "bin" / "fpctl") || !fs::exists(dir / "lib" / "libSensorDriver.so")) {
      GTEST_SKIP() << "fpctl or the sensor driver is not built";
    }
  }
  vendortest::TempDir dir;
};

TEST_F(FpctlVendor, UsageErrorsNeverReachASensor) {
  for (const char* arguments :
       {"firmware", "firmware update", "firmware flash x", "usb-mode set 6", "usb-mode set x", "usb-mode", "bypass",
        "bypass bulk-rx --size -1", "bypass control-tx --data 0g", "sensor-info extra",
        "firmware update x --sensor sim-a --fault eeprom:0", "firmware update x --sensor sim-a --fault melt",
        "firmware info --sensor sim-a --fault hold", "firmware update x --fault hold",
        "firmware info --sim-eeprom x --sensor sim-b"}) {
    EXPECT_EQ(Fpctl(arguments).exitCode, 2) << arguments;
  }
}

TEST_F(FpctlVendor, FirmwareUpdateOnTheSimulatedSensor) {
  const std::string package = dir.File("fw.zip");
  ASSERT_TRUE(vendortest::WritePackage(package, {"KRX3_A01.bin", "vWork_4.2.1"}, 5000));
  Outcome r = Fpctl("firmware update " + package);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("firmware version: 4.2.1"), std::string::npos) << r.out;

  const std::string noType = dir.File("plain.zip");
  ASSERT_TRUE(vendortest::WritePackage(noType, {"firmware.bin"}));
  r = Fpctl("firmware update " + noType);
  EXPECT_EQ(r.exitCode, 4) << r.out;
  EXPECT_NE(r.out.find("step 'check package'"), std::string::npos) << r.out;

  r = Fpctl("sensor-info --json");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("\"serialNumber\":\"QX-0461-000123\""), std::string::npos) << r.out;
}

// The optical sensor's update fails part way (its last EEPROM chunk), the
// sensor comes back without a firmware that boots, and a second update
// succeeds; the sensor's boot EEPROM is kept in a file between the runs, each
// run being a new plug-in.
TEST_F(FpctlVendor, FamilyAUpdateCutShortThenRunAgain) {
  const fs::path image = fs::path(std::getenv("FP_BINARY_DIR")) / "share" / "family_a_firmware_1.4.2.bin";
  if (!fs::exists(image)) GTEST_SKIP() << "the family A firmware image is not built";
  const std::string sensor = " --sensor sim-a --sim-eeprom " + dir.File("eeprom.bin");
  struct Step {
    std::string arguments;
    int exitCode;
    const char* shows;
  };
  const Step steps[] = {
      {"firmware update " + image.string() + " --fault eeprom:9", 4, "failed at step 'write EEPROM'"},
      {"firmware info", 0, "firmware version: 0.0"},
      {"firmware update " + image.string(), 0, "firmware version: 1.4.2"},
  };
  for (const Step& step : steps) {
    const Outcome r = Fpctl(step.arguments + sensor);
    EXPECT_EQ(r.exitCode, step.exitCode) << step.arguments << "\n" << r.out;
    EXPECT_NE(r.out.find(step.shows), std::string::npos) << step.arguments << "\n" << r.out;
  }
}

}  // namespace

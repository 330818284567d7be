// fpctl and real sensors as a user meets them without one attached: the devices listing,
// the sensor choice and its errors, and a session recorded with --record played back with
// --sensor replay:FILE to the same image.
#include <string>

#include "tests/tools/fpctl/fpctl_runner.h"

namespace {

using fpctl_test::FpctlTest;

class FpctlUsb : public FpctlTest {};

// Cuts a string value out of JSON by text search, without a parser. It takes the first match,
// needs the colon and opening quote to follow the key with no space, and stops at the next quote.
// A missing key or a value that is not a string gives "".
std::string JsonText(const std::string& json, const std::string& key) {
  const std::string marker = "\"" + key + "\":\"";
  const auto at = json.find(marker);
  if (at == std::string::npos) return "";
  const auto start = at + marker.size();
  return json.substr(start, json.find('"', start) - start);
}

TEST_F(FpctlUsb, DevicesListsTheAttachedSensorsOrSaysThereAreNone) {
  // Both answers pass, because the result depends on what is plugged into the machine running the
  // test.
  auto text = Fpctl("devices");
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_TRUE(text.out == "no sensors found\n" || text.out.starts_with("SENSOR")) << text.out;
  auto json = Fpctl("devices --json");
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_TRUE(json.out.starts_with("{\"sensors\":[")) << json.out;
  EXPECT_EQ(Fpctl("devices extra").exitCode, 2);
}

TEST_F(FpctlUsb, SensorChoiceErrorsSayWhatIsWrong) {
  // Exit code 2 stands for a sensor name that cannot be parsed, 4 for a well-formed one that
  // cannot be opened. So usb:300-1 fails as syntax, while usb:250-250 is looked up and not found.
  struct Case {
    const char* sensor;
    int exitCode;
    const char* errorHas;
  } cases[] = {
      {"usb:1-x", 2, "usb:BUS-ADDR"},
      {"usb:", 2, "usb:BUS-ADDR"},
      {"usb:300-1", 2, "usb:BUS-ADDR"},
      {"usb:1-5-6", 2, "usb:BUS-ADDR"},
      {"replay:", 2, "unknown sensor"},
      {"usb:250-250", 4, "no sensor at usb:250-250"},
      {"replay:missing.fpusb", 4, "cannot open missing.fpusb"},
      {"replay:not-a-recording.fpusb", 4, "not a USB recording"},
  };
  {
    // The inner block closes the stream, so the bytes are on disk before fpctl runs.
    std::ofstream junk(Path("not-a-recording.fpusb"));
    junk << "hello";
  }
  for (const auto& c : cases) {
    auto r = Fpctl(std::string("info --sensor ") + c.sensor);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.sensor << ": " << r.err;
    EXPECT_NE(r.err.find(c.errorHas), std::string::npos) << c.sensor << ": " << r.err;
  }
}

TEST_F(FpctlUsb, ARecordedCaptureReplaysToTheSameImage) {
  // The driver is looked for beside the program's folder: for X/bin/fpctl that is
  // X/lib/libSensorDriver.so.
  if (!std::filesystem::exists(std::filesystem::path(fpctl_).parent_path().parent_path() / "lib" /
                               "libSensorDriver.so")) {
    GTEST_SKIP() << "the sensor driver is not built";
  }
  auto recorded = Fpctl("capture --sensor sim-b --sim-finger 2 --record session.fpusb --json");
  ASSERT_EQ(recorded.exitCode, 0) << recorded.err;
  const std::string digest = JsonText(recorded.out, "image_sha256");
  // A SHA-256 is 64 hex digits. Without this check, a digest missing from both runs would compare
  // equal as "".
  ASSERT_EQ(digest.size(), 64u) << recorded.out;

  auto replayed = Fpctl("capture --sensor replay:session.fpusb --json");
  ASSERT_EQ(replayed.exitCode, 0) << replayed.err;
  EXPECT_EQ(JsonText(replayed.out, "image_sha256"), digest);
  EXPECT_EQ(JsonText(replayed.out, "sensor"), "replay:sim:family-b");
}

}  // namespace

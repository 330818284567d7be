// fpctl capture run as a user runs it: the driver module in the framework
// host on the simulated sensor; the payload file is read back and its record
// checked against the JSON report. Skips when fpctl or the driver module is
// not built.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int exitCode = -1;
  std::string out;
};

// Standard output only, or with standard error after it.
Outcome Fpctl(const std::string& arguments, bool withErrors = false) {
  const char* bin = std::getenv("FP_BINARY_DIR");
  const std::string dir = bin != nullptr ? bin : ".";
  Outcome run;
  const std::string command = dir + "/bin/fpctl " + arguments + (withErrors ? " 2>&1" : " 2>/dev/null");
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) run.out += buffer;
    const int status = ::pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return run;
}

std::uint32_t Le32(const std::vector<unsigned char>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// A cast put on the platform for three seconds, lifted for half a second, and put on again.
// The optical sensor's driver counts only a new touch, and a busy machine may start polling
// after the first one began: a later one always comes. Three seconds leave a slow capture
// time to read its frames before the cast is lifted.
std::string RepeatedCast(const std::string& cast) {
  std::string script;
  for (int tenths = 10; tenths <= 150; tenths += 35) {
    script +=
        "fake@" + std::to_string(tenths * 100) + "ms:" + cast + " lift@" + std::to_string(tenths * 100 + 3000) + "ms ";
  }
  return "'" + script + "'";
}

class FpctlCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("FP_BINARY_DIR");
    const fs::path dir = bin != nullptr ? bin : ".";
    if (!fs::exists(dir / "bin" / "fpctl") || !fs::exists(dir / "lib" / "libSensorDriver.so")) {
      GTEST_SKIP() << "fpctl or the sensor driver is not built";
    }
    tmp_ = fs::temp_directory_path() / ("fpctl_capture_" + std::to_string(::getpid()));
    fs::create_directories(tmp_);
  }
  void TearDown() override {
    std::error_code ec;
    if (!tmp_.empty()) fs::remove_all(tmp_, ec);
  }
  fs::path tmp_;
};

TEST_F(FpctlCapture, WritesThePayloadAsTheDriverFilledItAndReportsTheOutcome) {
  const fs::path out = tmp_ / "capture.bin";
  const fs::path png = tmp_ / "capture.png";
  const Outcome run = Fpctl("capture --json --sim-finger 3 --out '" + out.string() + "' --png '" + png.string() + "'");
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("\"winbio_hresult\":\"0x00000000\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"sensor_status\":1"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"width\":400,\"height\":500"), std::string::npos) << run.out;

  std::ifstream in(out, std::ios::binary);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 200160u);
  EXPECT_EQ(Le32(bytes, 0), 200160u);   // PayloadSize
  EXPECT_EQ(Le32(bytes, 8), 1u);        // SensorStatus: accepted
  EXPECT_EQ(Le32(bytes, 16), 200136u);  // the WINBIO_BIR's size
  EXPECT_EQ(Le32(bytes, 20 + 8), 200056u);
  EXPECT_TRUE(fs::exists(png));
  EXPECT_GT(fs::file_size(png), 1000u);
}

TEST_F(FpctlCapture, AnEmptySensorRunsIntoTheTimeLimitAndFails) {
  const Outcome run = Fpctl("capture --json --script '' --timeout 0.5");
  EXPECT_EQ(run.exitCode, 2) << run.out;
  EXPECT_NE(run.out.find("\"timed_out\":true"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"outcome\":\"no_finger\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"request_status\":\"0x800703E3\""), std::string::npos) << run.out;
}

// A cast on the simulated optical sensor: the driver's fake-finger check refuses it, the
// capture says so in words and in JSON, and exits 2; a live finger's capture carries the
// liveness line (a score when the driver logs, the reason otherwise).
TEST_F(FpctlCapture, ACastOnTheOpticalSensorIsRefusedAsNotALiveFinger) {
  const Outcome json = Fpctl("capture --sensor sim-a --json --script " + RepeatedCast("latex:2/1"));
  EXPECT_EQ(json.exitCode, 2) << json.out;
  EXPECT_NE(json.out.find("\"outcome\":\"refused\""), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"reject_detail\":16777216"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"reject\":\"not a live finger\""), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"liveness_score\":"), std::string::npos) << json.out;
  EXPECT_EQ(json.out.find("\"liveness_live\":true"), std::string::npos) << json.out;

  const Outcome text = Fpctl("capture --sensor sim-a --script " + RepeatedCast("glue"));
  EXPECT_EQ(text.exitCode, 2) << text.out;
  EXPECT_NE(text.out.find("outcome:         refused: not a live finger"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("liveness:        "), std::string::npos) << text.out;

  const Outcome live = Fpctl("capture --sensor sim-a --json");
  EXPECT_EQ(live.exitCode, 0) << live.out;
  EXPECT_NE(live.out.find("\"liveness_score\":"), std::string::npos) << live.out;
  EXPECT_EQ(live.out.find("\"liveness_live\":false"), std::string::npos) << live.out;
}

// Enrolling from a cast stores nothing and names the refusal, however often the cast comes
// back.
TEST_F(FpctlCapture, EnrollingACastIsRefused) {
  const std::string db = (tmp_ / "fingers.db").string();
  const Outcome run = Fpctl("enroll --sensor sim-a --db '" + db +
                                "' --identity mallory --finger 2 --timeout 8 --script " + RepeatedCast("gelatine"),
                            true);
  EXPECT_EQ(run.exitCode, 2) << run.out;
  EXPECT_NE(run.out.find("not a live finger"), std::string::npos) << run.out;
  const Outcome list = Fpctl("list --db '" + db + "' --json");
  EXPECT_EQ(list.out.find("mallory"), std::string::npos) << list.out;
}

TEST_F(FpctlCapture, RefusesUnknownOptionsBeforeTouchingTheSensor) {
  EXPECT_EQ(Fpctl("capture --bogus 1").exitCode, 2);
  EXPECT_EQ(Fpctl("capture --sensor floppy").exitCode, 2);
  EXPECT_EQ(Fpctl("capture --timeout soon").exitCode, 2);
}

}  // namespace

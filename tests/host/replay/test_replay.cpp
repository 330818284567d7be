// Recorded USB sessions of both simulated families played back to the real sensor driver
// in the framework host: the capture gives the same image as when it was recorded, every
// recorded transfer is played, and a driver that leaves its recording gets a failed
// request, not a hang.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <string>

#include "host/service/sensor_unit.h"
#include "host/umdf/umdf_host.h"
#include "host/usb/usb_recording.h"
#include "platform/record_layout.h"
#include "platform/winbio_types.h"
#include "testsupport/driver_path.h"

namespace {

using namespace std::chrono_literals;

using sensortest::DriverPath;

std::string RecordingPath(const char* name) {
  return std::string(std::getenv("FP_SOURCE_DIR")) + "/tests/host/replay/" + name;
}

std::string PixelDigest(const host::CaptureResult& r) {
  const std::size_t at = platform::bir::kStandardBlock + platform::finger_record::kPixels;
  const std::size_t n = static_cast<std::size_t>(r.width) * static_cast<std::size_t>(r.height);
  if (r.bir.size() < at + n) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(r.bir.data() + at, n, digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < size; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

// The driver on a replayed device, prepared and open, and one capture.
struct ReplayRun {
  std::shared_ptr<host::usb::ReplayUsbDevice> usb;
  host::umdf::UmdfHost host;
  HRESULT prepared = E_FAIL;
  HRESULT captured = E_FAIL;
  host::CaptureResult result;
  std::string error;

  explicit ReplayRun(host::usb::Recording recording)
      : usb(std::make_shared<host::usb::ReplayUsbDevice>(std::move(recording))) {
    std::shared_ptr<host::umdf::DeviceNode> node;
    prepared = host.LoadDriver(DriverPath());
    if (SUCCEEDED(prepared)) prepared = host.AddDevice(usb, &node);
    if (SUCCEEDED(prepared)) prepared = host.PrepareHardware(*node);
    std::unique_ptr<host::umdf::DeviceHandle> handle;
    if (SUCCEEDED(prepared)) prepared = host.Open(GUID_DEVINTERFACE_BIOMETRIC_READER, &handle);
    if (SUCCEEDED(prepared)) {
      host::SensorUnit unit(*handle);
      captured = unit.Capture(WINBIO_PURPOSE_VERIFY, 0ms, result, error);
    }
    handle.reset();
    host.Shutdown();
  }
};

class Replay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (DriverPath().empty()) GTEST_SKIP() << "the sensor driver is not part of this build";
  }
};

TEST_F(Replay, RecordedCapturesGiveTheSameImage) {
  struct Case {
    const char* file;
    int width, height;
    const char* digest;  // printed by record.sh when the recording was made
  } cases[] = {
      {"family_a.fpusb", 300, 400, "0f04f6e6a9868af9e27b6d135219f8758bb51740c9ab51d58d269a48622b0091"},
      {"family_b.fpusb", 400, 500, "417bca3f657c3dab390108bacee4cefd5b54bd265c95be09f0c6a2b6ca542a89"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    host::usb::Recording recording;
    std::string error;
    ASSERT_TRUE(host::usb::LoadRecording(RecordingPath(c.file), recording, error)) << error;
    ReplayRun run(std::move(recording));
    ASSERT_EQ(run.prepared, S_OK) << run.host.LastError() << run.usb->Divergence();
    ASSERT_EQ(run.captured, S_OK) << run.error << run.usb->Divergence();
    EXPECT_TRUE(run.result.Accepted());
    EXPECT_EQ(run.result.width, c.width);
    EXPECT_EQ(run.result.height, c.height);
    EXPECT_EQ(PixelDigest(run.result), c.digest);
    EXPECT_EQ(run.usb->Divergence(), "");
    EXPECT_EQ(run.usb->Remaining(), 0u) << "the driver skipped recorded transfers";
    EXPECT_TRUE(run.host.Errors().Empty()) << run.host.Errors().Text();
  }
}

// A driver that sends other bytes than it did when the session was recorded (here: the
// recording altered in a command sent while the capture waits for the finger) loses the
// device: the capture request completes, as not connected, and the replay says where.
TEST_F(Replay, ADriverThatLeavesTheRecordingLosesTheDeviceMidCapture) {
  struct Case {
    const char* file;
    std::size_t altered;  // a transfer sent during the capture (record.sh lists them)
  } cases[] = {{"family_a.fpusb", 32}, {"family_b.fpusb", 17}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    host::usb::Recording recording;
    std::string error;
    ASSERT_TRUE(host::usb::LoadRecording(RecordingPath(c.file), recording, error)) << error;
    ASSERT_LT(c.altered, recording.transfers.size());
    auto& t = recording.transfers[c.altered];
    ASSERT_TRUE(!t.IsIn() && !t.data.empty()) << t.Describe();
    t.data.back() ^= 0x5A;
    ReplayRun run(std::move(recording));
    ASSERT_EQ(run.prepared, S_OK) << run.host.LastError() << run.usb->Divergence();
    EXPECT_EQ(run.result.requestStatus, HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_FALSE(run.result.Accepted());
    EXPECT_NE(run.usb->Divergence().find("at transfer " + std::to_string(c.altered + 1) + ":"), std::string::npos)
        << run.usb->Divergence();
    EXPECT_NE(run.usb->Divergence().find("the bytes sent differ"), std::string::npos);
  }
}

}  // namespace

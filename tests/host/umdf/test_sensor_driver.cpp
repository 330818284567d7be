// The real sensor driver module in the framework host, on a simulated family B
// sensor: loading, hardware preparation, attribute requests with size negotiation,
// release.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "host/umdf/umdf_host.h"
#include "host/usb/simulated_device.h"
#include "platform/text.h"
#include "platform/winbio_types.h"
#include "sim/sensors/family_b_sensor.h"
#include "testsupport/capture_parameters.h"
#include "testsupport/driver_path.h"

namespace host::umdf {
namespace {

// Matches the last field read below: offset 1576 plus 4 bytes.
constexpr std::size_t kAttributesSize = 1580;

using sensortest::DriverPath;

// Copies the bytes, so the offset needs no alignment. The range is not checked: the caller must
// know that at + 4 lies within the buffer.
std::uint32_t U32(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// Reads little-endian UTF-16 from a byte offset, so 0x4B 0x00 becomes "K". It ends at a zero unit
// or at the end of the buffer, and an odd last byte is left out.
std::string Text(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::u16string s;
  for (std::size_t i = at; i + 1 < b.size(); i += 2) {
    char16_t c = static_cast<char16_t>(b[i] | (b[i + 1] << 8));
    if (c == 0) break;
    s.push_back(c);
  }
  return platform::Utf16ToUtf8(s);
}

// One host with the driver and a prepared device for the whole suite: preparing
// the hardware takes the driver's fixed wait.
class SensorDriverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Each early return here leaves a trace that SetUp checks: no host, prepared_ still E_FAIL, or
    // no handle. The tests then skip or fail with a reason and don't run on half a setup.
    if (DriverPath().empty()) return;
    host_ = new UmdfHost();
    if (FAILED(host_->LoadDriver(DriverPath()))) return;
    sim::FamilyBOptions options;
    options.name = "Veltrix K3";
    options.serial = "QX-0461-004711";
    options.version = "2.15.7";
    options.images = [](int, int, bool) { return std::vector<std::uint8_t>(200000, 90); };
    // The suite and the USB device share this sensor, so tests can count commands and add faults
    // while the driver talks to it.
    sensor_ =
        new std::shared_ptr<sim::FamilyBSensor>(std::make_shared<sim::FamilyBSensor>(sim::FingerScript(), options));
    auto usb = std::make_shared<usb::SimulatedUsbDevice>(*sensor_);
    node_ = new std::shared_ptr<DeviceNode>();
    if (FAILED(host_->AddDevice(usb, node_))) return;
    prepared_ = host_->PrepareHardware(**node_);
    // The result isn't looked at here; a failed open shows in SetUp as a null handle.
    if (SUCCEEDED(prepared_)) host_->Open(GUID_DEVINTERFACE_BIOMETRIC_READER, &handle_);
  }
  static void TearDownTestSuite() {
    // The handle goes first, while its host still exists, and the host shuts down before the node
    // and sensor references are dropped. After an early return in the setup some pointers are
    // null, which delete accepts.
    handle_.reset();
    if (host_ != nullptr) host_->Shutdown();
    delete node_;
    delete sensor_;
    delete host_;
    host_ = nullptr;
  }
  void SetUp() override {
    // Must come before the host check, because without a driver path the host is null as well.
    if (DriverPath().empty()) GTEST_SKIP() << "the sensor driver is not part of this build";
    ASSERT_NE(host_, nullptr);
    ASSERT_EQ(prepared_, S_OK) << host_->LastError();
    ASSERT_NE(handle_, nullptr);
  }
  void TearDown() override {
    if (host_ != nullptr) {
      // The host and its error list serve the whole suite, so an entry recorded in one test also
      // fails the tests after it.
      EXPECT_TRUE(host_->Errors().Empty()) << host_->Errors().Text();
    }
  }

  static inline UmdfHost* host_ = nullptr;
  static inline std::shared_ptr<sim::FamilyBSensor>* sensor_ = nullptr;
  static inline std::shared_ptr<DeviceNode>* node_ = nullptr;
  static inline HRESULT prepared_ = E_FAIL;
  static inline std::unique_ptr<DeviceHandle> handle_;
};

TEST_F(SensorDriverTest, LoadsAsAFrameworkOneElevenDriver) {
  EXPECT_EQ(host_->DriverVersion().MajorVersion, 1u);
  EXPECT_EQ(host_->DriverVersion().MinorVersion, 11u);
  EXPECT_EQ((*node_)->state(), DeviceNode::State::kPrepared);
  EXPECT_TRUE((*node_)->device()->PowerPolicyOwner());
}

TEST_F(SensorDriverTest, AttributesNegotiateTheirSize) {
  struct Case {
    // Below 4 bytes there is no room even for the size field. From 4 to 1579 the driver answers
    // S_OK with that field alone, and from 1580 on with the whole structure, never more: 4096
    // still gives 1580.
    std::size_t output;
    HRESULT status;
    std::size_t information;
  } cases[] = {
      {0, E_INVALIDARG, 0},
      {3, E_INVALIDARG, 0},
      {4, S_OK, 4},
      {1579, S_OK, 4},
      {kAttributesSize, S_OK, kAttributesSize},
      {4096, S_OK, kAttributesSize},
  };
  for (const auto& c : cases) {
    IoResult r = handle_->Control(IOCTL_BIOMETRIC_GET_ATTRIBUTES, {}, c.output);
    EXPECT_EQ(r.status, c.status) << c.output;
    EXPECT_EQ(r.information, c.information) << c.output;
    // The refused rows return no bytes to read.
    if (r.information >= 4) {
      // The short answer carries the full size too, so a client can ask with 4 bytes and come back
      // with a buffer of 1580.
      EXPECT_EQ(U32(r.output, 0), kAttributesSize) << c.output;
    }
  }
}

TEST_F(SensorDriverTest, AttributesCarryTheSensorsOwnInformation) {
  IoResult r = handle_->Control(IOCTL_BIOMETRIC_GET_ATTRIBUTES, {}, kAttributesSize);
  ASSERT_EQ(r.status, S_OK);
  ASSERT_EQ(r.output.size(), kAttributesSize);
  EXPECT_EQ(U32(r.output, 4), 0u);   // WinBioHresult
  EXPECT_EQ(U32(r.output, 16), 8u);  // fingerprint
  EXPECT_EQ(U32(r.output, 20), 2u);  // touch sensor
  // The three texts lie 512 bytes apart, room for 256 UTF-16 units: 28, 540 and 1052. The numbers
  // follow at 1052 + 512 = 1564.
  EXPECT_EQ(Text(r.output, 28), "Quorvex ID Inc.");
  EXPECT_EQ(Text(r.output, 540), "Veltrix K3");
  EXPECT_EQ(Text(r.output, 1052), "QX-0461-004711");
  // The simulated version 2.15.7 arrives as two numbers, 2 and 157, with the 15 and the 7 run
  // together.
  EXPECT_EQ(U32(r.output, 1564), 2u);
  EXPECT_EQ(U32(r.output, 1568), 157u);
  EXPECT_EQ(U32(r.output, 1572), 1u);
  EXPECT_EQ(U32(r.output, 1576), 0x0401001Bu);
  // At least one, not exactly one, since other tests in the suite use the same sensor and its
  // counts.
  EXPECT_GE((*sensor_)->CountOf(sim::Command::kDevInfo), 1);
  EXPECT_GE((*sensor_)->CountOf(sim::Command::kProductSerial), 1);
}

// A spoilt device-information exchange leaves the defaults in the answer; the next
// request drains what the sensor left behind and reads the sensor again.
TEST_F(SensorDriverTest, ASpoiltInformationExchangeGivesTheDefaultsOnce) {
  struct Case {
    const char* what;
    sim::FaultKind kind;
    int value;
  } cases[] = {
      {"wrong echo", sim::FaultKind::kWrongEcho, 1},
      {"stale reply", sim::FaultKind::kStaleReply, 0},
      {"refused", sim::FaultKind::kStatus, -3},
  };
  for (const auto& c : cases) {
    // The fault hits only the device-information command, yet the serial number falls back to its
    // default as well.
    sim::FaultRule rule;
    rule.kind = c.kind;
    rule.command = sim::Command::kDevInfo;
    rule.value = c.value;
    (*sensor_)->AddFault(rule);
    IoResult spoilt = handle_->Control(IOCTL_BIOMETRIC_GET_ATTRIBUTES, {}, kAttributesSize);
    // The request itself still succeeds, so a client can tell the failed exchange only by the
    // default values.
    ASSERT_EQ(spoilt.status, S_OK) << c.what;
    EXPECT_EQ(Text(spoilt.output, 540), "Veltrix") << c.what;
    EXPECT_EQ(Text(spoilt.output, 1052), "000-000-000") << c.what;
    EXPECT_EQ(U32(spoilt.output, 1564), 0u) << c.what;
    (*sensor_)->ClearFaults();
    // The fault rule is gone by now, so the real name and serial must return without preparing the
    // hardware again.
    IoResult next = handle_->Control(IOCTL_BIOMETRIC_GET_ATTRIBUTES, {}, kAttributesSize);
    EXPECT_EQ(Text(next.output, 540), "Veltrix K3") << c.what;
    EXPECT_EQ(Text(next.output, 1052), "QX-0461-004711") << c.what;
  }
}

TEST_F(SensorDriverTest, StatusIsReadyAfterPreparation) {
  IoResult r = handle_->Control(IOCTL_BIOMETRIC_GET_SENSOR_STATUS, {}, 20);
  ASSERT_EQ(r.status, S_OK);
  ASSERT_EQ(r.information, 20u);
  // 3 is the WinBio value for a sensor that is ready.
  EXPECT_EQ(U32(r.output, 8), 3u);
}

TEST(SensorDriverModule, ReleaseAndRemovalLeaveNothingBehind) {
  if (DriverPath().empty()) GTEST_SKIP() << "the sensor driver is not part of this build";
  // Has its own host and sensor, since it releases and shuts down what the suite's other tests
  // share.
  UmdfHost host;
  ASSERT_EQ(host.LoadDriver(DriverPath()), S_OK) << host.LastError();
  auto sensor = std::make_shared<sim::FamilyBSensor>();
  std::shared_ptr<DeviceNode> node;
  ASSERT_EQ(host.AddDevice(std::make_shared<usb::SimulatedUsbDevice>(sensor), &node), S_OK);
  std::unique_ptr<DeviceHandle> handle;
  ASSERT_EQ(host.Open(GUID_DEVINTERFACE_BIOMETRIC_READER, &handle), S_OK) << "the interface exists once added";
  // Before preparation the queue holds requests back.
  auto early = handle->Submit(IOCTL_BIOMETRIC_GET_SENSOR_STATUS, {}, 20);
  // The same request is answered with S_OK after PrepareHardware, so it was held and not refused.
  EXPECT_FALSE(early->WaitFor(50));
  ASSERT_EQ(host.PrepareHardware(*node), S_OK) << host.LastError();
  EXPECT_EQ(early->Wait().status, S_OK);
  ASSERT_EQ(host.ReleaseHardware(*node), S_OK);
  host.Shutdown();
  // The handle is still open here; its calls get an answer although the device is gone.
  EXPECT_EQ(handle->Control(IOCTL_BIOMETRIC_GET_ATTRIBUTES, {}, 4).status,
            HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED));
  EXPECT_TRUE(host.Errors().Empty()) << host.Errors().Text();
}

// A client that keeps its handle past the host's end: the host closes the handle while the
// driver is still loaded (its capture still waiting for a finger), so that the handle's
// later calls answer "not connected" and its destruction touches nothing that is gone.
TEST(SensorDriverModule, AHandleMayOutliveItsHost) {
  if (DriverPath().empty()) GTEST_SKIP() << "the sensor driver is not part of this build";
  // Held by pointer so that the host can be destroyed in the middle of the test, before the
  // handle.
  auto host = std::make_unique<UmdfHost>();
  ASSERT_EQ(host->LoadDriver(DriverPath()), S_OK) << host->LastError();
  std::shared_ptr<DeviceNode> node;
  ASSERT_EQ(host->AddDevice(std::make_shared<usb::SimulatedUsbDevice>(std::make_shared<sim::FamilyBSensor>()), &node),
            S_OK);
  ASSERT_EQ(host->PrepareHardware(*node), S_OK) << host->LastError();
  std::unique_ptr<DeviceHandle> handle;
  ASSERT_EQ(host->Open(GUID_DEVINTERFACE_BIOMETRIC_READER, &handle), S_OK);
  auto waiting = handle->Submit(IOCTL_BIOMETRIC_CAPTURE_DATA, sensortest::CaptureParameters(), 200000);
  // Still waiting after 100 ms, so the capture is truly open when the host shuts down.
  EXPECT_FALSE(waiting->WaitFor(100));
  host->Shutdown();
  // A wait of 0 gives no extra time: the request must be finished by the time Shutdown returns.
  EXPECT_TRUE(waiting->WaitFor(0)) << "the host ends what its devices still hold";
  host.reset();
  // Drops the test's own reference to the node, so that it doesn't keep the device alive for the
  // calls below.
  node.reset();
  EXPECT_EQ(handle->Control(IOCTL_BIOMETRIC_GET_ATTRIBUTES, {}, 4).status,
            HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED));
  // Cancelling and destroying the handle come after the host is gone, so both have to manage
  // without it.
  handle->CancelAll();
  handle.reset();
}

}  // namespace
}  // namespace host::umdf

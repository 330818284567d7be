// Request dispatch, size negotiation and the immediate answers, with real
// request buffers.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/core/firmware_version.h"
#include "platform/text.h"
#include "tests/driver/core/driver_rig.h"
#include "tests/driver/core/log_capture.h"

using fakes::DriverRig;
using fakes::FakeRequest;

namespace {

std::uint32_t U32(const std::vector<std::uint8_t>& b, std::size_t offset) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + offset, 4);
  return v;
}

std::string Utf16At(const std::vector<std::uint8_t>& b, std::size_t offset) {
  std::u16string s;
  for (std::size_t i = offset; i + 1 < b.size(); i += 2) {
    const char16_t c = static_cast<char16_t>(b[i] | b[i + 1] << 8);
    if (c == 0) break;
    s.push_back(c);
  }
  return platform::Utf16ToUtf8(s);
}

struct SizeCase {
  const char* name;
  std::uint32_t code;
  std::uint32_t needed;
};

class SizeNegotiation : public testing::TestWithParam<SizeCase> {};

TEST_P(SizeNegotiation, AtEveryBoundary) {
  const SizeCase& c = GetParam();
  DriverRig rig;
  ASSERT_EQ(rig.AddDevice(), S_OK);
  rig.MakePacketSensor();
  ASSERT_EQ(rig.Prepare(), S_OK);

  for (std::size_t size : {std::size_t{0}, std::size_t{3}}) {
    auto r = rig.Send(c.code, 0, size);
    EXPECT_EQ(r->completions, 1);
    EXPECT_EQ(r->status, E_INVALIDARG) << size;
    EXPECT_EQ(r->information, 0u);
    for (std::uint8_t b : r->output) EXPECT_EQ(b, 0xCD);  // nothing written
  }
  for (std::size_t size : {std::size_t{4}, std::size_t{c.needed - 1}}) {
    auto r = rig.Send(c.code, 0, size);
    EXPECT_EQ(r->completions, 1);
    EXPECT_EQ(r->status, S_OK);
    EXPECT_EQ(r->information, 4u);
    EXPECT_EQ(U32(r->output, 0), c.needed);
    for (std::size_t i = 4; i < r->output.size(); ++i) ASSERT_EQ(r->output[i], 0xCD) << i;
  }
  for (std::size_t size : {std::size_t{c.needed}, std::size_t{c.needed + 13}}) {
    auto r = rig.Send(c.code, 0, size);
    EXPECT_EQ(r->completions, 1);
    EXPECT_EQ(r->status, S_OK);
    EXPECT_EQ(r->information, c.needed);
    EXPECT_EQ(U32(r->output, 0), c.needed);
    EXPECT_EQ(U32(r->output, 4), static_cast<std::uint32_t>(S_OK));
    for (std::size_t i = c.needed; i < r->output.size(); ++i) ASSERT_EQ(r->output[i], 0) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SizeNegotiation,
                         testing::Values(SizeCase{"Attributes", IOCTL_BIOMETRIC_GET_ATTRIBUTES, 1580},
                                         SizeCase{"Reset", IOCTL_BIOMETRIC_RESET, 8},
                                         SizeCase{"Calibrate", IOCTL_BIOMETRIC_CALIBRATE, 16},
                                         SizeCase{"SensorStatus", IOCTL_BIOMETRIC_GET_SENSOR_STATUS, 20}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Attributes, PacketSensorAnswersItsIdentification) {
  DriverRig rig;
  ASSERT_EQ(rig.AddDevice(), S_OK);
  rig.MakePacketSensor();
  ASSERT_EQ(rig.Prepare(), S_OK);
  // A stale reply left by an interrupted exchange is drained first.
  rig.responder.pending.push_back(std::vector<std::uint8_t>(512, 0x99));
  auto r = rig.Send(IOCTL_BIOMETRIC_GET_ATTRIBUTES, 0, 1580);
  ASSERT_EQ(r->status, S_OK);
  const auto& b = r->output;
  EXPECT_EQ(U32(b, 8), 1u);
  EXPECT_EQ(U32(b, 12), 0u);
  EXPECT_EQ(U32(b, 16), 8u);
  EXPECT_EQ(U32(b, 20), 2u);
  EXPECT_EQ(U32(b, 24), 1u);
  EXPECT_EQ(Utf16At(b, 28), "Quorvex ID Inc.");
  EXPECT_EQ(Utf16At(b, 540), "Kestrel-B");
  EXPECT_EQ(Utf16At(b, 1052), "SN-0042");
  EXPECT_EQ(U32(b, 1564), 2u);
  EXPECT_EQ(U32(b, 1568), 157u);
  EXPECT_EQ(U32(b, 1572), 1u);
  EXPECT_EQ(U32(b, 1576), 0x0401001Bu);
}

TEST(Attributes, DefaultsWhenTheSensorReportsNothing) {
  for (bool prepared : {false, true}) {
    DriverRig rig;
    ASSERT_EQ(rig.AddDevice(), S_OK);
    if (prepared) {
      rig.MakeControllerSensor();  // every vendor read fails
      ASSERT_EQ(rig.Prepare(), S_OK);
    }
    auto r = rig.Send(IOCTL_BIOMETRIC_GET_ATTRIBUTES, 0, 1600);
    ASSERT_EQ(r->status, S_OK);
    EXPECT_EQ(r->information, 1580u);
    EXPECT_EQ(Utf16At(r->output, 540), "Veltrix");
    EXPECT_EQ(Utf16At(r->output, 1052), "000-000-000");
    EXPECT_EQ(U32(r->output, 1564), 0u);
    EXPECT_EQ(U32(r->output, 1568), 0u);
  }
}

TEST(Attributes, ControllerSensorNameFromItsInformationBlock) {
  DriverRig rig;
  ASSERT_EQ(rig.AddDevice(), S_OK);
  rig.MakeControllerSensor();
  rig.device().usb->control = [](fakes::Transfer& t) {
    std::fill(t.data.begin(), t.data.end(), 0);
    if (t.setup.Request == 0xC6) {
      std::memcpy(t.data.data() + 21, "KESTREL8", 8);
      std::memcpy(t.data.data() + 29, "1.3.0", 5);
    } else if (t.setup.Request == 0xDB) {
      std::memcpy(t.data.data(), "A1B2C3", 6);
    }
    return fakes::TransferResult{S_OK, t.data.size()};
  };
  ASSERT_EQ(rig.Prepare(), S_OK);
  auto r = rig.Send(IOCTL_BIOMETRIC_GET_ATTRIBUTES, 0, 1580);
  EXPECT_EQ(Utf16At(r->output, 540), "KESTREL8");
  EXPECT_EQ(Utf16At(r->output, 1052), "A1B2C3");
  EXPECT_EQ(U32(r->output, 1564), 1u);
  EXPECT_EQ(U32(r->output, 1568), 30u);
}

TEST(FirmwareVersion, TextToNumbers) {
  struct Case {
    const char* text;
    std::uint32_t major, minor;
  };
  for (const Case c : {Case{"2.15.7", 2, 157}, Case{"1.0", 1, 0}, Case{"3", 3, 0}, Case{"abc", 0, 0}, Case{"", 0, 0},
                       Case{"1.2a.3", 1, 23}, Case{"..5", 0, 5}, Case{"10.", 10, 0}, Case{"v2.1", 0, 1}}) {
    const driver::FirmwareVersionNumbers v = driver::ParseFirmwareVersion(c.text);
    EXPECT_EQ(v.major, c.major) << c.text;
    EXPECT_EQ(v.minor, c.minor) << c.text;
  }
}

TEST(SensorStatus, ReadyOnlyAfterPreparation) {
  DriverRig rig;
  ASSERT_EQ(rig.AddDevice(), S_OK);
  auto before = rig.Send(IOCTL_BIOMETRIC_GET_SENSOR_STATUS, 0, 20);
  EXPECT_EQ(U32(before->output, 8), 0u);
  rig.MakePacketSensor();
  ASSERT_EQ(rig.Prepare(), S_OK);
  auto after = rig.Send(IOCTL_BIOMETRIC_GET_SENSOR_STATUS, 0, 20);
  EXPECT_EQ(U32(after->output, 8), WINBIO_SENSOR_READY);
  EXPECT_EQ(U32(after->output, 12), 0u);
}

struct DispatchCase {
  const char* name;
  std::uint32_t code;
  std::size_t inputSize;
  HRESULT status;
  const char* logLine;  // expected in the log (null: none checked)
};

class Dispatch : public testing::TestWithParam<DispatchCase> {};

TEST_P(Dispatch, EveryCodeIsCompletedOnce) {
  const DispatchCase& c = GetParam();
  fakes::LogCapture log;
  DriverRig rig;
  ASSERT_EQ(rig.AddDevice(), S_OK);
  rig.MakePacketSensor();
  ASSERT_EQ(rig.Prepare(), S_OK);
  auto r = rig.Send(c.code, c.inputSize, 64);
  EXPECT_EQ(r->completions, 1);
  EXPECT_EQ(r->status, c.status);
  if (c.logLine != nullptr) {
    EXPECT_TRUE(log.Contains(c.logLine)) << log.Text();
  }
}

constexpr HRESULT kInvalidFunction = HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION);

INSTANTIATE_TEST_SUITE_P(
    Cases, Dispatch,
    testing::Values(
        DispatchCase{"UpdateFirmware", 0x00440018, 0, E_NOTIMPL, "[OnUpdateFirmware]\n"},
        DispatchCase{"SupportedAlgorithms", 0x0044001C, 0, E_NOTIMPL, "[OnGetSupportedAlgorithms]\n"},
        DispatchCase{"GetIndicator", 0x00440020, 0, E_NOTIMPL, "[OnGetIndicator]\n"},
        DispatchCase{"SetIndicator", 0x00440024, 0, E_NOTIMPL, "[OnSetIndicator]\n"},
        // The capture request reaches its handler, which refuses a short input at once.
        DispatchCase{"Capture", 0x00440014, 31, E_INVALIDARG, "failed (Invalid argument(s))"},
        // The control unit checks its packet header: a 3-byte input is refused.
        DispatchCase{"ControlUnit", 0x00442000, 3, E_INVALIDARG, "Vendor command(ControlCode = 0x442000)"},
        DispatchCase{"ControlUnitOtherCode", 0x0044A004, 3, E_INVALIDARG, "Vendor command(ControlCode = 0x44A004)"},
        DispatchCase{"VendorRangeNotControlUnit", 0x00440100, 3, kInvalidFunction,
                     "Vendor command(ControlCode = 0x440100)"},
        DispatchCase{"Legacy", 0x00220000, 0, kInvalidFunction,
                     "Legacy control units not supported(ControlCode = 0x220000)"},
        DispatchCase{"LegacyNeighbour", 0x00450004, 0, kInvalidFunction, "Legacy control units not supported"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Reset, AnswersBlankPayloadWithoutTouchingTheSensor) {
  DriverRig rig;
  ASSERT_EQ(rig.AddDevice(), S_OK);
  rig.MakePacketSensor();
  ASSERT_EQ(rig.Prepare(), S_OK);
  const int before = rig.responder.commands;
  auto r = rig.Send(IOCTL_BIOMETRIC_RESET, 0, 8);
  EXPECT_EQ(r->status, S_OK);
  EXPECT_EQ(r->information, 8u);
  EXPECT_EQ(rig.responder.commands, before);
}

}  // namespace

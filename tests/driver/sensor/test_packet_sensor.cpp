// The packet family's command exchange, device information, image train and
// firmware packing, against a scripted link.
#include <gtest/gtest.h>

#include <numeric>

#include "driver/sensor/packet_protocol.h"
#include "driver/sensor/packet_sensor_device.h"
#include "tests/driver/sensor/script_link.h"

using driver::CommandHeader;
using driver::PacketSensorDevice;
using sensortest::Echo;
using sensortest::Head;
using sensortest::Reply;
using sensortest::ScriptLink;

namespace {

std::vector<std::uint8_t> HeadOf(const driver::PacketCommand& c) {
  return Head(c.pacType, c.s1Cmd, c.s2Cmd);
}

// One variation of an echo and the result SendCommand must give for it. The status goes into echo
// byte 5; byteIndex and value then overwrite a single byte.
struct EchoCase {
  const char* name;
  int byteIndex;  // byte of a good echo to change (-1: none)
  std::uint8_t value;
  std::uint8_t status;
  std::int32_t expected;
};

class SendCommandEcho : public testing::TestWithParam<EchoCase> {};

TEST_P(SendCommandEcho, ClassifiesTheEcho) {
  const EchoCase& c = GetParam();
  ScriptLink link;
  PacketSensorDevice sensor(&link);
  // The data byte 0x01 lands at echo byte 6, right after the head, where the success branch looks
  // for it.
  auto echo = Echo(HeadOf(driver::CMD_GET_TOUCH), c.status, {0x01});
  if (c.byteIndex >= 0) echo[static_cast<std::size_t>(c.byteIndex)] = c.value;
  link.replies.push_back({echo});

  driver::Packet reply{};
  // The 0xAA fill and the odd length 12345 are markers: if they survive a failed command,
  // SendCommand left the caller's outputs alone.
  reply.fill(0xAA);
  std::uint32_t replyLength = 12345;
  const std::int32_t r = sensor.SendCommand(driver::CMD_GET_TOUCH.Header(), nullptr, 0, &reply, &replyLength, 2000);
  EXPECT_EQ(r, c.expected);
  if (c.expected == 0) {
    EXPECT_EQ(replyLength, 512u);
    EXPECT_EQ(reply[6], 0x01);
  } else {
    // Written only on success.
    EXPECT_EQ(replyLength, 12345u);
    EXPECT_EQ(reply[0], 0xAA);
  }
}

// The status is read as a signed byte, so 0xD7 (215) becomes 215 - 256 = -41 and 0xF5 becomes -11,
// while 0x05 stays 5. A changed type, command or sub-command byte gives the mismatch code, even if
// the status is an error as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, SendCommandEcho,
    testing::Values(EchoCase{"Good", -1, 0, 0, 0},
                    EchoCase{"TypeWithoutEchoBit", 1, 0x03, 0, driver::kCommandEchoMismatch},
                    EchoCase{"OtherCommand", 2, 0x06, 0, driver::kCommandEchoMismatch},
                    EchoCase{"OtherSubCommandHigh", 3, 0x01, 0, driver::kCommandEchoMismatch},
                    EchoCase{"OtherSubCommandLow", 4, 0x01, 0, driver::kCommandEchoMismatch},
                    EchoCase{"MismatchWinsOverStatus", 2, 0x06, 0xD7, driver::kCommandEchoMismatch},
                    EchoCase{"NotReady", -1, 0, 0xD7, -41}, EchoCase{"NeedsReboot", -1, 0, 0xF5, -11},
                    EchoCase{"PositiveStatus", -1, 0, 0x05, 5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SendCommand, SendsOnePacketWithHeadAndZeroFilledData) {
  ScriptLink link;
  PacketSensorDevice sensor(&link);
  // The echo has to be built from the same head as the command sent below, or the call would end
  // in a mismatch instead of 0.
  link.replies.push_back({Echo(Head(1, 0x05, 0x0004))});
  std::vector<std::uint8_t> data(58);
  // The values 1 to 58 contain no zero, so data and padding cannot be confused. Starting at byte
  // 6, they end just before byte 64, where the zero check begins.
  std::iota(data.begin(), data.end(), 1);
  ASSERT_EQ(sensor.SendCommand(driver::CMD_FW_HEADER.Header(), data.data(), 58, nullptr, nullptr, 5000), 0);
  ASSERT_EQ(link.written.size(), 1u);
  const auto& p = link.written[0];
  ASSERT_EQ(p.size(), 512u);
  EXPECT_EQ(std::vector<std::uint8_t>(p.begin(), p.begin() + 6),
            (std::vector<std::uint8_t>{0x02, 1, 0x05, 0x00, 0x04, 0}));
  EXPECT_TRUE(std::equal(data.begin(), data.end(), p.begin() + 6));
  EXPECT_TRUE(std::all_of(p.begin() + 64, p.end(), [](std::uint8_t b) { return b == 0; }));
  // One entry means one read, made with the timeout the caller passed.
  EXPECT_EQ(link.readTimeouts, std::vector<std::uint32_t>{5000});
}

TEST(SendCommand, TransferFailuresAndOversizedData) {
  {
    ScriptLink link;
    link.writeFailure = E_FAIL;
    PacketSensorDevice sensor(&link);
    EXPECT_EQ(sensor.SendCommand(driver::CMD_GET_TOUCH.Header(), nullptr, 0, nullptr, nullptr, 2000), -1);
  }
  {
    ScriptLink link;  // no reply scripted: the read times out
    PacketSensorDevice sensor(&link);
    EXPECT_EQ(sensor.SendCommand(driver::CMD_GET_TOUCH.Header(), nullptr, 0, nullptr, nullptr, 2000), -1);
  }
  {
    ScriptLink link;
    PacketSensorDevice sensor(&link);
    // A 512-byte packet has 506 bytes left after its six-byte head, so 507 is the smallest size
    // that must be refused, and that before anything is written.
    std::vector<std::uint8_t> data(507, 1);
    EXPECT_EQ(sensor.SendCommand(driver::CMD_FW_HEADER.Header(), data.data(), 507, nullptr, nullptr, 5000), -1);
    EXPECT_TRUE(link.written.empty());
  }
  {
    PacketSensorDevice sensor(nullptr);  // no device to forward to
    EXPECT_EQ(sensor.SendCommand(driver::CMD_GET_TOUCH.Header(), nullptr, 0, nullptr, nullptr, 2000), -1);
  }
}

// Getters return 0 while nothing is loaded. In the device information the name starts at byte 0
// and the version at byte 32; the serial number comes from a second command.
TEST(DeviceInfo, GettersAreEmptyUntilLoadedThenCarryTheReplyFields) {
  ScriptLink link;
  PacketSensorDevice sensor(&link);
  driver::DeviceText text{};
  EXPECT_EQ(sensor.GetDeviceName(text), 0);
  EXPECT_EQ(sensor.GetSerialNumber(text), 0);
  EXPECT_EQ(sensor.GetFirmwareVersion(text), 0);

  std::vector<std::uint8_t> info(40, 0);
  // The last four characters spill into bytes 16 to 19, so a getter that ran past its field would
  // return "6789" as well.
  const std::string name = "Kestrel-B 0123456789";  // longer than the 16-byte field
  std::copy(name.begin(), name.end(), info.begin());
  const std::string version = "2.15.7";
  std::copy(version.begin(), version.end(), info.begin() + 32);
  const std::string serial(32, 'S');  // fills the field with no terminator
  // The script is answered in order, so the device information echo must come before the serial
  // number echo, matching the order of the commands in LoadDeviceInfo.
  link.replies.push_back({Echo(HeadOf(driver::CDI_DEV_INFO), 0, info)});
  link.replies.push_back({Echo(HeadOf(driver::CDI_PRODUCT_SN), 0, {serial.begin(), serial.end()})});
  ASSERT_EQ(sensor.LoadDeviceInfo(), 1);

  // Filling the text with a non-zero value shows that the getter writes the terminator itself;
  // leftover zeros would otherwise hide a missing one.
  text.fill('\x7F');
  ASSERT_EQ(sensor.GetDeviceName(text), 1);
  EXPECT_STREQ(text.data(), "Kestrel-B 012345");
  text.fill('\x7F');
  ASSERT_EQ(sensor.GetSerialNumber(text), 1);
  EXPECT_EQ(std::string(text.data()), serial);
  text.fill('\x7F');
  ASSERT_EQ(sensor.GetFirmwareVersion(text), 1);
  EXPECT_STREQ(text.data(), "2.15.7");
}

TEST(DeviceInfo, AFailedReloadClearsTheCache) {
  ScriptLink link;
  PacketSensorDevice sensor(&link);
  link.replies.push_back({Echo(HeadOf(driver::CDI_DEV_INFO), 0, {'A', 'B'})});
  link.replies.push_back({Echo(HeadOf(driver::CDI_PRODUCT_SN), 0, {'1'})});
  ASSERT_EQ(sensor.LoadDeviceInfo(), 1);
  // Status 0xF0 fails the first command of the reload. The name loaded before must then be gone,
  // not served as if it were current.
  link.replies.push_back({Echo(HeadOf(driver::CDI_DEV_INFO), 0xF0)});
  EXPECT_EQ(sensor.LoadDeviceInfo(), 0);
  driver::DeviceText text{};
  EXPECT_EQ(sensor.GetDeviceName(text), 0);
}

TEST(ClearRxBuffer, DrainsUntilAReadFailsAndStopsOnAnEndlessStream) {
  ScriptLink link;
  PacketSensorDevice sensor(&link);
  link.replies.assign(3, Reply{std::vector<std::uint8_t>(512, 0x11)});
  // The fourth read finds the script empty and times out, which ends the drain. That failed read
  // is not in the reads count, but its 150 ms timeout is the last one recorded.
  EXPECT_EQ(sensor.ClearRxBuffer(), -1);
  EXPECT_EQ(link.reads, 3);
  EXPECT_EQ(link.readTimeouts.back(), 150u);

  ScriptLink flood;
  flood.endless = true;
  PacketSensorDevice stuck(&flood);
  // The result is -1 here too, so the return value does not tell a drained pipe from one given up
  // on at the packet limit.
  EXPECT_EQ(stuck.ClearRxBuffer(), -1);
  EXPECT_EQ(flood.reads, PacketSensorDevice::kMaxDrainedPackets);
}

// One image data packet: payload bytes of value v, index i, last flag.
Reply DataPacket(std::size_t payload, std::uint8_t v, std::uint16_t index, bool last) {
  std::vector<std::uint8_t> p(6 + payload, v);
  p[0] = 0x04;
  p[1] = 6;
  p[2] = 0;
  // The last flag shares a byte with the high part of the index: index 1 with last set gives 0x40,
  // 0x01.
  p[3] = static_cast<std::uint8_t>((index >> 8) | (last ? 0x40 : 0));
  p[4] = static_cast<std::uint8_t>(index & 0xFF);
  p[5] = 0;
  return Reply{p};
}

// One packet train and the image it must leave behind. The packets follow the echo of the read
// command, which the test adds itself.
struct ImageCase {
  const char* name;
  int width, height;
  std::vector<Reply> packets;
  std::int32_t result;
  std::size_t filled;  // pixels expected to carry packet data (value 7)
};

class ReadImageTrain : public testing::TestWithParam<ImageCase> {};

TEST_P(ReadImageTrain, NeverWritesPastTheImage) {
  const ImageCase& c = GetParam();
  ScriptLink link;
  PacketSensorDevice sensor(&link);
  link.replies.push_back({Echo(HeadOf(driver::CMD_READ_IMAGE))});
  for (const Reply& r : c.packets) link.replies.push_back(r);
  driver::GrayImage image(c.width, c.height);
  // White differs from the payload value 7, so pixels that were not written can be recognised.
  image.Fill(255);
  EXPECT_EQ(sensor.ReadImage(image), c.result);
  // Counted over the whole image. Together with the check that the tail is still white, this
  // proves that the received bytes sit without gaps at the start.
  const std::size_t sevens = static_cast<std::size_t>(std::count(image.data(), image.data() + image.size(), 7));
  EXPECT_EQ(sevens, c.filled);
  // What was not received keeps its previous (white) value.
  EXPECT_TRUE(
      std::all_of(image.data() + c.filled, image.data() + image.size(), [](std::uint8_t p) { return p == 255; }));
}

// A train shorter than the image still succeeds if its final packet has the last flag. Without
// that packet the read runs into the timeout and returns the error, but the 100 pixels already
// received stay in the image.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadImageTrain,
    testing::Values(
        // 1000 bytes: 506 + 494 of a full second packet are used.
        ImageCase{
            "ClampsTheLastPayload", 100, 10, {DataPacket(506, 7, 0, false), DataPacket(506, 7, 1, true)}, 0, 1000},
        // The train ends early: the rest stays white.
        ImageCase{"EarlyLastPacket", 100, 10, {DataPacket(506, 7, 0, true)}, 0, 506},
        // A device that claims more bytes than a packet holds.
        ImageCase{"OverReportedCount", 20, 20, {Reply{DataPacket(506, 7, 0, false).bytes, S_OK, 100000}}, 0, 400},
        // Fewer than six bytes: no payload; an empty packet that is not last ends the read.
        ImageCase{"RuntPacket", 20, 20, {Reply{{0x04, 6}}}, HRESULT_FROM_WIN32(ERROR_INVALID_DATA), 0},
        ImageCase{"EmptyLastPacket", 20, 20, {DataPacket(100, 7, 0, false), DataPacket(0, 7, 1, true)}, 0, 100},
        ImageCase{"ReadFails", 20, 20, {DataPacket(100, 7, 0, false)}, HRESULT_FROM_WIN32(ERROR_SEM_TIMEOUT), 100}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadImage, FailedCommandIsReturnedAndNothingIsRead) {
  ScriptLink link;
  PacketSensorDevice sensor(&link);
  // Status 0xE0 is -32 as a signed byte. The single read is the echo, so no image packet was asked
  // for after the failure.
  link.replies.push_back({Echo(HeadOf(driver::CMD_READ_IMAGE), 0xE0)});
  driver::GrayImage image(10, 10);
  EXPECT_EQ(sensor.ReadImage(image), -32);
  EXPECT_EQ(link.reads, 1);
}

// One cut of a file into 506-byte pieces. The result is 1 if more packets follow, 0 for the last
// one and -2 for an index outside the file.
struct PackCase {
  std::int32_t size, index, result;
  bool last;
  std::size_t payload;  // file bytes copied
};

class PackDataPackets : public testing::TestWithParam<PackCase> {};

TEST_P(PackDataPackets, CutsTheFile) {
  const PackCase& c = GetParam();
  std::vector<std::uint8_t> file(static_cast<std::size_t>(c.size));
  // Values run from 1 to 251, so file bytes differ from the zero padding. The period does not
  // divide 506: byte 0 is 1 but byte 506 is 5, which exposes a packet cut from the wrong offset.
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i % 251 + 1);
  driver::DataRecord record;
  // The 0xEE fill makes sure that the zeros after a short payload come from PackData.
  record.fill(0xEE);
  ASSERT_EQ(PacketSensorDevice::PackData(file.data(), c.size, c.index, &record), c.result);
  if (c.result < 0) return;
  // The record is laid out like a data packet without its first byte: the index and last flag are
  // at bytes 2 and 3, the payload starts at byte 5.
  EXPECT_EQ(record[0], 6);
  EXPECT_EQ(record[1], 0);
  EXPECT_EQ(record[2] & 0x3F, (c.index >> 8) & 0x3F);
  EXPECT_EQ(record[3], c.index & 0xFF);
  EXPECT_EQ((record[2] & 0x40) != 0, c.last);
  EXPECT_EQ(record[4], 0);
  const std::size_t from = static_cast<std::size_t>(c.index) * 506;
  EXPECT_TRUE(std::equal(file.begin() + static_cast<long>(from), file.begin() + static_cast<long>(from + c.payload),
                         record.begin() + 5));
  EXPECT_TRUE(std::all_of(record.begin() + 5 + static_cast<long>(c.payload), record.end(),
                          [](std::uint8_t b) { return b == 0; }));
}

// A 507-byte file gives 506 bytes at index 0 and one byte at index 1; index 2 would start at 1012
// and is refused. With 1012 bytes, index 1 is exactly full and still last. An empty file has no
// valid index, not even 0.
INSTANTIATE_TEST_SUITE_P(Cases, PackDataPackets,
                         testing::Values(PackCase{506, 0, 0, true, 506}, PackCase{507, 0, 1, false, 506},
                                         PackCase{507, 1, 0, true, 1}, PackCase{507, 2, -2, false, 0},
                                         PackCase{1, 0, 0, true, 1}, PackCase{0, 0, -2, false, 0},
                                         PackCase{507, -1, -2, false, 0}, PackCase{1012, 1, 0, true, 506}));

TEST(PackData, WithoutRecord) {
  std::uint8_t byte = 1;
  EXPECT_EQ(PacketSensorDevice::PackData(&byte, 1, 0, nullptr), -1);
}

TEST(UsbType, RebootRequestReplacesTheNeedsRebootStatus) {
  ScriptLink link;
  // The reboot request is made to fail so that its result can be told apart from both success and
  // the -11 that status 0xF5 stands for.
  link.controlWriteResult = HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
  PacketSensorDevice sensor(&link);
  link.replies.push_back({Echo(Head(2, 0x11, 3), 0xF5)});
  EXPECT_EQ(sensor.SetUsbType(3), HRESULT_FROM_WIN32(ERROR_GEN_FAILURE));
  ASSERT_EQ(link.controls.size(), 1u);
  const auto& c = link.controls[0];
  EXPECT_EQ(c.requestType, 0x00);
  EXPECT_EQ(c.request, 0xDF);
  EXPECT_EQ(c.value, 1);
  EXPECT_EQ(c.index, 0);
  EXPECT_EQ(c.data, std::vector<std::uint8_t>{0});
  EXPECT_EQ(link.written[0][4], 3);  // the mode is the sub-command

  ScriptLink plain;
  PacketSensorDevice other(&plain);
  // Another error, 0xF0, is returned as -16 and must not trigger the reboot request.
  plain.replies.push_back({Echo(Head(2, 0x11, 5), 0xF0)});
  EXPECT_EQ(other.SetUsbType(5), -16);
  EXPECT_TRUE(plain.controls.empty());
}

TEST(UsbType, GetAnswersTheReplyByteOrMinusOne) {
  ScriptLink link;
  PacketSensorDevice sensor(&link);
  link.replies.push_back({Echo(HeadOf(driver::CMD_GET_USB_TYPE), 0, {4})});
  EXPECT_EQ(sensor.GetUsbType(), 4);
  EXPECT_EQ(sensor.GetUsbType(), -1);  // nothing answers
}

TEST(Touch, FailedQueryMeansNoFingerEvenIfTouched) {
  ScriptLink link;
  PacketSensorDevice sensor(&link);
  link.replies.push_back({Echo(HeadOf(driver::CMD_GET_TOUCH), 0, {1})});
  EXPECT_EQ(sensor.IsTouchOn(), 1);
  link.replies.push_back({Echo(HeadOf(driver::CMD_GET_TOUCH), 0, {0})});
  EXPECT_EQ(sensor.IsTouchOn(), 0);
  // The data byte says touched, but status 0xFF marks the query as failed, so the byte must be
  // ignored.
  link.replies.push_back({Echo(HeadOf(driver::CMD_GET_TOUCH), 0xFF, {1})});
  EXPECT_EQ(sensor.IsTouchOn(), 0);
}

TEST(CompFrame, CopiesTheCentreWindowAndRefusesOversizedWindows) {
  // Cropping works on the stored image alone, so no link is needed.
  PacketSensorDevice sensor(nullptr);
  driver::GrayImage& image = sensor.image();
  // Neighbours differ by 1 along a row and by 3 down a column, so a window that is off by one
  // pixel gives other values.
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) image.row(y)[x] = static_cast<std::uint8_t>((x + 3 * y) & 0xFF);
  std::vector<std::uint8_t> out(200 * 100);
  ASSERT_EQ(sensor.GetCompFrame(out.data(), 200, 100), 0);
  // A 200 by 100 window starts at column 100, row 200, and ends at column 299, row 299, leaving
  // equal margins in a 400 by 500 image.
  EXPECT_EQ(out[0], image.row(200)[100]);
  EXPECT_EQ(out[199 + 99 * 200], image.row(299)[299]);
  // One column wider than the image is enough for a refusal, and the untouched 0x5A shows that the
  // destination was not written first.
  std::vector<std::uint8_t> big(401 * 500, 0x5A);
  EXPECT_NE(sensor.GetCompFrame(big.data(), 401, 500), 0);
  EXPECT_EQ(big[0], 0x5A);
}

}  // namespace

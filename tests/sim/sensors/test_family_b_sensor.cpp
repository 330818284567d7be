// The simulated family B sensor, driven through the simulated USB backend the way a
// host drives it: command packets out, echoes and image data packets back.
#include <gtest/gtest.h>

#include <numeric>

#include "host/usb/simulated_device.h"
#include "platform/clock.h"
#include "sim/sensors/family_b_sensor.h"

namespace sim {
namespace {

using host::usb::Timeout;
using host::usb::UsbStatus;
using std::chrono::milliseconds;

constexpr std::size_t kImageBytes = 200000;
// 395 full packets carry 199 870 bytes; the remaining 130 need one more.
constexpr int kImagePackets = 396;  // 200 000 bytes in 506-byte payloads

// A cheap stand-in for generated fingerprints: a pattern that depends on the touch.
std::vector<std::uint8_t> Pattern(int finger, int impression, bool fake) {
  std::vector<std::uint8_t> p(kImageBytes);
  for (std::size_t i = 0; i < p.size(); ++i) {
    // The remainder keeps each byte below 200, so a pattern can't be mistaken for the blank image,
    // which is all 255. Finger 2, impression 3 starts with 62 + 15 = 77.
    p[i] = static_cast<std::uint8_t>((i * 7 + finger * 31 + impression * 5 + (fake ? 100 : 0)) % 200);
  }
  return p;
}

// Drives one simulated sensor through its two interrupt endpoints under a simulated clock. A test
// calls Attach first, then Ask for a command and its reply, and ReadPackets for the image data
// that follows a read command.
class FamilyBSensorTest : public ::testing::Test {
 protected:
  FamilyBSensorTest() { clock_.AutoAdvanceWaits(true, 2); }

  // Replaces both sensor and device, so a loop can call it per case and start without old faults,
  // replies or images. The clock is not set back; the looped cases rely on script times counting
  // from the attach.
  void Attach(FingerScript script = {}, FamilyBOptions options = {}) {
    // Filled in only when the caller gave no source, so that tests can work out the expected image
    // themselves.
    if (!options.images) options.images = Pattern;
    sensor_ = std::make_shared<FamilyBSensor>(std::move(script), options);
    usb_ = std::make_unique<host::usb::SimulatedUsbDevice>(sensor_);
  }

  struct Answer {
    UsbStatus status = UsbStatus::kOk;  // of the write, else of the read
    std::size_t got = 0;
    Packet echo{};
    CommandHead head;
  };
  // Returns the next packet waiting on the in endpoint, which is this command's echo only if
  // nothing older is queued. A failed write returns at once without reading. With no s2 given, the
  // command's usual S2 is sent.
  Answer Ask(Command command, std::optional<std::uint16_t> s2 = std::nullopt, std::span<const std::uint8_t> data = {},
             Timeout timeout = Timeout(2000)) {
    Answer a;
    Packet out = MakeCommand(command, data, s2);
    auto w = usb_->Interrupt(kInterruptOutEndpoint, out, Timeout(1000));
    if (!w.ok()) {
      a.status = w.status;
      return a;
    }
    return Read(timeout);
  }
  Answer Read(Timeout timeout = Timeout(2000)) {
    Answer a;
    auto r = usb_->Interrupt(kInterruptInEndpoint, a.echo, timeout);
    a.status = r.status;
    a.got = r.transferred;
    // The head is decoded even when the read failed, so check status before relying on it.
    a.head = ReadHead(a.echo);
    return a;
  }
  // Data packets until a read fails (the sensor has no more).
  std::vector<std::vector<std::uint8_t>> ReadPackets(UsbStatus* end = nullptr) {
    std::vector<std::vector<std::uint8_t>> packets;
    for (;;) {
      std::vector<std::uint8_t> buf(kPacketSize);
      // Running into this timeout is the normal end of an image, as nothing else marks the queue
      // as empty. The status handed out through end tells it apart from a lost device.
      auto r = usb_->Interrupt(kInterruptInEndpoint, buf, Timeout(150));
      if (!r.ok()) {
        if (end) *end = r.status;
        return packets;
      }
      // Cut to the bytes received, so that tests can check the length of short packets.
      buf.resize(r.transferred);
      packets.push_back(std::move(buf));
    }
  }
  // Arms the sensor with a finger already resting and lets it take the image.
  void CaptureWithFingerOn() {
    // Finger 2, impression 3 has rested since time 0; the tests compare the delivered image with
    // Pattern(2, 3, false).
    Attach(FingerScript().Place(milliseconds(0), 2, 3));
    ASSERT_EQ(Ask(Command::kStartCapture).head.status, kStatusOk);
    // Well past the 400 ms of rest that the capture needs.
    clock_.Advance(1000);
    ASSERT_EQ(Ask(Command::kGetCaptureState).echo[6], 1);
  }

  // The clock must be declared before the scope that refers to it. Members are destroyed in
  // reverse order, so device and sensor are gone before the clock.
  platform::SimulatedClock clock_;
  platform::ScopedClock scoped_{clock_};
  std::shared_ptr<FamilyBSensor> sensor_;
  std::unique_ptr<host::usb::SimulatedUsbDevice> usb_;
};

TEST_F(FamilyBSensorTest, IdentifiesAsFamilyBWithTwoInterruptEndpoints) {
  Attach();
  EXPECT_EQ(usb_->Descriptor().idProduct, 0x0461);
  auto itfs = usb_->Interfaces();
  ASSERT_EQ(itfs.size(), 1u);
  ASSERT_EQ(itfs[0].endpoints.size(), 2u);
  for (const auto& ep : itfs[0].endpoints) EXPECT_EQ(ep.type, host::usb::EndpointType::kInterrupt);
}

TEST_F(FamilyBSensorTest, EchoesEveryCommandWithItsReplyData) {
  FamilyBOptions options;
  options.name = "Veltrix K3";
  options.serial = "QX-0461-000123";
  options.version = "2.15.7";
  options.extra = "B1";
  options.usbType = 3;
  // A finger rests from the start, because kGetTouch below must give a nonzero value.
  Attach(FingerScript().Place(milliseconds(0)), options);
  auto text = [](const Packet& p, std::size_t at, std::size_t len) {
    std::string s(reinterpret_cast<const char*>(p.data()) + at, len);
    // Shorter texts are followed by zero bytes in their fields; the comparison stops at the first
    // one.
    return s.substr(0, s.find('\0'));
  };
  for (const CommandInfo& entry : CommandTable()) {
    if (entry.command == Command::kReadImage || entry.command == Command::kFwHeader ||
        entry.command == Command::kFwEnd || entry.command == Command::kSetUsbType) {
      continue;  // these answer conditions, tested below
    }
    Answer a = Ask(entry.command);
    ASSERT_EQ(a.status, UsbStatus::kOk) << entry.name;
    EXPECT_EQ(a.got, kPacketSize) << entry.name;
    // An echo repeats the packet type with the top bit set: 0x03 comes back as 0x83.
    EXPECT_EQ(a.head.pacType, entry.pacType | 0x80) << entry.name;
    EXPECT_EQ(a.head.s1, entry.s1) << entry.name;
    EXPECT_EQ(a.head.s2, entry.s2) << entry.name;
    EXPECT_EQ(a.head.status, kStatusOk) << entry.name;
    // Reply data starts at byte 6, after the head. In the device information the name takes bytes
    // 6 to 21, the version starts at 38 and the extra text at 46.
    switch (entry.command) {
      case Command::kDevInfo:
        EXPECT_EQ(text(a.echo, 6, 16), "Veltrix K3");
        EXPECT_EQ(text(a.echo, 38, 8), "2.15.7");
        EXPECT_EQ(text(a.echo, 46, 8), "B1");
        break;
      case Command::kProductSerial:
        EXPECT_EQ(text(a.echo, 6, 32), "QX-0461-000123");
        break;
      case Command::kGetTouch:
        EXPECT_NE(a.echo[6], 0);
        break;
      case Command::kGetUsbType:
        EXPECT_EQ(a.echo[6], 3);
        break;
      case Command::kGetFwProtocol:
        EXPECT_EQ(a.echo[6], 1);
        EXPECT_EQ(a.echo[7], 1);
        break;
      default:
        break;
    }
  }
  Packet unknown = MakeCommand(Command::kGetTouch);
  // One changed byte turns a valid packet into a command the sensor doesn't know. The write still
  // succeeds; the refusal comes as a status in the reply.
  unknown[2] = 0x7E;
  ASSERT_TRUE(usb_->Interrupt(kInterruptOutEndpoint, unknown, Timeout(100)).ok());
  EXPECT_EQ(Read().head.status, kStatusUnknownCommand);
}

TEST_F(FamilyBSensorTest, DeviceTextsAreCutToTheirReplyFields) {
  FamilyBOptions options;
  options.name = std::string(20, 'N');
  options.serial = std::string(40, 'S');
  options.version = "1.2.3.4.5.6";
  Attach({}, options);
  Answer info = Ask(Command::kDevInfo);
  EXPECT_EQ(info.echo[6 + 15], 'N');
  EXPECT_EQ(info.echo[6 + 16], 0);  // the name field holds 16 bytes
  // The version field holds 8 bytes, so "1.2.3.4.5.6" is cut to "1.2.3.4." and its last byte is a
  // dot, with no terminating zero.
  EXPECT_EQ(info.echo[38 + 7], '.');
  Answer sn = Ask(Command::kProductSerial);
  EXPECT_EQ(sn.echo[6 + 31], 'S');
  EXPECT_EQ(sn.echo[6 + 32], 0);
}

// Auto-capture: the image is taken once a finger has rested captureTime after arming.
TEST_F(FamilyBSensorTest, CaptureStateFollowsTheScriptedFinger) {
  // The sensor is armed at startAt and polled at pollAt, both counted from the attach. The image
  // is due 400 ms after the later of arming and placing: a finger placed at 1000 gives 0 at 1300
  // and 1 at 1400. A touch from 100 to 300 lasts only 200 ms and gives none, but a second finger
  // placed at 900 is taken at 1300.
  struct Case {
    const char* script;
    int startAt;   // ms
    int pollAt;    // ms
    int expected;  // capture state byte
    int finger;
  } cases[] = {
      {"place@0:2/1", 0, 399, 0, 0},
      {"place@0:2/1", 0, 400, 1, 2},
      {"place@0:2/1", 5000, 5400, 1, 2},  // finger rested before arming
      {"place@1000:4/2", 0, 1300, 0, 0},
      {"place@1000:4/2", 0, 1400, 1, 4},
      {"place@100:2 lift@300", 0, 2000, 0, 0},  // lifted too soon
      {"place@100:2 lift@300 place@900:5", 0, 1400, 1, 5},
      {"place@100:2 lift@900", 0, 5000, 1, 2},  // taken while on, polled after lift
      {"", 0, 10000, 0, 0},
  };
  for (const auto& c : cases) {
    Attach(*FingerScript::Parse(c.script));
    clock_.Advance(static_cast<std::uint64_t>(c.startAt));
    ASSERT_EQ(Ask(Command::kStartCapture).head.status, kStatusOk);
    // Only the remaining time is added, since the clock already stands at startAt: 5400 - 5000
    // leaves 400 ms.
    clock_.Advance(static_cast<std::uint64_t>(c.pollAt - c.startAt));
    EXPECT_EQ(Ask(Command::kGetCaptureState).echo[6], c.expected) << c.script << " @" << c.pollAt;
    if (c.expected == 1) {
      EXPECT_EQ(sensor_->CapturedTouch()->finger, c.finger) << c.script;
    }
  }
}

// Both edges take effect at their exact time: the value is 0x64 at 100 ms and 0 again at 200 ms.
TEST_F(FamilyBSensorTest, TouchValueFollowsTheFinger) {
  Attach(*FingerScript::Parse("place@100 lift@200"));
  EXPECT_EQ(Ask(Command::kGetTouch).echo[6], 0);
  clock_.Advance(100);
  EXPECT_EQ(Ask(Command::kGetTouch).echo[6], 0x64);
  clock_.Advance(100);
  EXPECT_EQ(Ask(Command::kGetTouch).echo[6], 0);
}

TEST_F(FamilyBSensorTest, DeliversTheImageInFlaggedDataPackets) {
  CaptureWithFingerOn();
  Answer echo = Ask(Command::kReadImage);
  ASSERT_EQ(echo.head.status, kStatusOk);
  auto packets = ReadPackets();
  ASSERT_EQ(packets.size(), static_cast<std::size_t>(kImagePackets));
  std::vector<std::uint8_t> image;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    DataPacketHead h = ReadDataHead(packets[i]);
    // Indexes must run from 0 without a gap, and the last flag may appear on the final packet
    // only.
    EXPECT_EQ(h.index, i);
    EXPECT_EQ(h.last, i + 1 == packets.size()) << i;
    // The 6-byte head is stripped, so the joined payloads can be compared with the source image.
    image.insert(image.end(), packets[i].begin() + 6, packets[i].end());
  }
  // 200 000 - 199 870 leaves 130 payload bytes, so the final packet is 136 bytes long and is not
  // padded.
  EXPECT_EQ(packets.back().size(), 6u + kImageBytes - 395 * 506);
  EXPECT_EQ(image, Pattern(2, 3, false));
  EXPECT_EQ(sensor_->LastImageSent(), image);
}

// Reading does not use the image up, and stopping after a capture keeps it. Arming again drops it,
// so a stop before the next capture leaves the sensor idle with nothing to read.
TEST_F(FamilyBSensorTest, StopKeepsTheTakenImageAndStartDiscardsIt) {
  CaptureWithFingerOn();
  ASSERT_EQ(Ask(Command::kStopCapture).head.status, kStatusOk);
  EXPECT_EQ(Ask(Command::kReadImage).head.status, kStatusOk);
  EXPECT_EQ(ReadPackets().size(), static_cast<std::size_t>(kImagePackets));
  EXPECT_EQ(Ask(Command::kReadImage).head.status, kStatusOk);  // read again after a blank check
  EXPECT_EQ(ReadPackets().size(), static_cast<std::size_t>(kImagePackets));
  ASSERT_EQ(Ask(Command::kStartCapture).head.status, kStatusOk);
  EXPECT_EQ(sensor_->State(), FamilyBSensor::CaptureState::kArmed);
  ASSERT_EQ(Ask(Command::kStopCapture).head.status, kStatusOk);
  EXPECT_EQ(sensor_->State(), FamilyBSensor::CaptureState::kIdle);
  EXPECT_EQ(Ask(Command::kReadImage).head.status, kStatusNoImage);
  // A refused read sends its echo and no data packets.
  EXPECT_TRUE(ReadPackets().empty());
}

TEST_F(FamilyBSensorTest, UsbTypeChangeNeedsARebootThatDropsQueuedReplies) {
  FamilyBOptions options;
  options.usbType = 1;
  Attach({}, options);
  // Type 1 is already active, so setting it needs no reboot. 0 and 6 are refused, while 4 is
  // stored and takes effect only after the reboot.
  EXPECT_EQ(Ask(Command::kSetUsbType, 1).head.status, kStatusOk);
  EXPECT_EQ(Ask(Command::kSetUsbType, 0).head.status, kStatusBadParameter);
  EXPECT_EQ(Ask(Command::kSetUsbType, 6).head.status, kStatusBadParameter);
  EXPECT_EQ(Ask(Command::kSetUsbType, 4).head.status, kStatusRebootNeeded);
  // The old type is still reported until the reboot.
  EXPECT_EQ(Ask(Command::kGetUsbType).echo[6], 1);
  // A reply left unread is gone after the reboot.
  Packet touch = MakeCommand(Command::kGetTouch);
  // Sent directly instead of through Ask, which would read the reply and leave nothing queued for
  // the reboot to drop.
  ASSERT_TRUE(usb_->Interrupt(kInterruptOutEndpoint, touch, Timeout(100)).ok());
  std::vector<std::uint8_t> one{0};
  host::usb::SetupPacket reboot{0x00, kRebootRequest, 1, 0, 1};
  ASSERT_TRUE(usb_->Control(reboot, one, Timeout(100)).ok());
  EXPECT_EQ(usb_->QueuedPackets(kInterruptInEndpoint), 0u);
  EXPECT_EQ(sensor_->Reboots(), 1);
  EXPECT_EQ(Ask(Command::kGetUsbType).echo[6], 4);
  // Another control request stalls; the reboot request is not matched loosely.
  host::usb::SetupPacket other{0x40, 0xDF, 1, 0, 1};
  EXPECT_EQ(usb_->Control(other, one, Timeout(100)).status, UsbStatus::kStall);
}

TEST_F(FamilyBSensorTest, CommandFaultsSpoilTheExchange) {
  struct Case {
    const char* what;
    FaultRule rule;
    UsbStatus readStatus;
    int pacType;  // expected echo byte 1, or -1 to skip
    int s1;
    int s2;
    int status;
  };
  // The meaning of value depends on the kind: the status to report, the echo field to spoil (0 the
  // echo bit, 1 S1, 2 S2), or the delay of a late reply in milliseconds.
  auto rule = [](FaultKind k, int value) {
    FaultRule r;
    r.kind = k;
    r.command = Command::kGetTouch;
    r.value = value;
    return r;
  };
  const Case cases[] = {
      {"status", rule(FaultKind::kStatus, -3), UsbStatus::kOk, 0x83, 0x05, 0, -3},
      {"echo bit", rule(FaultKind::kWrongEcho, 0), UsbStatus::kOk, 0x03, 0x05, 0, 0},
      {"S1", rule(FaultKind::kWrongEcho, 1), UsbStatus::kOk, 0x83, 0x04, 0, 0},
      {"S2", rule(FaultKind::kWrongEcho, 2), UsbStatus::kOk, 0x83, 0x05, 1, 0},
      {"no reply", rule(FaultKind::kNoReply, 0), UsbStatus::kTimeout, -1, 0, 0, 0},
      {"late", rule(FaultKind::kLateReply, 3000), UsbStatus::kTimeout, -1, 0, 0, 0},
      {"vanish", rule(FaultKind::kVanish, 0), UsbStatus::kNoDevice, -1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // A fresh sensor per case; the one that vanished could not serve the next.
    Attach();
    sensor_->AddFault(c.rule);
    Answer a = Ask(Command::kGetTouch);
    EXPECT_EQ(a.status, c.readStatus) << c.what;
    // Cases marked -1 deliver no echo, so there is no head to compare.
    if (c.pacType >= 0) {
      EXPECT_EQ(a.head.pacType, c.pacType) << c.what;
      EXPECT_EQ(a.head.s1, c.s1) << c.what;
      EXPECT_EQ(a.head.s2, c.s2) << c.what;
      EXPECT_EQ(a.head.status, c.status) << c.what;
    }
    // One fault only: the next exchange is clean again (unless the device is gone).
    if (c.rule.kind == FaultKind::kVanish) {
      EXPECT_FALSE(usb_->Attached());
    } else if (c.rule.kind == FaultKind::kLateReply) {
      // The echo comes 3000 ms late, past the 2000 ms that Ask waits, so it is still to come and a
      // longer read picks it up.
      EXPECT_EQ(Read(Timeout(5000)).head.s1, 0x05) << "the late echo arrives after all";
    } else {
      Answer next = Ask(Command::kGetTouch);
      EXPECT_EQ(next.head.pacType, 0x83) << c.what;
      EXPECT_EQ(next.head.status, 0) << c.what;
    }
  }
}

// The fault puts a copy of the previous echo in front of the real one. Ask reads a single packet,
// so each later answer belongs to the command before it: 0x06 for the USB type, then 0x11 for the
// touch, with 0x05 left over. One drained packet puts the exchange back in step.
TEST_F(FamilyBSensorTest, AStaleReplyComesFirstAndShiftsLaterAnswersUntilDrained) {
  Attach();
  FaultRule stale;
  stale.kind = FaultKind::kStaleReply;
  stale.command = Command::kGetUsbType;
  sensor_->AddFault(stale);
  ASSERT_EQ(Ask(Command::kDevInfo).head.s1, 0x06);
  Answer first = Ask(Command::kGetUsbType);
  EXPECT_EQ(first.head.s1, 0x06) << "the device information echo again";
  Answer shifted = Ask(Command::kGetTouch);
  EXPECT_EQ(shifted.head.s1, 0x11) << "the USB type echo, one behind";
  // Draining leaves the queue empty and the next exchange matches.
  EXPECT_EQ(ReadPackets().size(), 1u);
  EXPECT_EQ(Ask(Command::kGetTouch).head.s1, 0x05);
}

TEST_F(FamilyBSensorTest, FaultsCountMatchingCommandsAfterSkipping) {
  Attach(FingerScript().Place(milliseconds(0)));
  FaultRule r = NotReady(2);
  // The first start passes, the next two are refused with -41, and the rule is then used up.
  r.skip = 1;
  sensor_->AddFault(r);
  std::vector<int> statuses;
  for (int i = 0; i < 5; ++i) {
    statuses.push_back(Ask(Command::kStartCapture).head.status);
    Ask(Command::kGetTouch);  // other commands do not count
  }
  EXPECT_EQ(statuses, (std::vector<int>{0, -41, -41, 0, 0}));
  // Refused starts are counted too: two of these five failed.
  EXPECT_EQ(sensor_->CountOf(Command::kStartCapture), 5);
}

TEST_F(FamilyBSensorTest, ImagePacketFaults) {
  // The meaning of value follows the kind here as well: payload bytes left in a short packet,
  // number of extra packets, or packets sent before the device vanishes. The field packet picks
  // the one to spoil, counted from 0, so an early last flag on packet 9 lets 10 arrive.
  struct Case {
    const char* what;
    FaultKind kind;
    int value;
    int packet;
    std::size_t packets;  // data packets that arrive
    UsbStatus end;        // how reading ends
  } cases[] = {
      {"short", FaultKind::kShortImagePacket, 100, 7, kImagePackets, UsbStatus::kTimeout},
      {"early last", FaultKind::kEarlyLastPacket, 0, 9, 10, UsbStatus::kTimeout},
      {"dropped", FaultKind::kDroppedImagePacket, 0, 0, kImagePackets - 1, UsbStatus::kTimeout},
      {"extra", FaultKind::kExtraImagePackets, 3, 0, kImagePackets + 3, UsbStatus::kTimeout},
      {"vanish", FaultKind::kVanish, 12, 0, 12, UsbStatus::kNoDevice},
      {"blank", FaultKind::kBlankImage, 0, 0, kImagePackets, UsbStatus::kTimeout},
  };
  for (const auto& c : cases) {
    CaptureWithFingerOn();
    FaultRule r;
    r.kind = c.kind;
    r.command = Command::kReadImage;
    r.value = c.value;
    r.packet = c.packet;
    // Added after the capture and tied to kReadImage, so the commands that took the image are not
    // affected.
    sensor_->AddFault(r);
    ASSERT_EQ(Ask(Command::kReadImage).head.status, kStatusOk) << c.what;
    UsbStatus end{};
    auto packets = ReadPackets(&end);
    EXPECT_EQ(packets.size(), c.packets) << c.what;
    EXPECT_EQ(end, c.end) << c.what;
    int lastFlags = 0;
    for (const auto& p : packets) lastFlags += ReadDataHead(p).last ? 1 : 0;
    switch (c.kind) {
      case FaultKind::kShortImagePacket:
        // 100 payload bytes and the 6-byte head.
        EXPECT_EQ(packets[7].size(), 106u);
        break;
      case FaultKind::kEarlyLastPacket:
        EXPECT_TRUE(ReadDataHead(packets.back()).last);
        break;
      case FaultKind::kDroppedImagePacket:
        // Packet 0 is missing and the others keep their own indexes, so the first to arrive
        // carries 1.
        EXPECT_EQ(ReadDataHead(packets[0]).index, 1);
        break;
      case FaultKind::kExtraImagePackets:
        // The extra packets carry no last flag; it stays on packet 395, where the image really
        // ends.
        EXPECT_EQ(lastFlags, 1);
        EXPECT_TRUE(ReadDataHead(packets[kImagePackets - 1]).last);
        break;
      case FaultKind::kBlankImage: {
        auto sent = sensor_->LastImageSent();
        // The sum can only be reached if all 200 000 bytes are 255, as no byte can be larger.
        EXPECT_EQ(std::accumulate(sent.begin(), sent.end(), 0LL), 255LL * kImageBytes);
        break;
      }
      default:
        break;
    }
  }
}

// Checks the CRC against a known value. The firmware test below computes its CRC with the same
// function and would not notice if that were wrong.
TEST(FirmwareCrc, MatchesTheXmodemCheckValue) {
  const std::string text = "123456789";
  EXPECT_EQ(FirmwareCrc16(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())), 0x31C3);
}

// Sends 1100 bytes under both header layouts, once with the right CRC and once with a wrong one.
// The order is start, header, data packets, end; the verdict comes in the reply to the end
// command.
TEST_F(FamilyBSensorTest, ReceivesFirmwareFramedByStartHeaderAndEnd) {
  for (int protocol : {0, 1}) {
    for (bool corrupt : {false, true}) {
      FamilyBOptions options;
      options.fwProtocolMajor = static_cast<std::uint8_t>(protocol);
      Attach({}, options);
      std::vector<std::uint8_t> image(1100);
      for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 13);
      std::uint16_t crc = FirmwareCrc16(image);
      // One flipped bit in the announced CRC; the data itself arrives intact, so the CRC
      // comparison alone must reject it.
      if (corrupt) crc ^= 1;
      std::uint32_t size = static_cast<std::uint32_t>(image.size());
      std::vector<std::uint8_t> header(58, 0);
      // Both layouts hold a 4-byte size and then the 2-byte CRC. Protocol 0 puts the low byte
      // first, protocol 1 the high byte: 1100 is 0x044C, sent as 4C 04 00 00 or as 00 00 04 4C.
      if (protocol == 0) {
        header = {static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8), 0, 0,
                  static_cast<std::uint8_t>(crc),  static_cast<std::uint8_t>(crc >> 8)};
      } else {
        header = {0,
                  0,
                  static_cast<std::uint8_t>(size >> 8),
                  static_cast<std::uint8_t>(size),
                  static_cast<std::uint8_t>(crc >> 8),
                  static_cast<std::uint8_t>(crc)};
      }
      header.resize(58, 0);
      ASSERT_EQ(Ask(Command::kFwStart).head.status, kStatusOk);
      ASSERT_EQ(Ask(Command::kFwHeader, std::nullopt, header).head.status, kStatusOk);
      // Three packets, starting at 0, 506 and 1012; the last carries 88 bytes.
      for (std::size_t at = 0, index = 0; at < image.size(); at += 506, ++index) {
        Packet p{};
        p[0] = kFirmwareDataMarker;
        p[1] = 6;
        bool last = at + 506 >= image.size();
        // Byte 3 holds the high part of the index together with the last flag, byte 4 the low
        // part.
        p[3] = static_cast<std::uint8_t>((index >> 8) | (last ? kLastPacketBit : 0));
        p[4] = static_cast<std::uint8_t>(index);
        // The length is limited so that the copy stops at the end of the image. The rest of the
        // packet stays zero and must not show up in ReceivedFirmware, which has to equal the 1100
        // bytes.
        std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(at), std::min<std::size_t>(506, image.size() - at),
                    p.begin() + 6);
        ASSERT_TRUE(usb_->Interrupt(kInterruptOutEndpoint, p, Timeout(100)).ok());
      }
      // An echo left here would be taken by the next Ask for the answer to kFwEnd.
      EXPECT_EQ(usb_->QueuedPackets(kInterruptInEndpoint), 0u) << "data packets are not echoed";
      std::int8_t status = Ask(Command::kFwEnd).head.status;
      EXPECT_EQ(status == kStatusOk, !corrupt) << protocol;
      EXPECT_EQ(sensor_->ReceivedFirmware() == image, !corrupt) << protocol;
    }
  }
}

}  // namespace
}  // namespace sim

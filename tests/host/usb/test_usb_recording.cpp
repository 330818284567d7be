// Recorded USB sessions: a session written through the recording device reads back
// transfer for transfer and replays with the same answers; a replay refuses a driver that
// leaves the recording; damaged files are refused with the reason.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>

#include "host/usb/simulated_device.h"
#include "host/usb/usb_recording.h"

namespace host::usb {
namespace {

// Drives a simulated USB device through a fixed session and checks that the file written meanwhile
// can stand in for the device. Session lists the steps and Play turns a step into a call on a
// UsbDevice, so the recorder and the replay get the same calls. MirrorModel supplies the answers,
// among them a stall and an overflow. The fixture provides a scratch directory, where a recorder
// has to finish its file before LoadRecording or gzopen reads it. The later tests reach the
// refusals with a recording built by hand and with files cut or altered.
constexpr std::uint8_t kOut = 0x01, kIn = 0x81, kBulkIn = 0x82;

// Answers an OUT packet with its bytes reversed; a control IN request with its value.
class MirrorModel final : public DeviceModel {
 public:
  DeviceDescriptor Descriptor() const override {
    DeviceDescriptor d;
    d.idVendor = 0x2F1A;
    d.idProduct = 0x0461;
    return d;
  }
  std::vector<InterfaceInfo> Interfaces() const override {
    InterfaceInfo itf;
    itf.endpoints = {{kIn, EndpointType::kInterrupt, 64, 1},
                     {kOut, EndpointType::kInterrupt, 64, 1},
                     {kBulkIn, EndpointType::kBulk, 512, 0}};
    return {itf};
  }
  std::string Name() const override { return "mirror"; }
  // Byte i of the answer is the low byte of value + i, so value 0x0010 with a 4-byte buffer gives
  // 10 11 12 13. Any request but 0x42 stalls with nothing transferred, which is how the session
  // gets its stall.
  TransferResult OnControl(const SetupPacket& setup, std::span<std::uint8_t> data, SimMillis, ModelOutput&) override {
    if (setup.request != 0x42) return {UsbStatus::kStall, 0};
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(setup.value + i);
    return {UsbStatus::kOk, data.size()};
  }
  // One OUT packet queues answers on both IN endpoints. Sending {1, 2, 3} queues {3, 2, 1} for the
  // interrupt read, and 700 bytes for the bulk read, which overflow the 512-byte buffer of the
  // session's step.
  TransferResult OnOut(std::uint8_t, std::span<const std::uint8_t> data, SimMillis, ModelOutput& out) override {
    out.Queue(kIn, std::vector<std::uint8_t>(data.rbegin(), data.rend()));
    out.Queue(kBulkIn, std::vector<std::uint8_t>(700, 0xAB));
    return {UsbStatus::kOk, data.size()};
  }
};

// The driver's side of a short session: what it sends and what it gets back.
struct Step {
  EndpointType kind;
  std::uint8_t endpoint;
  SetupPacket setup;
  std::vector<std::uint8_t> data;  // OUT: sent; IN: the buffer size
};

// The order is part of the data. The OUT step has to come before the reads, since MirrorModel
// queues their answers then, and the last read times out because the first interrupt read has
// taken the one packet queued. The tests also pick steps by index, so inserting one shifts their
// checks.
std::vector<Step> Session() {
  return {
      {EndpointType::kControl, 0, {0xC0, 0x42, 0x0010, 0, 4}, std::vector<std::uint8_t>(4)},
      {EndpointType::kControl, 0, {0xC0, 0x43, 0, 0, 2}, std::vector<std::uint8_t>(2)},  // stalls
      {EndpointType::kInterrupt, kOut, {}, {1, 2, 3}},
      {EndpointType::kInterrupt, kIn, {}, std::vector<std::uint8_t>(64)},
      {EndpointType::kBulk, kBulkIn, {}, std::vector<std::uint8_t>(512)},  // overflows
      {EndpointType::kInterrupt, kIn, {}, std::vector<std::uint8_t>(64)},  // times out
  };
}

TransferResult Play(UsbDevice& device, Step step) {
  switch (step.kind) {
    case EndpointType::kControl:
      return device.Control(step.setup, step.data, Timeout(20));
    case EndpointType::kBulk:
      return device.Bulk(step.endpoint, step.data, Timeout(20));
    default:
      return device.Interrupt(step.endpoint, step.data, Timeout(20));
  }
}

class UsbRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory,
    // as TearDown deletes all of it.
    dir_ = std::filesystem::temp_directory_path() / ("fp-usbrec-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const char* name) const { return (dir_ / name).string(); }
  // A file of these bytes, gzip-compressed as a recording is.
  std::string Gzipped(const char* name, const std::vector<std::uint8_t>& bytes) const {
    // The damage sits inside the uncompressed bytes. Compressing them afresh gives a valid gzip
    // checksum, so it is the loader's own checks that have to refuse the file. Empty input still
    // creates a file, so that case is refused for its content and not as a missing file.
    gzFile f = gzopen(Path(name).c_str(), "wb");
    if (!bytes.empty()) gzwrite(f, bytes.data(), static_cast<unsigned>(bytes.size()));
    gzclose(f);
    return Path(name);
  }
  std::filesystem::path dir_;
};

TEST_F(UsbRecording, ASessionReadsBackAndReplaysWithTheSameAnswers) {
  auto sim = std::make_shared<SimulatedUsbDevice>(std::make_shared<MirrorModel>());
  std::string error;
  auto writer = RecordingWriter::Create(Path("s.fpusb"), RecordingUsbDevice::DeviceOf(*sim), error);
  ASSERT_NE(writer, nullptr) << error;
  RecordingUsbDevice recorder(sim, std::move(writer));
  std::vector<std::pair<TransferResult, std::vector<std::uint8_t>>> live;
  for (Step step : Session()) {
    TransferResult r = Play(recorder, step);
    live.push_back({r, step.data});
  }
  ASSERT_TRUE(recorder.Close(error)) << error;
  EXPECT_EQ(live[1].first.status, UsbStatus::kStall);
  EXPECT_EQ(live[4].first.status, UsbStatus::kOverflow);
  EXPECT_EQ(live[5].first.status, UsbStatus::kTimeout);

  Recording recording;
  ASSERT_TRUE(LoadRecording(Path("s.fpusb"), recording, error)) << error;
  EXPECT_EQ(recording.device.descriptor.idProduct, 0x0461);
  EXPECT_EQ(recording.device.location, sim->Location());
  ASSERT_EQ(recording.device.interfaces.size(), 1u);
  EXPECT_EQ(recording.device.interfaces[0].endpoints.size(), 3u);
  EXPECT_EQ(recording.device.interfaces[0].endpoints[2].maxPacketSize, 512);
  ASSERT_EQ(recording.transfers.size(), Session().size());
  EXPECT_EQ(recording.transfers[2].data, (std::vector<std::uint8_t>{1, 2, 3}));  // OUT: the bytes sent

  // Moves the recording away, so checks on its fields have to stand above this line.
  ReplayUsbDevice replay(std::move(recording));
  EXPECT_EQ(replay.Descriptor().idVendor, 0x2F1A);
  for (std::size_t i = 0; i < Session().size(); ++i) {
    Step step = Session()[i];
    const TransferResult r = Play(replay, step);
    EXPECT_EQ(r.status, live[i].first.status) << i;
    EXPECT_EQ(r.transferred, live[i].first.transferred) << i;
    const std::size_t n = std::min(r.transferred, step.data.size());
    EXPECT_TRUE(std::equal(step.data.begin(), step.data.begin() + n, live[i].second.begin())) << i;
  }
  EXPECT_EQ(replay.Remaining(), 0u);
  EXPECT_EQ(replay.Divergence(), "");
}

TEST_F(UsbRecording, AReplayStopsWhereTheDriverLeavesTheRecording) {
  Recording recording;
  RecordedTransfer control;
  // Kind, endpoint and status keep their defaults, which the "as recorded" case needs to be
  // control, endpoint 0 and kOk. Request type 0x40 has bit 7 clear, so data goes out and {7, 8}
  // are the bytes the driver has to send.
  control.setup = {0x40, 0x10, 1, 0, 2};
  control.length = 2;
  control.transferred = 2;
  control.data = {7, 8};
  RecordedTransfer read;
  read.kind = EndpointType::kInterrupt;
  read.endpoint = kIn;
  read.length = 64;
  read.transferred = 3;
  read.data = {4, 5, 6};
  recording.transfers = {control, read};
  struct Case {
    const char* name;
    Step step;
    UsbStatus status;
    const char* divergence;  // "" when the replay goes on
  } cases[] = {
      {"as recorded", {EndpointType::kControl, 0, {0x40, 0x10, 1, 0, 2}, {7, 8}}, UsbStatus::kOk, ""},
      {"other bytes",
       {EndpointType::kControl, 0, {0x40, 0x10, 1, 0, 2}, {7, 9}},
       UsbStatus::kNoDevice,
       "transfer 1: control 40 10 0001 0000 [2], but the bytes sent differ"},
      {"other request",
       {EndpointType::kControl, 0, {0x40, 0x11, 1, 0, 2}, {7, 8}},
       UsbStatus::kNoDevice,
       "but the recording has control 40 10 0001 0000 [2]"},
      {"other length",
       {EndpointType::kInterrupt, kIn, {}, std::vector<std::uint8_t>(32)},
       UsbStatus::kNoDevice,
       "interrupt 0x81 IN [32], but the recording has interrupt 0x81 IN [64]"},
      {"nothing recorded there",
       {EndpointType::kBulk, kBulkIn, {}, std::vector<std::uint8_t>(8)},
       UsbStatus::kNoDevice,
       "no more transfers here"},
      // Endpoints play apart: the read may come before the control request.
      {"another endpoint first",
       {EndpointType::kInterrupt, kIn, {}, std::vector<std::uint8_t>(64)},
       UsbStatus::kOk,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh replay for each case, built without moving the recording, so that a divergence in
    // one case leaves the next unaffected.
    ReplayUsbDevice replay(recording);
    Step step = c.step;
    EXPECT_EQ(Play(replay, step).status, c.status);
    // Finding an empty string succeeds in any text, so this check says nothing for the cases that
    // go on; the next line makes sure their divergence is empty.
    EXPECT_NE(replay.Divergence().find(c.divergence), std::string::npos) << replay.Divergence();
    EXPECT_EQ(replay.Divergence().empty(), std::string(c.divergence).empty());
    if (!replay.Divergence().empty()) {
      // Once left, the device is gone for good, also for transfers that would fit.
      Step fitting = cases[0].step;
      EXPECT_EQ(Play(replay, fitting).status, UsbStatus::kNoDevice);
    }
  }
}

TEST_F(UsbRecording, DamagedFilesAreRefusedWithTheReason) {
  // A good recording of one transfer, to cut and alter.
  auto sim = std::make_shared<SimulatedUsbDevice>(std::make_shared<MirrorModel>());
  std::string error;
  {
    // The block ends the recorder's life before the file is read back below. Its one OUT step of
    // three bytes gives the transfer record a known size.
    RecordingUsbDevice recorder(sim,
                                RecordingWriter::Create(Path("good.fpusb"), RecordingUsbDevice::DeviceOf(*sim), error));
    Step step = Session()[2];
    Play(recorder, step);
  }
  std::vector<std::uint8_t> good;
  {
    gzFile f = gzopen(Path("good.fpusb").c_str(), "rb");
    std::uint8_t buffer[4096];
    for (int n; (n = gzread(f, buffer, sizeof buffer)) > 0;) good.insert(good.end(), buffer, buffer + n);
    gzclose(f);
  }
  // Guards the offsets used below: with more than 40 bytes, size - 26 cannot wrap below zero, and
  // both byte 8 and the cut at 20 lie inside the data.
  ASSERT_GT(good.size(), 40u);
  // Offset of the first byte after the file header, where the transfer starts with its kind;
  // header + 22 is the last of its 23 fixed bytes.
  const std::size_t header = good.size() - 26;  // one 3-byte OUT transfer: 23 + 3 bytes
  auto with = [&](std::size_t at, std::uint8_t value) {
    auto b = good;
    b[at] = value;
    return b;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* errorHas;
  } cases[] = {
      {"empty", {}, "not a USB recording"},
      {"other magic", with(0, 'X'), "not a USB recording"},
      {"newer version", with(8, 2), "version 2 (this build reads version 1)"},
      {"cut in the header", {good.begin(), good.begin() + 20}, "ends inside its header"},
      {"cut in a transfer", {good.begin(), good.end() - 2}, "cut short"},
      {"unknown transfer kind", with(header, 1), "unknown kind 1"},
      {"absurd length", with(header + 22, 0xFF), "damaged transfer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recording r;
    std::string why;
    EXPECT_FALSE(LoadRecording(Gzipped("bad.fpusb", c.bytes), r, why));
    EXPECT_NE(why.find(c.errorHas), std::string::npos) << why;
  }
  // The unaltered bytes still load after the same trip through Gzipped, so the refusals above come
  // from the damage and not from the repacking.
  Recording r;
  EXPECT_TRUE(LoadRecording(Gzipped("copy.fpusb", good), r, error)) << error;
  EXPECT_FALSE(LoadRecording(Path("missing.fpusb"), r, error));
  EXPECT_NE(error.find("cannot open"), std::string::npos);
}

}  // namespace
}  // namespace host::usb

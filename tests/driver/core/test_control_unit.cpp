// The vendor control unit through the framework host: every packet type, the
// information reply and its defaults, the raw pass-through on a simulated
// wire, packets that lie about their sizes, and the host's privilege check.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "sim/sensors/family_b_sensor.h"
#include "tests/driver/core/driver_rig.h"
#include "tests/driver/core/log_capture.h"
#include "tests/driver/core/vendor_rig.h"

namespace {

using host::usb::SetupPacket;
using host::usb::TransferResult;
using host::usb::UsbStatus;
using vendortest::BypassRequest;
using vendortest::IoResult;
using vendortest::Text;
using vendortest::VendorPacket;
using vendortest::VendorRig;

constexpr HRESULT kInvalidFunction = HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION);
constexpr HRESULT kTooSmall = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
// The order gives the values 0 to 5 that go into a bypass packet as its command type, so an entry
// must not be moved. 6 is the first value past the end, and the bypass test sends it as the
// unknown type.
enum : std::uint8_t { kControlRx, kControlTx, kInterruptRx, kInterruptTx, kBulkRx, kBulkTx };

// A controller-family device that identifies itself with nothing (every read
// of identification stalls), keeps what it is sent and answers bulk reads
// with what a test queued.
class BareControllerModel final : public host::usb::DeviceModel {
 public:
  // Product id 0x0460 makes the driver pick its controller family, and
  // BypassTransfersOnAControllerDevice relies on that choice.
  host::usb::DeviceDescriptor Descriptor() const override {
    host::usb::DeviceDescriptor d;
    d.idVendor = 0x2F1A;
    d.idProduct = 0x0460;
    return d;
  }
  // Two bulk pipes and no interrupt pipe. Bit 7 of a USB endpoint address marks the direction
  // towards the host, so 0x82 is read and 0x02 is written.
  std::vector<host::usb::InterfaceInfo> Interfaces() const override {
    host::usb::InterfaceInfo i;
    i.endpoints = {{0x82, host::usb::EndpointType::kBulk, 512, 0}, {0x02, host::usb::EndpointType::kBulk, 512, 0}};
    return {i};
  }
  std::string Name() const override { return "bare-controller"; }
  // The setup packet is recorded before anything is decided, so a stalled request shows up in
  // setups as well. A test can therefore look at setups.back() for the request it has just sent.
  TransferResult OnControl(const SetupPacket& setup, std::span<std::uint8_t> data, host::usb::SimMillis,
                           host::usb::ModelOutput& out) override {
    std::lock_guard lock(mutex);
    setups.push_back(setup);
    if (setup.IsIn()) {
      // With every read but 0x5A stalled, the driver learns no model, serial number or firmware
      // version, which is what makes the information reply fall back to its defaults.
      if (setup.request != 0x5A) return {UsbStatus::kStall, 0};
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0xA0 + i);
      return {UsbStatus::kOk, data.size()};
    }
    written.assign(data.begin(), data.end());
    // A copy is queued because written has to keep the bytes for the test to compare. They stay on
    // pipe 0x82 until a later bulk read takes them.
    if (setup.request == 0x5B) out.Queue(0x82, std::vector<std::uint8_t>(written));  // loop back on bulk
    return {UsbStatus::kOk, data.size()};
  }
  TransferResult OnOut(std::uint8_t, std::span<const std::uint8_t> data, host::usb::SimMillis,
                       host::usb::ModelOutput&) override {
    std::lock_guard lock(mutex);
    bulkOut.assign(data.begin(), data.end());
    return {UsbStatus::kOk, data.size()};
  }

  // Guards the three vectors below, which the model fills while requests run. A test must hold it
  // when reading them. The setups add up over the life of the model, whereas written and bulkOut
  // keep just the last transfer.
  std::mutex mutex;
  std::vector<SetupPacket> setups;
  std::vector<std::uint8_t> written, bulkOut;
};

// Every image is 400 * 500 = 200000 bytes of the value 90, whatever the arguments, since these
// tests never look at image content.
sim::FamilyBOptions FlatImages() {
  sim::FamilyBOptions o;
  o.images = [](int, int, bool) { return std::vector<std::uint8_t>(400 * 500, 90); };
  return o;
}

// Reads one 64-byte text field of the information reply, up to its first zero byte. A reply that
// ends before the field does gives "<short>", so the comparison fails with a readable text instead
// of reading past the buffer.
std::string Field(const IoResult& r, std::size_t at) {
  if (r.output.size() < at + 64) return "<short>";
  return std::string(reinterpret_cast<const char*>(r.output.data() + at));
}

// Takes the whole output, because the error texts of the bypass carry no terminator and their
// length is the length of the reply.
std::string AsText(const IoResult& r) {
  return std::string(r.output.begin(), r.output.end());
}

TEST(ControlUnit, PacketsThatBreakTheirLimitsAreNotProcessed) {
  VendorRig rig;
  auto sensor = std::make_shared<sim::FamilyBSensor>(sim::FingerScript(), FlatImages());
  ASSERT_EQ(rig.Attach(sensor), S_OK);
  // Attaching talks to the sensor too, so the count is taken after it. The comparison at the end
  // then covers nothing but the packets of the table.
  const int exchanges = static_cast<int>(sensor->History().size());
  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
    std::size_t out;
    HRESULT status;
  };
  std::vector<std::uint8_t> longerThanInput = VendorPacket(2, Text("x.zip"));
  longerThanInput[2] = 200;  // claims 200 payload bytes, carries 5
  std::vector<std::uint8_t> hugeLen = VendorPacket(5);
  // Bytes 2 and 3 at 0xFF make 65535 in either byte order, with no payload behind them. A size
  // check that added the header length in 16 bits would wrap round to a small number and accept
  // the packet.
  hugeLen[2] = hugeLen[3] = 0xFF;
  // Several sizes miss their limit by one: 191 for a reply of 192, 63 data bytes for a declared
  // 64, 511 for 512. The control read of 70000 gets all the output room it asks for, so what
  // refuses it is the 16-bit length field of a USB setup packet. The two 0xFFFFFFFF sizes would
  // wrap a 32-bit sum.
  const Case cases[] = {
      {"ThreeBytes", {5, 0, 0}, 192, E_INVALIDARG},
      {"NoInput", {}, 192, E_INVALIDARG},
      {"PayloadBeyondInput", longerThanInput, 0, E_INVALIDARG},
      {"MaximalLen", hugeLen, 192, E_INVALIDARG},
      {"UnknownType", VendorPacket(9), 16, kInvalidFunction},
      {"TypeZero", VendorPacket(0), 16, kInvalidFunction},
      {"ModeWithoutItsByte", VendorPacket(3), 0, E_INVALIDARG},
      {"InformationWithoutRoom", VendorPacket(5), 191, kTooSmall},
      // A sending bypass whose data is not all there, in several shapes.
      {"BulkTxDataShort", VendorPacket(6, BypassRequest(kBulkTx, 0, 64), std::vector<std::uint8_t>(63)), 64,
       E_INVALIDARG},
      {"InterruptTxHugeSize", VendorPacket(6, BypassRequest(kInterruptTx, 0, 0xFFFFFFFF)), 512, E_INVALIDARG},
      {"ControlBeyond16Bits", VendorPacket(6, BypassRequest(kControlRx, 0x5A, 70000)), 70000, E_INVALIDARG},
      // A receiving bypass without the room for its data.
      {"BulkRxNoRoom", VendorPacket(6, BypassRequest(kBulkRx, 0, 512)), 511, kTooSmall},
      {"InterruptRxHugeSize", VendorPacket(6, BypassRequest(kInterruptRx, 0, 0xFFFFFFFF)), 4096, kTooSmall},
  };
  for (const Case& c : cases) {
    const IoResult r = rig.Vendor(c.input, c.out);
    EXPECT_EQ(r.status, c.status) << c.name;
    // A refusal returns no bytes and no hint of the size needed, not even where the status is
    // kTooSmall.
    EXPECT_EQ(r.information, 0u) << c.name;
  }
  EXPECT_EQ(static_cast<int>(sensor->History().size()), exchanges) << "a refused packet reached the sensor";
}

TEST(ControlUnit, UsbModeSetAndGet) {
  fakes::LogCapture log;
  VendorRig rig;
  auto sensor = std::make_shared<sim::FamilyBSensor>(sim::FingerScript(), FlatImages());
  ASSERT_EQ(rig.Attach(sensor), S_OK);
  for (std::uint8_t mode : {0, 6, 255}) {
    const IoResult r = rig.Vendor(VendorPacket(3, {mode}));
    EXPECT_EQ(r.status, E_NOTIMPL) << int(mode);
    EXPECT_TRUE(log.Contains("undefined device mode (" + std::to_string(mode) + ")"));
  }
  // The search starts at the last set-mode entry, the one for mode 255, so a DONE logged earlier,
  // for instance while attaching, cannot disturb the check.
  const std::string afterRefusals = log.Text();
  EXPECT_EQ(afterRefusals.find("DONE", afterRefusals.rfind("PACKET_TYPE_SET_REPORT_ID")), std::string::npos)
      << "a refused mode is completed at once";

  // The sensor asks for a reboot to change its mode; the driver gives it one.
  EXPECT_EQ(rig.Vendor(VendorPacket(3, {5})).status, S_OK);
  EXPECT_EQ(sensor->UsbType(), 5);
  EXPECT_EQ(sensor->Reboots(), 1);

  IoResult r = rig.Vendor(VendorPacket(4), 1);
  EXPECT_EQ(r.status, S_OK);
  ASSERT_EQ(r.information, 1u);
  EXPECT_EQ(r.output[0], 5);
  // Without room for the one byte the status is E_INVALIDARG, unlike the information packet, which
  // answers kTooSmall. The size needed is told in the log alone.
  r = rig.Vendor(VendorPacket(4), 0);
  EXPECT_EQ(r.status, E_INVALIDARG);
  EXPECT_TRUE(log.Contains("Buffer too small - return size necessary in PayloadSize - 0x1"));

  // A failed query reports the low byte of -1.
  sensor->AddFault({sim::FaultKind::kStatus, sim::Command::kGetUsbType, 0, 1, -3, 0});
  // The sensor's own code -3 would end in 0xFD. The 0xFF expected here shows that it is replaced
  // by -1 and not passed on, and the reply still counts one byte as a good one does.
  r = rig.Vendor(VendorPacket(4), 8);
  ASSERT_EQ(r.information, 1u);
  EXPECT_EQ(r.output[0], 0xFF);
}

TEST(ControlUnit, WakeupDrainsStaleReplies) {
  VendorRig rig;
  auto sensor = std::make_shared<sim::FamilyBSensor>(sim::FingerScript(), FlatImages());
  ASSERT_EQ(rig.Attach(sensor), S_OK);
  // A reply left behind by an exchange that gave up waiting.
  sensor->AddFault({sim::FaultKind::kStaleReply, sim::Command::kGetUsbType, 0, 1, 0, 0});
  // The query reads the stale packet in place of its own echo and fails, which leaves a packet
  // queued on the interrupt pipe 0x81. The next assertion makes sure of that, as otherwise the
  // wakeup would have nothing to drain.
  EXPECT_EQ(rig.Vendor(VendorPacket(4), 1).output.at(0), 0xFF) << "the stale echo does not match";
  ASSERT_GT(rig.usb->QueuedPackets(0x81), 0u);
  const IoResult r = rig.Vendor(VendorPacket(1));
  EXPECT_EQ(r.status, S_OK);
  EXPECT_EQ(r.information, 0u);
  EXPECT_EQ(rig.usb->QueuedPackets(0x81), 0u);
  // With the pipe empty the query gets its own echo again and reports the sensor's mode, 1. A
  // leftover packet would have been read first and spoiled this query as well.
  EXPECT_EQ(rig.Vendor(VendorPacket(4), 1).output.at(0), 1);
}

TEST(ControlUnit, InformationReplyAndItsDefaults) {
  {
    VendorRig rig;
    ASSERT_EQ(rig.Attach(std::make_shared<sim::FamilyBSensor>(sim::FingerScript(), FlatImages())), S_OK);
    // The packet family answers from its identification cache, which the
    // attribute request fills.
    EXPECT_EQ(Field(rig.Vendor(VendorPacket(5), 192), 0), "Veltrix");
    ASSERT_EQ(rig.handle->Control(IOCTL_BIOMETRIC_GET_ATTRIBUTES, {}, 1580).status, S_OK);
    // The same packet as before the attribute request, now with the full model name. The reply
    // stays at three fields of 64 bytes, 192 in all, although 4096 are offered.
    const IoResult r = rig.Vendor(VendorPacket(5), 4096);
    EXPECT_EQ(r.status, S_OK);
    ASSERT_EQ(r.information, 192u);
    EXPECT_EQ(Field(r, 0), "Veltrix K3");
    EXPECT_EQ(Field(r, 64), "QX-0461-000123");
    EXPECT_EQ(Field(r, 128), "2.15.7");
  }
  {
    VendorRig rig;
    ASSERT_EQ(rig.Attach(std::make_shared<BareControllerModel>()), S_OK);
    const IoResult r = rig.Vendor(VendorPacket(5), 192);
    EXPECT_EQ(r.status, S_OK);
    ASSERT_EQ(r.information, 192u);
    EXPECT_EQ(Field(r, 0), "Veltrix");
    EXPECT_EQ(Field(r, 64), "000-000-000");
    EXPECT_EQ(Field(r, 128), "0.0");
    // The last byte of a field has to be zero, since clients and Field() read the text up to a
    // terminator.
    EXPECT_EQ(r.output[63], 0);
    EXPECT_EQ(r.output[191], 0);
  }
}

TEST(ControlUnit, WithoutASensorObject) {
  // A device added but never prepared holds no sensor object.
  fakes::DriverRig rig;
  ASSERT_EQ(rig.AddDevice(), S_OK);
  ASSERT_EQ(rig.biometric().sensorDevice(), nullptr);
  // Hands the packet straight to the driver's queue callback, without the host and its privilege
  // check. The request must be completed exactly once by the time the callback returns, so the
  // results can be read at once.
  auto send = [&](const std::vector<std::uint8_t>& packet, std::size_t outSize) {
    auto request = std::make_shared<fakes::FakeRequest>(IOCTL_BIOMETRIC_VENDOR, packet.size(), outSize);
    request->input = packet;
    rig.device().queueCallback->OnDeviceIoControl(rig.device().queue.get(), request.get(), IOCTL_BIOMETRIC_VENDOR,
                                                  packet.size(), outSize);
    EXPECT_EQ(request->completions, 1);
    return request;
  };
  EXPECT_EQ(send(VendorPacket(1), 0)->status, S_OK);
  EXPECT_EQ(send(VendorPacket(2, Text("/tmp/fw.bin")), 0)->status, E_ABORT);
  EXPECT_EQ(send(VendorPacket(3, {2}), 0)->status, S_OK);
  // With no sensor object the mode is reported as 0, not as the 0xFF of a query that the sensor
  // failed.
  auto r = send(VendorPacket(4), 1);
  EXPECT_EQ(r->information, 1u);
  EXPECT_EQ(r->output[0], 0);
  r = send(VendorPacket(5), 192);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->output.data())), "Veltrix");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->output.data() + 64)), "000-000-000");
  r = send(VendorPacket(6, BypassRequest(kBulkRx, 0, 4)), 64);
  EXPECT_EQ(r->status, S_FALSE);
  // E_FAIL is 0x80004005, or -2147467259 as a signed number, so the text has 7 + 11 = 18
  // characters. The output buffer is 64 bytes long here, which is why the comparison below cuts it
  // at the text's length.
  const std::string text = "Error :" + std::to_string(static_cast<std::int32_t>(E_FAIL));
  ASSERT_EQ(r->information, text.size());
  EXPECT_EQ(std::string(r->output.begin(), r->output.begin() + static_cast<long>(text.size())), text);
}

TEST(ControlUnit, BypassTransfersOnAControllerDevice) {
  VendorRig rig;
  auto model = std::make_shared<BareControllerModel>();
  ASSERT_EQ(rig.Attach(model), S_OK);

  // Unknown command type: -1 as text, no terminator.
  IoResult r = rig.Vendor(VendorPacket(6, BypassRequest(6, 0, 0)), 64);
  // S_FALSE counts as success for SUCCEEDED, so a client has to compare with S_OK to notice a
  // failed transfer. The text "Error :" plus "-1" makes the 9 bytes.
  EXPECT_EQ(r.status, S_FALSE);
  EXPECT_EQ(r.information, 9u);
  EXPECT_EQ(AsText(r), "Error :-1");

  // Control read: value 1 and index 0 whatever the packet says.
  r = rig.Vendor(VendorPacket(6, BypassRequest(kControlRx, 0x5A, 8, 0x1234, 0x5678)), 8);
  EXPECT_EQ(r.status, S_OK);
  EXPECT_EQ(r.output, (std::vector<std::uint8_t>{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7}));
  {
    std::lock_guard lock(model->mutex);
    // 0xC0 is a vendor request to the device with data towards the host. The write further down
    // has 0x40, the same without the direction bit.
    EXPECT_EQ(model->setups.back().requestType, 0xC0);
    EXPECT_EQ(model->setups.back().value, 1);
    EXPECT_EQ(model->setups.back().index, 0);
  }
  // Control write with the packet's value and index and the trailing data;
  // request 0x5B loops the data back onto the bulk pipe.
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5};
  r = rig.Vendor(VendorPacket(6, BypassRequest(kControlTx, 0x5B, 5, 0xE600, 7), bytes), 5);
  EXPECT_EQ(r.status, S_OK);
  // A sending bypass has an output as well: it returns the data that was sent.
  EXPECT_EQ(r.output, bytes);
  {
    std::lock_guard lock(model->mutex);
    EXPECT_EQ(model->setups.back().requestType, 0x40);
    EXPECT_EQ(model->setups.back().value, 0xE600);
    EXPECT_EQ(model->setups.back().index, 7);
    EXPECT_EQ(model->written, bytes);
  }
  // A short bulk read still answers all 512 bytes (the rest zero).
  r = rig.Vendor(VendorPacket(6, BypassRequest(kBulkRx, 0, 512)), 512);
  EXPECT_EQ(r.status, S_OK);
  // The read takes the 5 bytes that request 0x5B looped back, so the control write has to come
  // first. The count is the size asked for, and the client cannot see from it that only 5 bytes
  // arrived.
  ASSERT_EQ(r.information, 512u);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), r.output.begin()));
  EXPECT_TRUE(std::all_of(r.output.begin() + 5, r.output.end(), [](std::uint8_t b) { return b == 0; }));
  // Nothing queued: the bulk read times out and the time-out travels as text.
  r = rig.Vendor(VendorPacket(6, BypassRequest(kBulkRx, 0, 512)), 512);
  EXPECT_EQ(r.status, S_FALSE);
  // The time-out is 0x80070079, which prints as -2147024775. The previous read emptied the pipe,
  // so this one finds nothing to return.
  EXPECT_EQ(AsText(r), "Error :" + std::to_string(static_cast<std::int32_t>(HRESULT_FROM_WIN32(ERROR_SEM_TIMEOUT))));
  // Bulk write of the trailing data.
  r = rig.Vendor(VendorPacket(6, BypassRequest(kBulkTx, 0, 3), {9, 8, 7, 6}), 3);
  EXPECT_EQ(r.status, S_OK);
  std::lock_guard lock(model->mutex);
  // Four bytes follow the request but its size says 3, so the size decides and the trailing 6 is
  // not sent.
  EXPECT_EQ(model->bulkOut, (std::vector<std::uint8_t>{9, 8, 7}));
}

TEST(ControlUnit, BypassInterruptTransfersKeepOutOfCommandDialogues) {
  VendorRig rig;
  auto sensor = std::make_shared<sim::FamilyBSensor>(sim::FingerScript(), FlatImages());
  ASSERT_EQ(rig.Attach(sensor), S_OK);
  // A whole command by hand: the packet out, then its echo in.
  std::vector<std::uint8_t> command(512, 0);
  command[0] = 0x02;
  command[1] = 3;
  command[2] = 0x11;
  IoResult r = rig.Vendor(VendorPacket(6, BypassRequest(kInterruptTx, 0, 512), command), 512);
  ASSERT_EQ(r.status, S_OK);
  r = rig.Vendor(VendorPacket(6, BypassRequest(kInterruptRx, 0, 512, 0, 0, 2000)), 512);
  ASSERT_EQ(r.status, S_OK);
  // The echo repeats byte 1 of the command with the top bit set: 3 comes back as 0x83.
  EXPECT_EQ(r.output[1], 0x83);
  EXPECT_EQ(r.output[6], 1) << "the USB mode";

  // A slow echo leaves room between a command and its echo; a raw read sent
  // in there must wait for the dialogue instead of taking its echo.
  sensor->AddFault({sim::FaultKind::kLateReply, sim::Command::kDevInfo, 0, -1, 300, 0});
  for (int round = 0; round < 6; ++round) {
    // The count is taken before the request is submitted. Taken afterwards it could already
    // include the new command, and the loop that waits for a change might then never end.
    const int asked = sensor->CountOf(sim::Command::kDevInfo);
    auto attributes = rig.handle->Submit(IOCTL_BIOMETRIC_GET_ATTRIBUTES, {}, 1580);
    while (sensor->CountOf(sim::Command::kDevInfo) == asked) std::this_thread::yield();
    // By now the sensor has the command but its echo is still delayed. The raw read has to wait
    // its turn, and as the dialogue consumes its own echo, nothing is left for it and it ends with
    // an error text.
    const IoResult rawRead = rig.Vendor(VendorPacket(6, BypassRequest(kInterruptRx, 0, 512, 0, 0, 1000)), 512);
    EXPECT_EQ(rawRead.status, S_FALSE) << "the raw read took the echo of a command dialogue";
    const IoResult a = attributes->Wait();
    ASSERT_EQ(a.status, S_OK);
    // The name is stored in two-byte characters from offset 540. Index 8 of "Veltrix K3" is the K,
    // a position that the 7 letters of the default "Veltrix" do not reach.
    EXPECT_EQ(a.output.at(540 + 2 * 8), 'K') << "the model name came back (not the default)";
    EXPECT_EQ(a.output.at(1052), 'Q') << "the serial number came back";
  }
}

TEST(ControlUnit, OnlyPrivilegedClientsReachTheVendorRange) {
  // Two of the codes are plain numbers from the range, so the test proves that the host guards the
  // range and not just the one code the driver handles.
  const std::vector<std::uint32_t> vendorCodes = {IOCTL_BIOMETRIC_VENDOR, 0x00440100, 0x0044FFFC};
  struct Case {
    const char* name;
    host::umdf::ClientIdentity caller;
    bool privileged;
  };
  // "Named" and "Unnamed" differ only in their name: fwtool is on the list given to Configure
  // below and someone is not. A name by itself grants nothing.
  const Case cases[] = {
      {"Service", host::umdf::ClientIdentity::Service(), true},
      {"Named", {"fwtool", false}, true},
      {"Anonymous", {}, false},
      {"Unnamed", {"someone", false}, false},
  };
  for (const Case& c : cases) {
    VendorRig rig(c.caller);
    rig.host.Configure({{"fwtool"}});
    auto sensor = std::make_shared<sim::FamilyBSensor>(sim::FingerScript(), FlatImages());
    ASSERT_EQ(rig.Attach(sensor), S_OK);
    EXPECT_EQ(rig.handle->privileged(), c.privileged) << c.name;
    for (std::uint32_t code : vendorCodes) {
      const IoResult r = rig.handle->Control(code, VendorPacket(5), 192);
      if (c.privileged) {
        // Just the absence of a denial is checked, because past the host the driver may answer the
        // other two codes with an error of its own.
        EXPECT_NE(r.status, E_ACCESSDENIED) << c.name;
      } else {
        EXPECT_EQ(r.status, E_ACCESSDENIED) << c.name << std::hex << code;
        EXPECT_EQ(r.information, 0u);
      }
    }
    // The biometric requests stay open to everyone.
    EXPECT_EQ(rig.handle->Control(IOCTL_BIOMETRIC_GET_ATTRIBUTES, {}, 1580).status, S_OK) << c.name;
  }
  EXPECT_TRUE(host::umdf::IsVendorRangeCode(0x00440000));
  EXPECT_FALSE(host::umdf::IsVendorRangeCode(IOCTL_BIOMETRIC_CAPTURE_DATA));
  EXPECT_FALSE(host::umdf::IsVendorRangeCode(0x00220000));
}

}  // namespace

// The simulated USB backend: queues, time-outs on the platform clock, late packets,
// cancellation, a vanishing device, descriptors and transfer-type checks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host/usb/simulated_device.h"
#include "platform/clock.h"

namespace host::usb {
namespace {

// Bit 7 of an endpoint address gives the direction, so 0x02 and 0x82 share number 2 but are two
// separate endpoints, OUT and IN.
constexpr std::uint8_t kOut = 0x02;
constexpr std::uint8_t kIn = 0x82;
constexpr std::uint8_t kBulkIn = 0x83;

// Answers every OUT packet with a copy of it; the first byte steers the reply:
// 'L' late by 500 ms, 'V' vanish, 'N' no reply, 'E' an empty packet, 'B' one byte too many for 4.
class EchoModel final : public DeviceModel {
 public:
  DeviceDescriptor Descriptor() const override {
    DeviceDescriptor d;
    d.idVendor = 0x1234;
    d.idProduct = 0x0461;
    return d;
  }
  std::vector<InterfaceInfo> Interfaces() const override {
    InterfaceInfo itf;
    // The bulk endpoint gets no packets from this model. It is there for the transfer-type check
    // and counts as the third endpoint in the configuration descriptor.
    itf.endpoints = {{kIn, EndpointType::kInterrupt, 64, 1},
                     {kOut, EndpointType::kInterrupt, 64, 1},
                     {kBulkIn, EndpointType::kBulk, 512, 0}};
    return {itf};
  }
  std::string Name() const override { return "echo"; }
  // Runs for each packet written to the device. Replies are not returned but queued on kIn, where
  // a later read picks them up; the write itself reports success for all its bytes, even when no
  // reply follows.
  TransferResult OnOut(std::uint8_t, std::span<const std::uint8_t> data, SimMillis now, ModelOutput& out) override {
    std::vector<std::uint8_t> copy(data.begin(), data.end());
    // An empty packet has no first byte to look at, so it is mapped to 0 and falls through to the
    // plain echo.
    switch (data.empty() ? 0 : data[0]) {
      case 'L':
        // The packet is queued now but becomes readable only 500 ms later on the device's clock.
        out.Queue(kIn, copy, now + SimMillis(500));
        break;
      case 'V':
        // The marker takes its place in the queue, so replies queued before it can still be read
        // and the device disappears only when a read reaches it.
        out.packets.push_back({kIn, InPacket{{}, now, true}});
        break;
      case 'N':
        break;
      case 'E':
        out.Queue(kIn, {});
        break;
      default:
        out.Queue(kIn, copy);
    }
    return {UsbStatus::kOk, data.size()};
  }
};

class SimulatedDeviceTest : public ::testing::Test {
 protected:
  // A read on an empty queue moves the simulated clock on by itself, so a 10-second time-out does
  // not hold up the test.
  SimulatedDeviceTest() { clock_.AutoAdvanceWaits(true, 5); }
  TransferResult Send(const std::string& text) {
    std::vector<std::uint8_t> b(text.begin(), text.end());
    return device_.Interrupt(kOut, b, Timeout(1000));
  }
  TransferResult Read(std::vector<std::uint8_t>& into, Timeout timeout, CancelToken* c = nullptr) {
    return device_.Interrupt(kIn, into, timeout, c);
  }
  platform::SimulatedClock clock_;
  // Must come before device_, so that the device is created and used under the simulated clock.
  platform::ScopedClock scoped_{clock_};
  SimulatedUsbDevice device_{std::make_shared<EchoModel>()};
};

TEST_F(SimulatedDeviceTest, RepliesArriveInOrderAndAnEmptyQueueTimesOutOnTheClock) {
  ASSERT_TRUE(Send("ab").ok());
  ASSERT_TRUE(Send("cde").ok());
  std::vector<std::uint8_t> buf(64);
  auto first = Read(buf, Timeout(100));
  EXPECT_EQ(first.status, UsbStatus::kOk);
  // Two bytes and then three, although the buffer has room for 64: one read takes one packet and
  // does not join it with the next.
  EXPECT_EQ(first.transferred, 2u);
  EXPECT_EQ(buf[0], 'a');
  auto second = Read(buf, Timeout(100));
  EXPECT_EQ(second.transferred, 3u);
  EXPECT_EQ(buf[0], 'c');
  const std::uint64_t before = clock_.TickCount64();
  auto none = Read(buf, Timeout(10000));
  EXPECT_EQ(none.status, UsbStatus::kTimeout);
  EXPECT_EQ(none.transferred, 0u);
  EXPECT_GE(clock_.TickCount64() - before, 10000u);
}

TEST_F(SimulatedDeviceTest, ALateReplyMissesAShortWaitAndIsTakenByTheNextRead) {
  ASSERT_TRUE(Send("Late").ok());
  std::vector<std::uint8_t> buf(64);
  // The reply is due at 500 ms and the wait ends at about 200 ms. A time-out must leave the packet
  // queued.
  EXPECT_EQ(Read(buf, Timeout(200)).status, UsbStatus::kTimeout);
  EXPECT_EQ(device_.QueuedPackets(kIn), 1u);  // still waiting in the device
  // Starting at about 200 ms, a wait of 1000 ms reaches past the 500 ms at which the reply is due.
  auto r = Read(buf, Timeout(1000));
  EXPECT_EQ(r.status, UsbStatus::kOk);
  EXPECT_EQ(buf[0], 'L');
  EXPECT_GE(device_.Now(), SimMillis(500));
}

TEST_F(SimulatedDeviceTest, AVanishMarkerUnplugsTheDeviceForEveryLaterTransfer) {
  ASSERT_TRUE(Send("x").ok());
  ASSERT_TRUE(Send("V").ok());
  std::vector<std::uint8_t> buf(64);
  // The echo of "x" was queued ahead of the marker and is still delivered.
  EXPECT_EQ(Read(buf, Timeout(100)).status, UsbStatus::kOk);
  EXPECT_EQ(Read(buf, Timeout(100)).status, UsbStatus::kNoDevice);
  EXPECT_FALSE(device_.Attached());
  EXPECT_EQ(Send("y").status, UsbStatus::kNoDevice);
  // Control transfers do not use the packet queue, so they are checked separately for the lost
  // device.
  SetupPacket get{0x80, kRequestGetDescriptor, 0x0100, 0, 18};
  EXPECT_EQ(device_.Control(get, buf, Timeout(100)).status, UsbStatus::kNoDevice);
}

// A device may send a zero-length packet; reading it moves no bytes (and touches none).
TEST_F(SimulatedDeviceTest, AnEmptyPacketIsReadAsZeroBytes) {
  ASSERT_TRUE(Send("E").ok());
  // The fill pattern would show any byte the empty packet wrote.
  std::vector<std::uint8_t> into(8, 0xAA);
  const TransferResult r = Read(into, Timeout(100));
  EXPECT_EQ(r.status, UsbStatus::kOk);
  EXPECT_EQ(r.transferred, 0u);
  EXPECT_EQ(into, std::vector<std::uint8_t>(8, 0xAA));
}

TEST_F(SimulatedDeviceTest, OversizedPacketReportsOverflowWithTheBytesThatFit) {
  // Six bytes for a buffer of four: the first four are delivered and the status tells that the
  // packet was longer.
  ASSERT_TRUE(Send("Bigger").ok());
  std::vector<std::uint8_t> small(4);
  auto r = Read(small, Timeout(100));
  EXPECT_EQ(r.status, UsbStatus::kOverflow);
  EXPECT_EQ(r.transferred, 4u);
}

TEST_F(SimulatedDeviceTest, TransfersMustMatchTheEndpointsTypeAndExistence) {
  std::vector<std::uint8_t> buf(8, 0);
  struct Case {
    const char* what;
    // The transfers run while the table is being built, so the loop below only compares their
    // results.
    TransferResult result;
  } cases[] = {
      {"bulk on an interrupt endpoint", device_.Bulk(kOut, buf, Timeout(10))},
      {"interrupt on a bulk endpoint", device_.Interrupt(kBulkIn, buf, Timeout(10))},
      {"unknown endpoint", device_.Interrupt(0x05, buf, Timeout(10))},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result.status, UsbStatus::kInvalidArgument) << c.what;
}

TEST_F(SimulatedDeviceTest, AnswersDeviceAndConfigurationDescriptors) {
  std::vector<std::uint8_t> buf(64, 0);
  // The high byte of the value 0x0100 selects the descriptor type, 1 for device, and the low byte
  // the index. 0x0200 below asks for the configuration in the same way.
  SetupPacket dev{0x80, kRequestGetDescriptor, 0x0100, 0, 18};
  auto r = device_.Control(dev, buf, Timeout(100));
  ASSERT_EQ(r.status, UsbStatus::kOk);
  ASSERT_EQ(r.transferred, 18u);
  DeviceDescriptor d;
  ASSERT_TRUE(DeviceDescriptor::Parse(std::span(buf).first(18), d));
  EXPECT_EQ(d.idProduct, 0x0461);

  SetupPacket cfg{0x80, kRequestGetDescriptor, 0x0200, 0, 64};
  r = device_.Control(cfg, buf, Timeout(100));
  ASSERT_EQ(r.status, UsbStatus::kOk);
  // Configuration and interface descriptors take 9 bytes each and three endpoints 7 each, 39 in
  // all. The 64 bytes asked for are an upper limit.
  EXPECT_EQ(r.transferred, 9u + 9u + 3 * 7u);
  // The total length is stored low byte first in bytes 2 and 3, here 39 and 0.
  EXPECT_EQ(buf[2] | (buf[3] << 8), static_cast<int>(r.transferred));  // total length
  // The interface descriptor starts after the 9 bytes of the configuration, and its byte 4 holds
  // the number of endpoints.
  EXPECT_EQ(buf[9 + 4], 3);                                            // endpoints

  SetupPacket vendor{0xC0, 0x42, 0, 0, 1};
  EXPECT_EQ(device_.Control(vendor, buf, Timeout(100)).status, UsbStatus::kStall);
  // Asks for 100 bytes with a buffer of 64, which is refused before any descriptor is returned.
  SetupPacket tooLong{0x80, kRequestGetDescriptor, 0x0100, 0, 100};
  EXPECT_EQ(device_.Control(tooLong, buf, Timeout(100)).status, UsbStatus::kInvalidArgument);
}

// Waiting readers must wake on another thread's cancel or unplug, whatever the clock.
TEST(SimulatedDeviceWaits, CancelAndUnplugWakeAReaderWaitingWithoutLimit) {
  for (int variant = 0; variant < 2; ++variant) {
    // Each round needs its own device and token, because a cancelled token stays cancelled and an
    // unplugged device stays gone.
    SimulatedUsbDevice device(std::make_shared<EchoModel>());
    CancelToken token;
    std::atomic<int> status{-1};
    std::thread reader([&] {
      std::vector<std::uint8_t> buf(64);
      // A time-out of 0 means no limit here, so only the cancel or the unplug can end this read.
      status = static_cast<int>(device.Interrupt(kIn, buf, Timeout(0), &token).status);
    });
    // Lets the reader get into its wait first, so that the wake-up itself is tested.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (variant == 0)
      token.Cancel();
    else
      device.Unplug();
    reader.join();
    EXPECT_EQ(status.load(), static_cast<int>(variant == 0 ? UsbStatus::kCancelled : UsbStatus::kNoDevice));
  }
}

TEST(SimulatedDeviceWaits, ACancelledTokenStopsLaterTransfersAtOnce) {
  SimulatedUsbDevice device(std::make_shared<EchoModel>());
  CancelToken token;
  token.Cancel();
  std::vector<std::uint8_t> buf{'a'};
  EXPECT_EQ(device.Interrupt(kOut, buf, Timeout(10), &token).status, UsbStatus::kCancelled);
  EXPECT_EQ(device.Interrupt(kIn, buf, Timeout(0), &token).status, UsbStatus::kCancelled);
  // Had the write got through, the model would have queued an echo.
  EXPECT_EQ(device.QueuedPackets(kIn), 0u);  // the cancelled write never reached the device
}

}  // namespace
}  // namespace host::usb

// Device descriptors, cancel tokens and the libusb translations.
#include <gtest/gtest.h>
#include <libusb.h>

#include <atomic>
#include <thread>

#include "host/usb/libusb_device.h"
#include "host/usb/usb_device.h"

namespace host::usb {
namespace {

// Checks the small value types of the USB code and the functions that turn libusb's codes and
// structures into them. A descriptor is serialised to 18 bytes and parsed back, then spoiled in
// one place at a time. The cancel token tests follow a wake-up through registration, cancelling
// and removal, the last with a second thread. The remaining tests feed libusb constants to
// libusb_map and try to open a device that is not there.
TEST(DeviceDescriptor, SerializesLittleEndianAndParsesBack) {
  DeviceDescriptor d;
  d.idVendor = 0x2F1A;
  d.idProduct = 0x0461;
  d.bcdDevice = 0x0102;
  auto bytes = d.Serialize();
  EXPECT_EQ(bytes[0], 18);
  EXPECT_EQ(bytes[1], kDescriptorTypeDevice);
  EXPECT_EQ(bytes[10], 0x61);  // idProduct low byte at offset 10
  EXPECT_EQ(bytes[11], 0x04);
  DeviceDescriptor back;
  ASSERT_TRUE(DeviceDescriptor::Parse(bytes, back));
  EXPECT_EQ(back.idVendor, 0x2F1A);
  EXPECT_EQ(back.idProduct, 0x0461);
  EXPECT_EQ(back.bcdDevice, 0x0102);
}

// Each case is wrong in one respect. With b[0] = 9 all 18 bytes are still present, so Parse has to
// check the length field itself as well as the size of the input.
TEST(DeviceDescriptor, RejectsShortOrForeignBytes) {
  auto good = DeviceDescriptor{}.Serialize();
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"17 bytes", {good.begin(), good.end() - 1}},
      {"configuration type",
       [&] {
         auto b = std::vector(good.begin(), good.end());
         b[1] = 2;
         return b;
       }()},
      {"length field 9",
       [&] {
         auto b = std::vector(good.begin(), good.end());
         b[0] = 9;
         return b;
       }()},
  };
  for (const auto& c : cases) {
    DeviceDescriptor out;
    EXPECT_FALSE(DeviceDescriptor::Parse(c.bytes, out)) << c.what;
  }
}

// One subscription leaves before Cancel and is not woken, one is registered when it comes, and one
// registers on a token already cancelled, so its wake-up runs without a further Cancel. The second
// Cancel finds none registered, and the counts stay at 1.
TEST(CancelToken, WakesRegisteredWaitersOnceAndLaterOnesAtRegistration) {
  CancelToken token;
  int early = 0, late = 0, removed = 0;
  {
    CancelToken::Subscription a(&token, [&] { ++early; });
    {
      CancelToken::Subscription gone(&token, [&] { ++removed; });
    }
    EXPECT_FALSE(token.IsCancelled());
    token.Cancel();
    CancelToken::Subscription b(&token, [&] { ++late; });
  }
  token.Cancel();  // nobody registered any more
  EXPECT_TRUE(token.IsCancelled());
  EXPECT_EQ(early, 1);
  EXPECT_EQ(late, 1);
  EXPECT_EQ(removed, 0);
}

// Waiting for inWake puts the removal in the middle of the callback, which runs on the canceller
// thread. The destructor has to block until the callback returns; if it came back at once,
// wakeDone would still be false, as the callback sleeps 30 ms before setting it.
TEST(CancelToken, RemovingASubscriptionWaitsForARunningWakeUp) {
  CancelToken token;
  std::atomic<bool> inWake{false}, wakeDone{false};
  auto sub = std::make_unique<CancelToken::Subscription>(&token, [&] {
    inWake = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    wakeDone = true;
  });
  std::thread canceller([&] { token.Cancel(); });
  while (!inWake) std::this_thread::yield();
  sub.reset();
  EXPECT_TRUE(wakeDone.load());  // state the wake-up touches is still alive until here
  canceller.join();
}

// libusb numbers transfer statuses and error codes separately: a timeout is 2 in the one and -7 in
// the other, so each has its own function.
TEST(LibusbMapping, TransferStatusesAndErrors) {
  struct Case {
    int code;
    UsbStatus status;
  };
  const Case transfer[] = {
      {LIBUSB_TRANSFER_COMPLETED, UsbStatus::kOk},        {LIBUSB_TRANSFER_TIMED_OUT, UsbStatus::kTimeout},
      {LIBUSB_TRANSFER_CANCELLED, UsbStatus::kCancelled}, {LIBUSB_TRANSFER_STALL, UsbStatus::kStall},
      {LIBUSB_TRANSFER_NO_DEVICE, UsbStatus::kNoDevice},  {LIBUSB_TRANSFER_OVERFLOW, UsbStatus::kOverflow},
      {LIBUSB_TRANSFER_ERROR, UsbStatus::kIoError},
  };
  for (const auto& c : transfer) EXPECT_EQ(libusb_map::FromTransferStatus(c.code), c.status) << c.code;
  const Case errors[] = {
      {LIBUSB_SUCCESS, UsbStatus::kOk},
      {LIBUSB_ERROR_TIMEOUT, UsbStatus::kTimeout},
      {LIBUSB_ERROR_PIPE, UsbStatus::kStall},
      {LIBUSB_ERROR_NO_DEVICE, UsbStatus::kNoDevice},
      {LIBUSB_ERROR_OVERFLOW, UsbStatus::kOverflow},
      {LIBUSB_ERROR_ACCESS, UsbStatus::kIoError},
      {LIBUSB_ERROR_INVALID_PARAM, UsbStatus::kInvalidArgument},
  };
  for (const auto& c : errors) EXPECT_EQ(libusb_map::FromError(c.code), c.status) << c.code;
  EXPECT_EQ(libusb_map::FromSpeed(LIBUSB_SPEED_HIGH), UsbSpeed::kHigh);
  EXPECT_EQ(libusb_map::FromSpeed(LIBUSB_SPEED_SUPER_PLUS), UsbSpeed::kSuper);
}

TEST(LibusbMapping, InterfaceEndpointsKeepAddressTypeAndOrder) {
  libusb_endpoint_descriptor eps[2] = {};
  eps[0].bEndpointAddress = 0x81;
  eps[0].bmAttributes = LIBUSB_TRANSFER_TYPE_INTERRUPT;
  eps[0].wMaxPacketSize = 512;
  eps[1].bEndpointAddress = 0x02;
  // The type is bits 0 and 1: 0x02 | 0x0C is 0x0E, and masking with 3 gives 2 again, bulk.
  eps[1].bmAttributes = LIBUSB_TRANSFER_TYPE_BULK | 0x0C;  // sync bits are not the type
  libusb_interface_descriptor d{};
  d.bInterfaceNumber = 0;
  d.bNumEndpoints = 2;
  d.bInterfaceClass = 0xFF;
  // A borrowed pointer: eps has to stay alive until FromInterface has read it, and bNumEndpoints
  // must not exceed its length.
  d.endpoint = eps;
  InterfaceInfo info = libusb_map::FromInterface(d);
  ASSERT_EQ(info.endpoints.size(), 2u);
  EXPECT_TRUE(info.endpoints[0].IsIn());
  EXPECT_EQ(info.endpoints[0].type, EndpointType::kInterrupt);
  EXPECT_EQ(info.endpoints[0].maxPacketSize, 512);
  EXPECT_FALSE(info.endpoints[1].IsIn());
  EXPECT_EQ(info.endpoints[1].type, EndpointType::kBulk);
}

TEST(LibusbDevice, OpeningAnAbsentDeviceFailsCleanly) {
  // No device carries this vendor id; with or without USB access the answer is "none".
  UsbDeviceFilter filter{0xFFFF, 0xFFFE};
  auto result = LibusbDevice::Open(filter);
  EXPECT_EQ(result.device, nullptr);
  EXPECT_EQ(result.status, UsbStatus::kNoDevice);
  EXPECT_FALSE(result.message.empty());
  EXPECT_TRUE(LibusbDevice::List(filter).empty());
}

}  // namespace
}  // namespace host::usb

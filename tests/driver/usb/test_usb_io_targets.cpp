// Discovery of the USB pipes and the synchronous transfers, against fake
// framework objects.
#include <gtest/gtest.h>

#include "driver/usb/usb_io_targets.h"
#include "tests/driver/core/fakes.h"
#include "tests/driver/core/log_capture.h"

using fakes::FakeDevice;
using fakes::FakeDriver;
using fakes::Transfer;
using fakes::TransferResult;

namespace {

// One fake endpoint: its direction and its kind. The position in the list becomes the endpoint
// index that discovery logs.
struct PipePlan {
  bool in;
  USBD_PIPE_TYPE type;
};

// One interface layout and what discovery must make of it. The log line tells apart cases that end
// in the same HRESULT, and a null line skips that check.
struct DiscoveryCase {
  const char* name;
  std::vector<PipePlan> pipes;
  int endpointCount;  // -1: the number of pipes
  HRESULT result;
  const char* logLine;
  // Which kinds were found: bulk in, bulk out, interrupt in, interrupt out.
  bool bulkIn, bulkOut, intIn, intOut;
};

class Discovery : public testing::TestWithParam<DiscoveryCase> {};

TEST_P(Discovery, ClassifiesEndpoints) {
  const DiscoveryCase& c = GetParam();
  fakes::LogCapture log;
  FakeDriver driver;
  FakeDevice device(&driver);
  // Pipes are added in list order, which fixes the zero-based index in messages such as "@ 1".
  for (const PipePlan& p : c.pipes) device.AddPipe(p.in, p.type);
  // Set apart from the pipe list so that an interface can claim more endpoints than it can hand
  // out.
  device.usb->usbInterface->endpointCount = c.endpointCount;
  driver::UsbIoTargets usb;
  EXPECT_EQ(usb.CreateUsbIoTargets(&device), c.result);
  // The four pipe pointers double as the result of the classification: a kind that was not found
  // must stay null.
  EXPECT_EQ(usb.m_pIUsbInputPipe != nullptr, c.bulkIn);
  EXPECT_EQ(usb.m_pIUsbOutputPipe != nullptr, c.bulkOut);
  EXPECT_EQ(usb.m_pIUsbInterruptInPipe != nullptr, c.intIn);
  EXPECT_EQ(usb.m_pIUsbInterruptOutPipe != nullptr, c.intOut);
  if (c.logLine != nullptr) {
    EXPECT_TRUE(log.Contains(c.logLine)) << log.Text();
  }
}

// More than two endpoints are refused before any is classified, so ThreeEndpoints leaves all four
// pointers null although its pipes are usable. Unusable pipes alone end like no pipes at all. One
// usable pipe is enough for success: an endpoint that cannot be retrieved is logged and skipped,
// and a second bulk IN pipe takes the place of the first.
INSTANTIATE_TEST_SUITE_P(
    Cases, Discovery,
    testing::Values(DiscoveryCase{"PacketSensor",
                                  {{true, UsbdPipeTypeInterrupt}, {false, UsbdPipeTypeInterrupt}},
                                  -1,
                                  S_OK,
                                  "has interrupt pipe @ 1",
                                  false,
                                  false,
                                  true,
                                  true},
                    DiscoveryCase{"ControllerSensor",
                                  {{true, UsbdPipeTypeBulk}, {false, UsbdPipeTypeBulk}},
                                  -1,
                                  S_OK,
                                  "has output bulk pipe @ 1",
                                  true,
                                  true,
                                  false,
                                  false},
                    DiscoveryCase{"ThreeEndpoints",
                                  {{true, UsbdPipeTypeBulk}, {false, UsbdPipeTypeBulk}, {true, UsbdPipeTypeInterrupt}},
                                  -1,
                                  E_UNEXPECTED,
                                  "NumEndPoints = 3 out of 2",
                                  false,
                                  false,
                                  false,
                                  false},
                    DiscoveryCase{
                        "NoEndpoints", {}, -1, E_UNEXPECTED, "Unexpected Endpoints", false, false, false, false},
                    DiscoveryCase{"OnlyUnusablePipes",
                                  {{true, UsbdPipeTypeIsochronous}, {false, UsbdPipeTypeControl}},
                                  -1,
                                  E_UNEXPECTED,
                                  "Unexpected Endpoints",
                                  false,
                                  false,
                                  false,
                                  false},
                    DiscoveryCase{"LaterPipeReplacesEarlier",
                                  {{true, UsbdPipeTypeBulk}, {true, UsbdPipeTypeBulk}},
                                  -1,
                                  S_OK,
                                  "has input bulk pipe @ 1",
                                  true,
                                  false,
                                  false,
                                  false},
                    // The interface claims two endpoints but only one pipe can be retrieved.
                    DiscoveryCase{"RetrievalFailureSkipsEndpoint",
                                  {{true, UsbdPipeTypeBulk}},
                                  2,
                                  S_OK,
                                  "RetrieveUsbPipeObject (1) failed",
                                  true,
                                  false,
                                  false,
                                  false}),
    [](const auto& info) { return std::string(info.param.name); });

// The parameterised cases run under the suite name "Cases/Discovery", so a plain test can share
// the name Discovery with them.
TEST(Discovery, UnusablePipeIsDeletedAndLaterDuplicatesReplace) {
  FakeDriver driver;
  FakeDevice device(&driver);
  auto iso = device.AddPipe(true, UsbdPipeTypeIsochronous);
  auto bulk = device.AddPipe(true, UsbdPipeTypeBulk);
  driver::UsbIoTargets usb;
  ASSERT_EQ(usb.CreateUsbIoTargets(&device), S_OK);
  // A pipe of no use must be both deleted and released. Deleting alone would leave a reference
  // behind, and releasing alone would leave the framework object in place.
  EXPECT_EQ(iso->deletes, 1);
  EXPECT_EQ(iso->refs, 0);
  // The pipe after the skipped one must still be found, so an unusable endpoint does not end the
  // search.
  EXPECT_EQ(usb.m_pIUsbInputPipe, bulk.get());
}

// Each block breaks one step of discovery: the device offers no USB interface, the USB target
// cannot be created, or its interface cannot be retrieved. The caller must get the HRESULT of the
// broken step unchanged, not a general error.
TEST(Discovery, FrameworkFailuresAreReturned) {
  {
    FakeDriver driver;
    FakeDevice device(&driver);
    device.isUsb = false;
    driver::UsbIoTargets usb;
    EXPECT_EQ(usb.CreateUsbIoTargets(&device), E_NOINTERFACE);
  }
  {
    FakeDriver driver;
    FakeDevice device(&driver);
    device.targetFailure = HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
    driver::UsbIoTargets usb;
    EXPECT_EQ(usb.CreateUsbIoTargets(&device), HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED));
  }
  {
    FakeDriver driver;
    FakeDevice device(&driver);
    device.usb->interfaceFailure = E_ACCESSDENIED;
    driver::UsbIoTargets usb;
    EXPECT_EQ(usb.CreateUsbIoTargets(&device), E_ACCESSDENIED);
  }
}

TEST(Discovery, ReferencesBalanceAfterDestruction) {
  FakeDriver driver;
  FakeDevice device(&driver);
  // The shared pointers keep the fake pipes alive past the inner scope, so their reference counts
  // can still be read after the targets are gone.
  auto in = device.AddPipe(true, UsbdPipeTypeInterrupt);
  auto out = device.AddPipe(false, UsbdPipeTypeInterrupt);
  {
    driver::UsbIoTargets usb;
    ASSERT_EQ(usb.CreateUsbIoTargets(&device), S_OK);
    ASSERT_EQ(usb.CreateUsbIoTargets(&device), S_OK);  // again: no reference left behind
    // Deleting the target device is an explicit call. The references are given back separately,
    // when usb goes out of scope, so the counts are read only after the closing brace.
    usb.DeleteTargetDevice();
    EXPECT_EQ(device.usb->deletes, 1);
  }
  EXPECT_EQ(in->refs, 0);
  EXPECT_EQ(out->refs, 0);
  EXPECT_EQ(device.usb->refs, 0);
  EXPECT_EQ(device.usb->usbInterface->refs, 0);
  EXPECT_EQ(device.refs, 0);
}

// A device with every pipe kind reachable: bulk in/out and interrupt in/out
// (discovered in two rounds would be refused, so pipes are set directly).
struct Rig {
  // Discovery accepts two endpoints at most, and the two IN pipes use both places. Failures are
  // reported with EXPECT because the ASSERT macros cannot be used in a constructor.
  Rig() : device(&driver) {
    bulkIn = device.AddPipe(true, UsbdPipeTypeBulk);
    intIn = device.AddPipe(true, UsbdPipeTypeInterrupt);
    EXPECT_EQ(usb.CreateUsbIoTargets(&device), S_OK);
    // Add the two OUT pipes after discovery, as a wider interface would have them.
    bulkOut = std::make_shared<fakes::FakePipe>(false, UsbdPipeTypeBulk);
    intOut = std::make_shared<fakes::FakePipe>(false, UsbdPipeTypeInterrupt);
    // The targets release their pipes on destruction, so a pipe set by hand needs the reference
    // that discovery would have taken. Without it the count would drop below zero.
    bulkOut->AddRef();
    intOut->AddRef();
    usb.m_pIUsbOutputPipe = bulkOut.get();
    usb.m_pIUsbInterruptOutPipe = intOut.get();
  }
  // Member order matters. The driver must exist before the device that is built from its address,
  // and usb comes last so that it is destroyed first, while the pipes it releases are still alive.
  FakeDriver driver;
  FakeDevice device;
  std::shared_ptr<fakes::FakePipe> bulkIn, intIn, bulkOut, intOut;
  driver::UsbIoTargets usb;
};

TEST(Transfers, TimeoutsAndTargets) {
  Rig rig;
  std::vector<std::pair<std::string, std::int64_t>> seen;
  // Builds one handler per target, each with its own label, so the list shows which pipe a
  // transfer reached and with which timeout. The handler reports the full length as transferred.
  auto record = [&](const char* what) {
    return [&seen, what](Transfer& t) {
      seen.emplace_back(what, t.timeout);
      return TransferResult{S_OK, t.data.size()};
    };
  };
  rig.bulkIn->handler = record("bulk in");
  rig.bulkOut->handler = record("bulk out");
  rig.intIn->handler = record("interrupt in");
  rig.intOut->handler = record("interrupt out");
  rig.device.usb->control = record("control");

  std::uint8_t buffer[16] = {};
  std::uint32_t n = 0;
  EXPECT_EQ(rig.usb.ReceiveBulkTransferSynchronously(buffer, 16, &n), S_OK);
  EXPECT_EQ(rig.usb.SendBulkTransferSynchronously(buffer, 16, &n), S_OK);
  // The interrupt read is the only one of these calls that takes its timeout from the caller.
  EXPECT_EQ(rig.usb.ReceiveInterruptTransferSynchronously(buffer, 16, 150, &n), S_OK);
  EXPECT_EQ(rig.usb.SendInterruptTransferSynchronously(buffer, 16, &n), S_OK);
  EXPECT_EQ(rig.usb.SendControlTransfer(0x40, 0xC2, 1, 0, buffer, 1), S_OK);
  EXPECT_EQ(n, 16u);
  // Timeouts reach the framework in units of 100 ns. The 150 passed to the interrupt read becomes
  // 1500000, a factor of 10000, so the argument is in milliseconds. In the same unit the bulk read
  // waits 330 ms, the two pipe writes 1 s and the control transfer 5 s.
  const std::vector<std::pair<std::string, std::int64_t>> expected = {
      {"bulk in", 3300000},        {"bulk out", 10000000}, {"interrupt in", 1500000},
      {"interrupt out", 10000000}, {"control", 50000000},
  };
  EXPECT_EQ(seen, expected);
  // Each request must carry both flags, since the timeout value takes effect only with the timeout
  // flag. Each must also be deleted once and hold no reference, because a new one is made per
  // transfer.
  for (const auto& request : rig.device.sent) {
    EXPECT_EQ(request->sendFlags, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS | WDF_REQUEST_SEND_OPTION_TIMEOUT);
    EXPECT_EQ(request->deletes, 1);
    EXPECT_EQ(request->refs, 0);
  }
  // The memory objects that wrap the caller's buffer must be released as well, or each transfer
  // would leave one behind.
  for (const auto& memory : rig.driver.memories) EXPECT_EQ(memory->refs, 0);
}

TEST(Transfers, CallerBufferIsUsedInPlace) {
  Rig rig;
  rig.bulkIn->handler = [](Transfer& t) {
    for (std::size_t i = 0; i < t.data.size(); ++i) t.data[i] = static_cast<std::uint8_t>(i);
    return TransferResult{S_OK, t.data.size()};
  };
  // A large frame of 1240 * 422 = 523280 bytes goes through as one transfer with one memory
  // object, not in pieces.
  std::vector<std::uint8_t> frame(1240 * 422);
  std::uint32_t n = 0;
  ASSERT_EQ(rig.usb.ReceiveBulkTransferSynchronously(frame.data(), static_cast<std::uint32_t>(frame.size()), &n), S_OK);
  EXPECT_EQ(n, frame.size());
  // The handler writes the index modulo 256, so byte 1000 holds 1000 - 3 * 256 = 232.
  EXPECT_EQ(frame[1000], static_cast<std::uint8_t>(1000));
  ASSERT_EQ(rig.driver.memories.size(), 1u);
  // Pointer equality proves that the framework memory wraps the caller's buffer and no copy is
  // made. The buffer must therefore stay valid until the call returns.
  EXPECT_EQ(rig.driver.memories[0]->buffer, frame.data());
}

// Status and reported are what the fake pipe answers, while result and count are what the caller
// must see. The two pairs differ where the transfer code corrects the answer.
struct OutcomeCase {
  const char* name;
  HRESULT status;
  std::size_t reported;
  bool withoutParams;
  HRESULT result;
  std::uint32_t count;
};

class TransferOutcome : public testing::TestWithParam<OutcomeCase> {};

TEST_P(TransferOutcome, StatusAndCount) {
  const OutcomeCase& c = GetParam();
  fakes::LogCapture log;
  Rig rig;
  // Makes the request complete without completion parameters, so there is no byte count to read
  // even though the status is success.
  rig.device.completionsWithoutParams = c.withoutParams;
  rig.bulkIn->handler = [&](Transfer&) { return TransferResult{c.status, c.reported}; };
  std::uint8_t buffer[64];
  // A value no case expects, so a count that was never written would show up.
  std::uint32_t n = 777;
  EXPECT_EQ(rig.usb.ReceiveBulkTransferSynchronously(buffer, sizeof buffer, &n), c.result);
  EXPECT_EQ(n, c.count);
  char done[96];
  // The log must carry the corrected count, not the reported one: OverReported logs 64 and not
  // 4096.
  std::snprintf(done, sizeof done, "transferedLen=%u", c.count);
  EXPECT_TRUE(log.Contains(done)) << log.Text();
}

// A count above the buffer size is cut to it, so 4096 becomes 64. A failed transfer counts as 0
// bytes even if some arrived, as with the 12 of Cancelled. Missing completion parameters turn a
// successful status into E_UNEXPECTED. A short read is not an error.
INSTANTIATE_TEST_SUITE_P(Cases, TransferOutcome,
                         testing::Values(OutcomeCase{"Complete", S_OK, 64, false, S_OK, 64},
                                         OutcomeCase{"Short", S_OK, 10, false, S_OK, 10},
                                         OutcomeCase{"OverReported", S_OK, 4096, false, S_OK, 64},
                                         OutcomeCase{"TimedOut", HRESULT_FROM_WIN32(ERROR_SEM_TIMEOUT), 0, false,
                                                     HRESULT_FROM_WIN32(ERROR_SEM_TIMEOUT), 0},
                                         OutcomeCase{"Cancelled", HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED), 12,
                                                     false, HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED), 0},
                                         OutcomeCase{"NoCompletionParams", S_OK, 64, true, E_UNEXPECTED, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Transfers, MissingPipeFailsWithoutSending) {
  FakeDriver driver;
  FakeDevice device(&driver);
  // With only an interrupt IN pipe discovery succeeds, so a caller cannot take success to mean
  // that the other pipes exist.
  device.AddPipe(true, UsbdPipeTypeInterrupt);
  driver::UsbIoTargets usb;
  ASSERT_EQ(usb.CreateUsbIoTargets(&device), S_OK);
  std::uint8_t buffer[8];
  // Starts above zero to show that the failing read clears the count itself.
  std::uint32_t n = 5;
  EXPECT_TRUE(FAILED(usb.ReceiveBulkTransferSynchronously(buffer, 8, &n)));
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(FAILED(usb.SendBulkTransferSynchronously(buffer, 8, &n)));
  EXPECT_TRUE(FAILED(usb.SendInterruptTransferSynchronously(buffer, 8, &n)));
  // The missing pipe must be noticed before a request goes out, so nothing may reach the device.
  EXPECT_TRUE(device.sent.empty());
  // Control transfers need no pipe but do need the USB target, which is absent until discovery has
  // run.
  driver::UsbIoTargets none;
  EXPECT_TRUE(FAILED(none.SendControlTransfer(0x40, 0xC2, 1, 0, buffer, 1)));
}

TEST(Transfers, ControlSetupPackets) {
  Rig rig;
  std::vector<WINUSB_SETUP_PACKET> setups;
  rig.device.usb->control = [&](Transfer& t) {
    // The setup packet is copied into the list, since the Transfer belongs to the call in
    // progress.
    setups.push_back(t.setup);
    return TransferResult{S_OK, t.data.size()};
  };
  std::uint8_t buffer[64];
  EXPECT_EQ(rig.usb.ReceiveControlTransfer(0xC0, 0xC6, buffer, 64, 1), S_OK);
  EXPECT_EQ(rig.usb.SendControlTransfer(0x40, 0xD6, 7, 9, buffer, 4), S_OK);
  EXPECT_EQ(rig.usb.ReceiveControlTransfer(0xC0, 0xE2, buffer, 6, 0x21), S_OK);
  ASSERT_EQ(setups.size(), 3u);
  auto same = [](const WINUSB_SETUP_PACKET& s, std::uint8_t type, std::uint8_t request, std::uint16_t value,
                 std::uint16_t index, std::uint16_t length) {
    return s.RequestType == type && s.Request == request && s.Value == value && s.Index == index && s.Length == length;
  };
  EXPECT_TRUE(same(setups[0], 0xC0, 0xC6, 1, 0, 64));
  EXPECT_TRUE(same(setups[1], 0x40, 0xD6, 7, 9, 4));
  // The last argument of the receiving call is split into two setup fields: 0x21 gives index 2 and
  // value 1, and 1 gives index 0 and value 1. The sending call takes value and index as separate
  // arguments and passes 7 and 9 through.
  EXPECT_TRUE(same(setups[2], 0xC0, 0xE2, 1, 2, 6));
}

TEST(Transfers, FailedStepLogsEveryLaterStepDownToTheStatus) {
  fakes::LogCapture log;
  Rig rig;
  // The timeout is reported on completion, after the request was sent without error.
  rig.intIn->handler = [](Transfer&) { return TransferResult{HRESULT_FROM_WIN32(ERROR_SEM_TIMEOUT), 0}; };
  std::uint8_t buffer[512];
  std::uint32_t n = 0;
  rig.usb.ReceiveInterruptTransferSynchronously(buffer, 512, 150, &n);
  const std::string text = log.Text();
  // The logged code is the timeout as an HRESULT: Win32 error 121 is 0x79, which gives 0x80070079.
  // The steps before the completion status succeeded and must not appear as failed.
  EXPECT_NE(text.find("Failed GetCompletionStatus(0x80070079)"), std::string::npos) << text;
  EXPECT_EQ(text.find("Failed Send("), std::string::npos) << text;
  EXPECT_EQ(text.find("Failed QueryInterface("), std::string::npos) << text;
}

}  // namespace

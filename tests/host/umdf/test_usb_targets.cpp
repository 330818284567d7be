// The framework's USB target objects over the simulated family B sensor, used the
// way a driver uses them: discovery, formatted requests sent with a time-out,
// completion parameters, deletion.
#include <gtest/gtest.h>

#include <thread>

#include "host/umdf/fx_device.h"
#include "host/usb/simulated_device.h"
#include "platform/clock.h"
#include "sim/sensors/family_b_sensor.h"

namespace host::umdf {
namespace {

// Send takes its time-out in 100 ns units, 10,000 to the millisecond, so Transfer turns 150 ms
// into 1,500,000.
constexpr std::int64_t kUnitsPerMs = 10'000;

// Every image is the same flat 200,000 bytes of value 100, whatever the arguments, because these
// tests look at transfers and not at fingerprints.
std::vector<std::uint8_t> Plain(int, int, bool) {
  return std::vector<std::uint8_t>(200000, 100);
}

// Builds a fresh sensor, USB device, framework target and pair of pipes for each test. Nothing
// queued in one test's sensor can therefore reach another test.
class UsbTargetTest : public ::testing::Test {
 protected:
  UsbTargetTest() {
    // Waits move the simulated clock on by themselves, so a read that finds no packet runs into
    // its time-out without a second thread to advance the time.
    clock_.AutoAdvanceWaits(true, 2);
    sim::FamilyBOptions options;
    options.images = Plain;
    sensor_ = std::make_shared<sim::FamilyBSensor>(sim::FingerScript().Place(std::chrono::milliseconds(0)), options);
    usb_ = std::make_shared<usb::SimulatedUsbDevice>(sensor_);
    target_ = MakeRef<FxUsbTargetDevice>(usb_);
    // The out pointer comes back with a reference owned by the caller. Adopt takes that reference
    // over, so there is no matching release here; the pipes below are handled the same way.
    IWDFUsbInterface* itf = nullptr;
    EXPECT_EQ(target_->RetrieveUsbInterface(0, &itf), S_OK);
    interface_ = Ref<IWDFUsbInterface>::Adopt(itf);
    IWDFUsbTargetPipe* p = nullptr;
    // The tests rely on this order: pipe 0 is the IN pipe and pipe 1 the OUT pipe.
    EXPECT_EQ(interface_->RetrieveUsbPipeObject(0, &p), S_OK);
    in_ = Ref<IWDFUsbTargetPipe>::Adopt(p);
    EXPECT_EQ(interface_->RetrieveUsbPipeObject(1, &p), S_OK);
    out_ = Ref<IWDFUsbTargetPipe>::Adopt(p);
  }

  // Keeps being refused apart from failing later. A request that times out has S_OK in send and
  // the error in status, while a format error lands in send and leaves status at S_OK, so send has
  // to be checked first.
  struct Sent {
    HRESULT send = S_OK;
    HRESULT status = S_OK;
    std::size_t count = 0;
  };
  // One synchronous transfer the way a driver makes it.
  Sent Transfer(IWDFIoTarget* target, bool read, void* buffer, std::size_t size, std::int64_t timeoutMs,
                WINUSB_SETUP_PACKET* setup = nullptr) {
    Sent s;
    auto request = MakeRef<FxRequest>(context_.errors, context_.callbacks);
    IWDFMemory* memory = nullptr;
    // The memory object wraps the caller's buffer instead of owning one, so the buffer must
    // outlive the transfer. The request is its parent, which ties the lifetime of the memory
    // object to it.
    EXPECT_EQ(driver_.CreatePreallocatedWdfMemory(static_cast<BYTE*>(buffer), size, nullptr, request.get(), &memory),
              S_OK);
    HRESULT hr;
    // A setup packet takes precedence over read, and the control request is formatted on target_
    // whatever target was passed. Without a setup packet the target must really be a pipe, since
    // the casts below are unchecked.
    if (setup != nullptr) {
      hr = target_->FormatRequestForControlTransfer(request.get(), setup, memory, nullptr);
    } else if (read) {
      hr = static_cast<IWDFUsbTargetPipe*>(target)->FormatRequestForRead(request.get(), nullptr, memory, nullptr,
                                                                         nullptr);
    } else {
      hr = static_cast<IWDFUsbTargetPipe*>(target)->FormatRequestForWrite(request.get(), nullptr, memory, nullptr,
                                                                          nullptr);
    }
    // Drops only the local reference. The formatted request has to keep the memory alive by itself
    // until the transfer is over.
    SafeRelease(memory);
    if (FAILED(hr)) {
      s.send = hr;
      return s;
    }
    // With the synchronous flag Send returns after the request has completed, so the completion
    // parameters can be read straight away without a callback.
    s.send = request->Send(target, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS | WDF_REQUEST_SEND_OPTION_TIMEOUT,
                           timeoutMs * kUnitsPerMs);
    IWDFRequestCompletionParams* params = nullptr;
    request->GetCompletionParams(&params);
    if (params == nullptr) return s;
    s.status = params->GetCompletionStatus();
    IWDFUsbRequestCompletionParams* usbParams = nullptr;
    EXPECT_EQ(params->QueryInterface(IID_IWDFUsbRequestCompletionParams, reinterpret_cast<void**>(&usbParams)), S_OK);
    // The byte count sits behind a different getter for each kind of transfer. The control getter
    // writes a 32-bit number, hence the detour through n, while the pipe getters fill the size_t
    // directly.
    if (setup != nullptr) {
      std::uint32_t n = 0;
      usbParams->GetDeviceControlTransferParameters(nullptr, &n, nullptr, nullptr);
      s.count = n;
    } else if (read) {
      usbParams->GetPipeReadParameters(nullptr, &s.count, nullptr);
    } else {
      usbParams->GetPipeWriteParameters(nullptr, &s.count, nullptr);
    }
    SafeRelease(usbParams);
    SafeRelease(params);
    request->DeleteWdfObject();
    return s;
  }

  platform::SimulatedClock clock_;
  // Declared right after clock_, so the simulated clock is in place before the later members are
  // built and is taken out again before clock_ is destroyed.
  platform::ScopedClock scoped_{clock_};
  FrameworkContext context_;
  FxDriver& driver_ = *new FxDriver(context_);
  // Takes over the reference the new driver object starts with, so driver_ stays valid as long as
  // this member lives.
  Ref<FxDriver> driverRef_ = Ref<FxDriver>::Adopt(&driver_);
  std::shared_ptr<sim::FamilyBSensor> sensor_;
  std::shared_ptr<usb::SimulatedUsbDevice> usb_;
  Ref<FxUsbTargetDevice> target_;
  Ref<IWDFUsbInterface> interface_;
  Ref<IWDFUsbTargetPipe> in_, out_;
};

TEST_F(UsbTargetTest, DiscoveryShowsInterfaceZeroAndItsPipes) {
  EXPECT_EQ(target_->GetNumInterfaces(), 1);
  EXPECT_EQ(interface_->GetNumEndPoints(), 2);
  EXPECT_TRUE(in_->IsInEndPoint());
  EXPECT_EQ(in_->GetType(), UsbdPipeTypeInterrupt);
  EXPECT_TRUE(out_->IsOutEndPoint());
  EXPECT_FALSE(out_->IsInEndPoint());
  IWDFUsbTargetPipe* none = nullptr;
  // Two end points mean valid indexes 0 and 1, so 2 is the first one out of range.
  EXPECT_TRUE(FAILED(interface_->RetrieveUsbPipeObject(2, &none)));
  IWDFUsbInterface* noInterface = nullptr;
  EXPECT_TRUE(FAILED(target_->RetrieveUsbInterface(1, &noInterface)));
}

TEST_F(UsbTargetTest, DescriptorAndSpeedAreReadThroughTheTarget) {
  USB_DEVICE_DESCRIPTOR d{};
  // The length works both ways: it goes in as the room in d and comes back as the bytes written,
  // 18 for a device descriptor.
  std::uint32_t length = sizeof d;
  ASSERT_EQ(target_->RetrieveDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0x0409, &length, &d), S_OK);
  EXPECT_EQ(length, 18u);
  EXPECT_EQ(d.idProduct, 0x0461);
  std::uint8_t speed = 0;
  std::uint32_t one = 1;
  ASSERT_EQ(target_->RetrieveDeviceInformation(DEVICE_SPEED, &one, &speed), S_OK);
  EXPECT_EQ(speed, FullSpeed);
  std::uint32_t zero = 0;
  EXPECT_EQ(target_->RetrieveDeviceInformation(DEVICE_SPEED, &zero, &speed),
            HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
}

TEST_F(UsbTargetTest, CommandAndEchoTravelThroughThePipesAndAMissingReplyTimesOut) {
  sim::Packet command = sim::MakeCommand(sim::Command::kGetTouch);
  Sent w = Transfer(out_.get(), false, command.data(), command.size(), 1000);
  EXPECT_EQ(w.send, S_OK);
  EXPECT_EQ(w.status, S_OK);
  EXPECT_EQ(w.count, 512u);
  sim::Packet echo{};
  Sent r = Transfer(in_.get(), true, echo.data(), echo.size(), 2000);
  EXPECT_EQ(r.status, S_OK);
  EXPECT_EQ(r.count, 512u);
  EXPECT_EQ(echo[1], 0x83);
  // Read from the simulated clock, so the difference below shows that the full 150 ms passed in
  // simulated time.
  std::uint64_t before = clock_.TickCount64();
  Sent none = Transfer(in_.get(), true, echo.data(), echo.size(), 150);
  EXPECT_EQ(none.send, S_OK) << "the request was sent; its status carries the time-out";
  EXPECT_EQ(none.status, HRESULT_FROM_WIN32(ERROR_SEM_TIMEOUT));
  EXPECT_EQ(none.count, 0u);
  EXPECT_GE(clock_.TickCount64() - before, 150u);
}

TEST_F(UsbTargetTest, ControlTransferReachesTheDevice) {
  std::uint8_t zero = 0;
  WINUSB_SETUP_PACKET reboot{0x00, sim::kRebootRequest, 1, 0, 1};
  Sent s = Transfer(target_.get(), false, &zero, 1, 5000, &reboot);
  EXPECT_EQ(s.status, S_OK);
  EXPECT_EQ(s.count, 1u);
  EXPECT_EQ(sensor_->Reboots(), 1);
  // A vendor request the sensor does not know is still sent. The refusal therefore shows up in
  // status and not in send.
  WINUSB_SETUP_PACKET vendor{0x40, 0x55, 0, 0, 1};
  EXPECT_EQ(Transfer(target_.get(), false, &zero, 1, 5000, &vendor).status, HRESULT_FROM_WIN32(ERROR_GEN_FAILURE));
}

TEST_F(UsbTargetTest, MisusedRequestsAreRefused) {
  std::uint8_t buf[8] = {};
  // The wrong direction is caught while formatting, so the error arrives in send and nothing goes
  // to the device.
  EXPECT_EQ(Transfer(out_.get(), true, buf, 8, 100).send, HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION));
  EXPECT_EQ(Transfer(in_.get(), false, buf, 8, 100).send, HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION));
  // The setup packet asks for 9 bytes but the memory holds 8.
  WINUSB_SETUP_PACKET tooLong{0xC0, 0x01, 0, 0, 9};
  EXPECT_EQ(Transfer(target_.get(), true, buf, 8, 100, &tooLong).send, E_INVALIDARG);

  // Built by hand because Transfer always formats a request before sending it.
  auto request = MakeRef<FxRequest>(context_.errors, context_.callbacks);
  EXPECT_EQ(request->Send(in_.get(), WDF_REQUEST_SEND_OPTION_SYNCHRONOUS, 0), E_INVALIDARG) << "not formatted";
  IWDFMemory* memory = nullptr;
  ASSERT_EQ(driver_.CreatePreallocatedWdfMemory(buf, 8, nullptr, request.get(), &memory), S_OK);
  // Offset 4 plus length 8 ends at byte 12, beyond the 8-byte buffer.
  WDFMEMORY_OFFSET outside{4, 8};
  EXPECT_EQ(in_->FormatRequestForRead(request.get(), nullptr, memory, &outside, nullptr), E_INVALIDARG);
  // Formatting binds the request to in_, which is why sending it to out_ is refused next.
  ASSERT_EQ(in_->FormatRequestForRead(request.get(), nullptr, memory, nullptr, nullptr), S_OK);
  EXPECT_EQ(request->Send(out_.get(), WDF_REQUEST_SEND_OPTION_SYNCHRONOUS, 0), E_INVALIDARG) << "other target";
  SafeRelease(memory);
}

// Deleting the target device (hardware release) ends a transfer under way on
// another thread and refuses later ones; the pipe objects stay usable memory.
TEST_F(UsbTargetTest, DeletingTheTargetCancelsTransfersUnderWay) {
  // On the simulated clock the 60-second time-out could run out at once and hide the effect of the
  // deletion.
  platform::SetClock(nullptr);  // a real wait that only the deletion can end
  std::atomic<HRESULT> status{S_OK};
  std::thread reader([&] {
    sim::Packet echo{};
    status = Transfer(in_.get(), true, echo.data(), echo.size(), 60000).status;
  });
  // Gives the reader time to get into its wait, so that the deletion meets a transfer under way.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  target_->DeleteWdfObject();
  reader.join();
  EXPECT_EQ(status.load(), HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED));
  sim::Packet p{};
  // A transfer begun after the deletion already fails in formatting with "not connected", unlike
  // the aborted one above.
  EXPECT_EQ(Transfer(in_.get(), true, p.data(), p.size(), 100).send, HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED));
  IWDFUsbInterface* itf = nullptr;
  EXPECT_EQ(target_->RetrieveUsbInterface(0, &itf), HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED));
  platform::SetClock(&clock_);
}

class CompletionRecorder final : public ComImpl<CompletionRecorder, IRequestCallbackRequestCompletion> {
 public:
  void* Find(REFIID iid) {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IRequestCallbackRequestCompletion)) {
      return static_cast<IRequestCallbackRequestCompletion*>(this);
    }
    return nullptr;
  }
  void OnCompletion(IWDFIoRequest* request, IWDFIoTarget* target, IWDFRequestCompletionParams* params,
                    void* context) override {
    std::lock_guard lock(mutex);
    calls++;
    // The pointers are kept for comparison only and no reference is taken, so they must not be
    // used after the request or target is gone.
    seenRequest = request;
    seenTarget = target;
    status = params->GetCompletionStatus();
    seenContext = context;
    done.notify_all();
  }
  std::mutex mutex;
  std::condition_variable done;
  int calls = 0;
  IWDFIoRequest* seenRequest = nullptr;
  IWDFIoTarget* seenTarget = nullptr;
  // Starts as a failure, so an S_OK seen by the test can only come from the callback.
  HRESULT status = E_FAIL;
  void* seenContext = nullptr;
};

TEST_F(UsbTargetTest, AnAsynchronousSendCallsTheCompletionCallbackOnce) {
  auto recorder = MakeRef<CompletionRecorder>();
  auto request = MakeRef<FxRequest>(context_.errors, context_.callbacks);
  sim::Packet command = sim::MakeCommand(sim::Command::kGetUsbType);
  IWDFMemory* memory = nullptr;
  ASSERT_EQ(driver_.CreatePreallocatedWdfMemory(command.data(), command.size(), nullptr, request.get(), &memory), S_OK);
  ASSERT_EQ(out_->FormatRequestForWrite(request.get(), nullptr, memory, nullptr, nullptr), S_OK);
  SafeRelease(memory);
  int context = 7;
  // Has to be set before Send, since the request may complete before Send returns.
  request->SetCompletionCallback(recorder.get(), &context);
  ASSERT_EQ(request->Send(out_.get(), 0, 0), S_OK);
  std::unique_lock lock(recorder->mutex);
  // The predicate also covers a callback that ran before the wait began; its notification alone
  // would be lost.
  recorder->done.wait(lock, [&] { return recorder->calls > 0; });
  EXPECT_EQ(recorder->status, S_OK);
  EXPECT_EQ(recorder->seenRequest, static_cast<IWDFIoRequest*>(request.get()));
  EXPECT_EQ(recorder->seenTarget, static_cast<IWDFIoTarget*>(out_.get()));
  EXPECT_EQ(recorder->seenContext, &context);
  // OnCompletion takes the same mutex, so holding it during Shutdown would block a callback that
  // is still to run.
  lock.unlock();
  context_.callbacks.Shutdown();
  EXPECT_EQ(recorder->calls, 1);
  // The sensor's echo is still queued and unread, which shows that the write reached the device.
  EXPECT_EQ(usb_->QueuedPackets(sim::kInterruptInEndpoint), 1u);
}

}  // namespace
}  // namespace host::umdf

// The driver in the framework host, in this process, on a simulated family B
// sensor and a simulated clock: requests travel the same road as in the
// service (queue, framework threads, cancellation), and hours of polling
// take milliseconds.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "driver/core/biometric_driver.h"
#include "host/umdf/umdf_host.h"
#include "host/usb/simulated_device.h"
#include "platform/clock.h"
#include "platform/winbio_types.h"
#include "sim/sensors/family_b_sensor.h"

namespace capturetest {

using namespace std::chrono_literals;
using host::umdf::IoResult;
using host::umdf::PendingIo;
using sim::Command;

inline constexpr std::size_t kFamilyBRecord = 400 * 500 + 56;
inline constexpr std::size_t kFamilyBBir = kFamilyBRecord + 80;
inline constexpr std::size_t kFamilyBRequired = kFamilyBBir + 24;
inline constexpr HRESULT kAborted = HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED);  // 0x800703E3
inline constexpr HRESULT kCancelled = HRESULT_FROM_WIN32(ERROR_CANCELLED);        // 0x800704C7

// A 400 x 500 image of one grey value, cheaper than a generated print.
inline sim::ImageSource Flat(std::uint8_t grey) {
  return [grey](int, int, bool) { return std::vector<std::uint8_t>(400 * 500, grey); };
}

// The capture parameters the service sends (valid unless changed).
struct Params {
  std::uint8_t purpose = WINBIO_PURPOSE_VERIFY;
  std::uint16_t owner = WINBIO_ANSI_381_FORMAT_OWNER;
  std::uint16_t type = WINBIO_ANSI_381_FORMAT_TYPE;
  std::uint8_t flags = WINBIO_DATA_FLAG_RAW;
  std::size_t size = sizeof(WINBIO_CAPTURE_PARAMETERS);

  std::vector<std::uint8_t> Bytes() const {
    WINBIO_CAPTURE_PARAMETERS p{};
    p.PayloadSize = sizeof p;
    p.Purpose = purpose;
    p.Format.Owner = owner;
    p.Format.Type = type;
    p.Flags = flags;
    std::vector<std::uint8_t> b(sizeof p);
    std::memcpy(b.data(), &p, sizeof p);
    b.resize(size);
    return b;
  }
};

inline std::uint32_t U32(const std::vector<std::uint8_t>& b, std::size_t at) {
  if (b.size() < at + 4) return 0xDEADBEEF;
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// The capture header fields of an answer.
struct Outcome {
  HRESULT status;
  std::size_t information;
  HRESULT winBio;
  std::uint32_t sensorStatus, rejectDetail, birSize;

  static Outcome Of(const IoResult& r) {
    return {r.status,         r.information,     static_cast<HRESULT>(U32(r.output, 4)),
            U32(r.output, 8), U32(r.output, 12), U32(r.output, 16)};
  }
};

// Loads the driver linked into this program into the host, adds the device,
// prepares its hardware and opens the biometric interface.
inline void StartDriver(host::umdf::UmdfHost& host, const std::shared_ptr<host::usb::SimulatedUsbDevice>& usb,
                        std::shared_ptr<host::umdf::DeviceNode>& node,
                        std::unique_ptr<host::umdf::DeviceHandle>& handle) {
  IClassFactory* factory = nullptr;
  EXPECT_EQ(
      driver::GetClassObject(driver::CLSID_BiometricDriver, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
      S_OK);
  IDriverEntry* entry = nullptr;
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IDriverEntry, reinterpret_cast<void**>(&entry)), S_OK);
  factory->Release();
  EXPECT_EQ(host.UseDriver(entry), S_OK) << host.LastError();
  entry->Release();
  EXPECT_EQ(host.AddDevice(usb, &node), S_OK) << host.LastError();
  EXPECT_EQ(host.PrepareHardware(*node), S_OK) << host.LastError();
  EXPECT_EQ(host.Open(GUID_DEVINTERFACE_BIOMETRIC_READER, &handle), S_OK) << host.LastError();
}

class CaptureRig {
 public:
  explicit CaptureRig(sim::FingerScript script, sim::FamilyBOptions options = WithImages(Flat(90)))
      : clockScope_(clock) {
    clock.AutoAdvanceWaits(true, 2);
    sensor = std::make_shared<sim::FamilyBSensor>(std::move(script), std::move(options));
    usb = std::make_shared<host::usb::SimulatedUsbDevice>(sensor);
    StartDriver(host, usb, node, handle);
  }
  ~CaptureRig() {
    handle.reset();
    host.Shutdown();
    EXPECT_TRUE(host.Errors().Empty()) << host.Errors().Text();
  }

  static sim::FamilyBOptions WithImages(sim::ImageSource images) {
    sim::FamilyBOptions o;
    o.images = std::move(images);
    return o;
  }

  std::shared_ptr<PendingIo> Submit(const Params& p = {}, std::size_t outputSize = kFamilyBRequired) {
    return handle->Submit(IOCTL_BIOMETRIC_CAPTURE_DATA, p.Bytes(), outputSize);
  }
  IoResult Capture(const Params& p = {}, std::size_t outputSize = kFamilyBRequired) {
    return Submit(p, outputSize)->Wait();
  }
  IoResult Control(std::uint32_t code, std::size_t outputSize) { return handle->Control(code, {}, outputSize); }

  // Waits (in real time) until the sensor has answered n more commands of a kind.
  bool AwaitCommands(Command command, int n, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (sensor->CountOf(command) < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // Commands in the order the sensor answered them.
  std::vector<Command> Commands() const {
    std::vector<Command> out;
    for (const auto& e : sensor->History()) out.push_back(e.command);
    return out;
  }
  int CountBefore(Command counted, Command until) const {
    int n = 0;
    for (Command c : Commands()) {
      if (c == until) break;
      if (c == counted) ++n;
    }
    return n;
  }

  platform::SimulatedClock clock;
  std::shared_ptr<sim::FamilyBSensor> sensor;
  std::shared_ptr<host::usb::SimulatedUsbDevice> usb;
  host::umdf::UmdfHost host;
  std::shared_ptr<host::umdf::DeviceNode> node;
  std::unique_ptr<host::umdf::DeviceHandle> handle;

 private:
  platform::ScopedClock clockScope_;
};

}  // namespace capturetest

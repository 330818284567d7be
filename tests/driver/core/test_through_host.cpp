// The driver in the framework host on simulated sensors: family choice,
// preparation, size negotiation, dispatch, the packet protocol on a real
// (simulated) wire, and hostile devices that must not make the driver touch
// memory outside its buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <numeric>

#include "driver/core/biometric_device.h"
#include "driver/core/biometric_driver.h"
#include "driver/sensor/fx2_sensor_device.h"
#include "driver/sensor/packet_sensor_device.h"
#include "host/umdf/umdf_host.h"
#include "host/usb/simulated_device.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "sim/sensors/family_b_sensor.h"
#include "tests/driver/core/hostile_devices.h"

namespace {

using host::umdf::DeviceNode;
using host::umdf::IoResult;
using host::umdf::UmdfHost;

std::uint32_t U32(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v = 0;
  if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
  return v;
}

std::string Utf16At(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::u16string s;
  for (std::size_t i = at; i + 1 < b.size(); i += 2) {
    const char16_t c = static_cast<char16_t>(b[i] | b[i + 1] << 8);
    if (c == 0) break;
    s.push_back(c);
  }
  return platform::Utf16ToUtf8(s);
}

sim::FamilyBOptions PlainOptions() {
  sim::FamilyBOptions o;
  o.images = [](int, int, bool) {
    std::vector<std::uint8_t> pixels(200000);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i % 251);
    return pixels;
  };
  return o;
}

// One host running the driver in this process, with one simulated device.
class HostRig {
 public:
  HostRig() : scope_(clock) {
    clock.AutoAdvanceWaits(true);
    IDriverEntry* entry = nullptr;
    IClassFactory* factory = nullptr;
    EXPECT_EQ(
        driver::GetClassObject(driver::CLSID_BiometricDriver, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
        S_OK);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IDriverEntry, reinterpret_cast<void**>(&entry)), S_OK);
    factory->Release();
    EXPECT_EQ(host.UseDriver(entry), S_OK) << host.LastError();
    entry->Release();
  }
  ~HostRig() {
    handle.reset();
    host.Shutdown();
    EXPECT_TRUE(host.Errors().Empty()) << host.Errors().Text();
  }

  HRESULT Attach(std::shared_ptr<host::usb::DeviceModel> model) {
    usb = std::make_shared<host::usb::SimulatedUsbDevice>(std::move(model));
    const HRESULT hr = host.AddDevice(usb, &node);
    return FAILED(hr) ? hr : Prepare();
  }
  HRESULT Prepare() {
    const HRESULT hr = host.PrepareHardware(*node);
    if (SUCCEEDED(hr) && handle == nullptr) {
      host.Open(GUID_DEVINTERFACE_BIOMETRIC_READER, &handle, host::umdf::ClientIdentity::Service());
    }
    return hr;
  }
  driver::CBiometricDevice& Biometric() { return *static_cast<driver::CBiometricDevice*>(node->device()->Pnp()); }
  driver::PacketSensorDevice* Packet() { return dynamic_cast<driver::PacketSensorDevice*>(Biometric().sensorDevice()); }
  IoResult Control(std::uint32_t code, std::size_t inSize, std::size_t outSize) {
    std::vector<std::uint8_t> input(inSize, 0);
    return handle->Control(code, input, outSize);
  }

  platform::SimulatedClock clock;
  UmdfHost host;
  std::shared_ptr<host::usb::SimulatedUsbDevice> usb;
  std::shared_ptr<DeviceNode> node;
  std::unique_ptr<host::umdf::DeviceHandle> handle;

 private:
  platform::ScopedClock scope_;
};

TEST(ThroughHost, FamilyChoiceByProductId) {
  {
    HostRig rig;
    auto sensor = std::make_shared<sim::FamilyBSensor>(sim::FingerScript(), PlainOptions());
    ASSERT_EQ(rig.Attach(sensor), S_OK) << rig.host.LastError();
    EXPECT_NE(rig.Packet(), nullptr);
    const IoResult r = rig.Control(IOCTL_BIOMETRIC_GET_ATTRIBUTES, 0, 1580);
    ASSERT_EQ(r.status, S_OK);
    EXPECT_EQ(Utf16At(r.output, 540), "Veltrix K3");
    EXPECT_EQ(Utf16At(r.output, 1052), "QX-0461-000123");
  }
  for (std::uint16_t productId : {std::uint16_t{0x0460}, std::uint16_t{0xBEEF}}) {
    HostRig rig;
    auto model = std::make_shared<fakes::ControllerSensorModel>(productId);
    model->name = "KESTREL8";
    model->version = "1.3.0";
    ASSERT_EQ(rig.Attach(model), S_OK) << rig.host.LastError();
    EXPECT_NE(dynamic_cast<driver::Fx2SensorDevice*>(rig.Biometric().sensorDevice()), nullptr);
    const IoResult r = rig.Control(IOCTL_BIOMETRIC_GET_ATTRIBUTES, 0, 1580);
    ASSERT_EQ(r.status, S_OK);
    EXPECT_EQ(Utf16At(r.output, 540), "KESTREL8");
    EXPECT_EQ(Utf16At(r.output, 1052), std::string(32, 'Z'));
    EXPECT_EQ(U32(r.output, 1564), 1u);
    EXPECT_EQ(U32(r.output, 1568), 30u);
  }
}

TEST(ThroughHost, RepeatedPreparationTakesTheWaitEachTimeAndReplacesTheSensor) {
  HostRig rig;
  auto sensor = std::make_shared<sim::FamilyBSensor>(sim::FingerScript(), PlainOptions());
  const std::uint64_t start = rig.clock.TickCount64();
  ASSERT_EQ(rig.Attach(sensor), S_OK);
  EXPECT_GE(rig.clock.TickCount64() - start, 3000u);
  const std::uint64_t second = rig.clock.TickCount64();
  ASSERT_EQ(rig.Prepare(), S_OK);
  EXPECT_GE(rig.clock.TickCount64() - second, 3000u);
  EXPECT_NE(rig.Packet(), nullptr);
  const IoResult r = rig.Control(IOCTL_BIOMETRIC_GET_SENSOR_STATUS, 0, 20);
  EXPECT_EQ(U32(r.output, 8), WINBIO_SENSOR_READY);
}

TEST(ThroughHost, ConcurrentIdentificationRequestsDoNotMixTheirExchanges) {
  HostRig rig;
  auto sensor = std::make_shared<sim::FamilyBSensor>(sim::FingerScript(), PlainOptions());
  ASSERT_EQ(rig.Attach(sensor), S_OK);
  // Replies that take a while leave room for another request's exchange.
  sensor->AddFault({sim::FaultKind::kLateReply, sim::Command::kUnknown, 0, -1, 40, 0});
  std::vector<std::shared_ptr<host::umdf::PendingIo>> pending;
  for (int i = 0; i < 10; ++i) {
    pending.push_back(rig.handle->Submit(IOCTL_BIOMETRIC_GET_ATTRIBUTES, {}, 1580));
    pending.push_back(rig.handle->Submit(IOCTL_BIOMETRIC_GET_SENSOR_STATUS, {}, 20));
  }
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const IoResult r = pending[i]->Wait();
    ASSERT_EQ(r.status, S_OK);
    if (i % 2 != 0) continue;
    EXPECT_EQ(Utf16At(r.output, 540), "Veltrix K3") << i;
    EXPECT_EQ(Utf16At(r.output, 1052), "QX-0461-000123") << i;
    EXPECT_EQ(U32(r.output, 1568), 157u) << i;
  }
}

TEST(ThroughHost, OtherClassIdIsRefusedByTheModule) {
#ifdef FP_SENSOR_DRIVER_PATH
  platform::SimulatedClock clock;
  platform::ScopedClock scope(clock);
  UmdfHost host;
  const CLSID other = {0x12345678, 0x59BE, 0x465E, {0x8A, 0x6A, 0x9C, 0xD9, 0xE8, 0x28, 0x90, 0x57}};
  EXPECT_EQ(host.LoadDriver(FP_SENSOR_DRIVER_PATH, other), CLASS_E_CLASSNOTAVAILABLE) << host.LastError();
  UmdfHost good;
  EXPECT_EQ(good.LoadDriver(FP_SENSOR_DRIVER_PATH), S_OK) << good.LastError();
  EXPECT_EQ(good.DriverVersion().MajorVersion, 1u);
  EXPECT_EQ(good.DriverVersion().MinorVersion, 11u);
#else
  GTEST_SKIP() << "the driver module is not part of this build";
#endif
}

TEST(ThroughHost, SizeNegotiationAndDispatch) {
  HostRig rig;
  ASSERT_EQ(rig.Attach(std::make_shared<sim::FamilyBSensor>(sim::FingerScript(), PlainOptions())), S_OK);
  struct Case {
    std::uint32_t code;
    std::size_t in, out;
    HRESULT status;
    std::size_t information;
    std::uint32_t first;  // first 32 bits of the answer when information >= 4
  };
  constexpr HRESULT kInvalidFunction = HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION);
  const Case cases[] = {
      {IOCTL_BIOMETRIC_GET_ATTRIBUTES, 0, 3, E_INVALIDARG, 0, 0},
      {IOCTL_BIOMETRIC_GET_ATTRIBUTES, 0, 4, S_OK, 4, 1580},
      {IOCTL_BIOMETRIC_GET_ATTRIBUTES, 0, 1580, S_OK, 1580, 1580},
      {IOCTL_BIOMETRIC_RESET, 0, 7, S_OK, 4, 8},
      {IOCTL_BIOMETRIC_CALIBRATE, 0, 16, S_OK, 16, 16},
      {IOCTL_BIOMETRIC_GET_SENSOR_STATUS, 0, 0, E_INVALIDARG, 0, 0},
      {IOCTL_BIOMETRIC_CAPTURE_DATA, 31, 200160, E_INVALIDARG, 0, 0},
      {IOCTL_BIOMETRIC_UPDATE_FIRMWARE, 0, 8, E_NOTIMPL, 0, 0},
      {IOCTL_BIOMETRIC_VENDOR, 3, 16, E_INVALIDARG, 0, 0},
      {0x00440100, 8, 16, kInvalidFunction, 0, 0},
      {0x00220000, 8, 16, kInvalidFunction, 0, 0},
      {0xFFFFFFFF, 0, 0, kInvalidFunction, 0, 0},
  };
  for (const Case& c : cases) {
    const IoResult r = rig.Control(c.code, c.in, c.out);
    EXPECT_EQ(r.status, c.status) << std::hex << c.code << " out " << std::dec << c.out;
    EXPECT_EQ(r.information, c.information) << std::hex << c.code;
    if (c.information >= 4) {
      EXPECT_EQ(U32(r.output, 0), c.first) << std::hex << c.code;
    }
  }
}

TEST(ThroughHost, FirmwareVersionTexts) {
  struct Case {
    const char* text;
    std::uint32_t major, minor;
  };
  for (const Case c : {Case{"2.15.7", 2, 157}, Case{"1.0", 1, 0}, Case{"3", 3, 0}, Case{"abc", 0, 0}}) {
    HostRig rig;
    sim::FamilyBOptions options = PlainOptions();
    options.version = c.text;
    ASSERT_EQ(rig.Attach(std::make_shared<sim::FamilyBSensor>(sim::FingerScript(), options)), S_OK);
    const IoResult r = rig.Control(IOCTL_BIOMETRIC_GET_ATTRIBUTES, 0, 1580);
    EXPECT_EQ(U32(r.output, 1564), c.major) << c.text;
    EXPECT_EQ(U32(r.output, 1568), c.minor) << c.text;
  }
}

TEST(ThroughHost, EndpointDiscoveryFailures) {
  using host::usb::EndpointType;
  const std::vector<host::usb::EndpointInfo> three = {{0x01, EndpointType::kInterrupt, 512, 1},
                                                      {0x81, EndpointType::kInterrupt, 512, 1},
                                                      {0x82, EndpointType::kBulk, 512, 0}};
  for (const auto& endpoints : {three, std::vector<host::usb::EndpointInfo>{}}) {
    HostRig rig;
    auto model = std::make_shared<fakes::HostilePacketSensorModel>();
    model->endpoints = endpoints;
    EXPECT_EQ(rig.Attach(model), E_UNEXPECTED) << endpoints.size();
    EXPECT_EQ(rig.Biometric().sensorDevice(), nullptr);
    EXPECT_EQ(rig.Biometric().currentSensorStatus(), 0u);
  }
}

TEST(ThroughHost, EchoMismatchesAndStatusBytesOnTheWire) {
  HostRig rig;
  auto sensor = std::make_shared<sim::FamilyBSensor>(sim::FingerScript(), PlainOptions());
  ASSERT_EQ(rig.Attach(sensor), S_OK);
  driver::PacketSensorDevice* packet = rig.Packet();
  ASSERT_NE(packet, nullptr);

  for (int corruption : {0, 1, 2}) {
    sensor->ClearFaults();
    sensor->AddFault({sim::FaultKind::kWrongEcho, sim::Command::kGetUsbType, 0, 1, corruption, 0});
    EXPECT_EQ(packet->SendCommand(driver::CMD_GET_USB_TYPE.Header(), nullptr, 0, nullptr, nullptr, 2000),
              driver::kCommandEchoMismatch)
        << corruption;
  }
  sensor->ClearFaults();
  sensor->AddFault({sim::FaultKind::kStatus, sim::Command::kStartCapture, 0, 1, -41, 0});
  EXPECT_EQ(packet->SendCommand(driver::CMD_START_CAPTURE.Header(), nullptr, 0, nullptr, nullptr, 10000), -41);

  // A sensor that asks to be rebooted gets the reboot request.
  sensor->ClearFaults();
  sensor->AddFault({sim::FaultKind::kStatus, sim::Command::kSetUsbType, 0, 1, -11, 0});
  const int reboots = sensor->Reboots();
  EXPECT_TRUE(SUCCEEDED(packet->SetUsbType(3)));
  EXPECT_EQ(sensor->Reboots(), reboots + 1);

  // Identification answered with a mismatching echo leaves the defaults.
  sensor->ClearFaults();
  sensor->AddFault({sim::FaultKind::kWrongEcho, sim::Command::kDevInfo, 0, -1, 1, 0});
  const IoResult r = rig.Control(IOCTL_BIOMETRIC_GET_ATTRIBUTES, 0, 1580);
  ASSERT_EQ(r.status, S_OK);
  EXPECT_EQ(Utf16At(r.output, 540), "Veltrix");
  EXPECT_EQ(Utf16At(r.output, 1052), "000-000-000");
}

TEST(ThroughHost, ImagePacketsAreClampedToTheImage) {
  struct Case {
    const char* name;
    sim::FaultRule fault;
    bool complete;  // the whole image arrives
  };
  const Case cases[] = {
      {"Plain", {sim::FaultKind::kStatus, sim::Command::kUnknown, 0, 0, 0, 0}, true},
      {"ExtraPackets", {sim::FaultKind::kExtraImagePackets, sim::Command::kReadImage, 0, 1, 5, 0}, true},
      {"EarlyLast", {sim::FaultKind::kEarlyLastPacket, sim::Command::kReadImage, 0, 1, 0, 10}, false},
      {"ShortPacket", {sim::FaultKind::kShortImagePacket, sim::Command::kReadImage, 0, 1, 17, 3}, false},
  };
  for (const Case& c : cases) {
    HostRig rig;
    auto sensor = std::make_shared<sim::FamilyBSensor>(sim::FingerScript().Place(sim::Millis(0)), PlainOptions());
    ASSERT_EQ(rig.Attach(sensor), S_OK);
    driver::PacketSensorDevice* packet = rig.Packet();
    ASSERT_NE(packet, nullptr);
    ASSERT_EQ(packet->SendCommand(driver::CMD_START_CAPTURE.Header(), nullptr, 0, nullptr, nullptr, 10000), 0);
    rig.clock.Advance(1000);
    if (c.fault.count != 0) sensor->AddFault(c.fault);
    driver::GrayImage image(400, 500);
    image.Fill(255);
    ASSERT_EQ(packet->ReadImage(image), 0) << c.name;
    const std::vector<std::uint8_t> sent = sensor->LastImageSent();
    ASSERT_EQ(sent.size(), 200000u);
    const std::size_t same = static_cast<std::size_t>(
        std::mismatch(image.data(), image.data() + image.size(), sent.begin()).first - image.data());
    if (c.complete) {
      EXPECT_EQ(same, image.size()) << c.name;
    } else {
      EXPECT_LT(same, image.size()) << c.name;
    }
  }
}

TEST(ThroughHost, HostileSensorsStayInsideTheBuffers) {
  struct Case {
    const char* name;
    std::uint8_t fieldByte;
    bool oversized;
    int flood;
    std::string modelName;  // expected in the attributes (empty: the field text or the default)
  };
  const Case cases[] = {
      {"UnterminatedTexts", 'X', false, 0, std::string(16, 'X')},
      {"OversizedEchoes", 'Y', true, 0, "Veltrix"},
      // Stale packets interleave with the echoes: whichever reply matched fills its field.
      {"FloodOfStalePackets", 'Z', false, 400, ""},
      {"HighBytes", 0xFF, false, 0, std::string(16, '?')},
  };
  for (const Case& c : cases) {
    HostRig rig;
    auto model = std::make_shared<fakes::HostilePacketSensorModel>();
    model->fieldByte = c.fieldByte;
    model->oversizedEchoes = c.oversized;
    model->floodPerCommand = c.flood;
    ASSERT_EQ(rig.Attach(model), S_OK) << c.name;
    for (std::size_t out : {std::size_t{4}, std::size_t{1580}, std::size_t{4096}}) {
      const IoResult r = rig.Control(IOCTL_BIOMETRIC_GET_ATTRIBUTES, 0, out);
      ASSERT_EQ(r.status, S_OK) << c.name;
      if (out < 1580) continue;
      EXPECT_EQ(r.information, 1580u);
      const std::string name = Utf16At(r.output, 540);
      if (c.fieldByte == 0xFF) {
        EXPECT_EQ(name.size(), 16u * 3) << c.name;  // sixteen replacement characters
      } else if (c.modelName.empty()) {
        EXPECT_TRUE(name == "Veltrix" || name == std::string(16, static_cast<char>(c.fieldByte))) << name;
      } else {
        EXPECT_EQ(name, c.modelName) << c.name;
      }
      EXPECT_LE(Utf16At(r.output, 1052).size(), 32u * 3) << c.name;
    }
    driver::PacketSensorDevice* packet = rig.Packet();
    ASSERT_NE(packet, nullptr);
    driver::GrayImage image(400, 500);
    packet->ReadImage(image);  // a train of junk packets: bounded by the image
    EXPECT_EQ(rig.Control(IOCTL_BIOMETRIC_RESET, 0, 8).status, S_OK);
    EXPECT_EQ(rig.Control(IOCTL_BIOMETRIC_GET_SENSOR_STATUS, 0, 20).status, S_OK);
  }
}

}  // namespace

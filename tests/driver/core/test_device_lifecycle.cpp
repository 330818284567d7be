// Class object, driver entry, device creation and configuration, hardware
// preparation and release.
#include <gtest/gtest.h>

#include "driver/sensor/fx2_sensor_device.h"
#include "driver/sensor/packet_sensor_device.h"
#include "tests/driver/core/driver_rig.h"
#include "tests/driver/core/log_capture.h"

using fakes::DriverRig;

namespace {

TEST(ClassObject, OnlyTheDriverClassIsServed) {
  const CLSID other = {0xA8164D97, 0x59BE, 0x465E, {0x8A, 0x6A, 0x9C, 0xD9, 0xE8, 0x28, 0x90, 0x58}};
  // Starts as a non-null value, so that the null check below proves the failed call cleared it.
  void* object = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(driver::GetClassObject(other, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(driver::GetClassObject(GUID_NULL, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(driver::GetClassObject(driver::CLSID_BiometricDriver, IID_IClassFactory, nullptr), E_POINTER);

  IClassFactory* first = nullptr;
  IClassFactory* second = nullptr;
  ASSERT_EQ(driver::GetClassObject(driver::CLSID_BiometricDriver, IID_IClassFactory, reinterpret_cast<void**>(&first)),
            S_OK);
  ASSERT_EQ(driver::GetClassObject(driver::CLSID_BiometricDriver, IID_IUnknown, reinterpret_cast<void**>(&second)),
            S_OK);
  // Both requests, one for IClassFactory and one for IUnknown, must lead to the same object. Each
  // still holds its own reference, hence the two releases at the end of the test.
  EXPECT_EQ(static_cast<IUnknown*>(first), static_cast<IUnknown*>(second));  // one factory per process
  // The factory does not pose as the driver object. IDriverEntry is reached through CreateInstance
  // alone.
  EXPECT_EQ(driver::GetClassObject(driver::CLSID_BiometricDriver, IID_IDriverEntry, &object), E_NOINTERFACE);

  IDriverEntry* entry = nullptr;
  // Any non-null outer object asks for aggregation, and the factory itself serves as one here. The
  // call must fail before an object is handed out, so entry is still null after this and the next
  // refusal.
  EXPECT_EQ(
      first->CreateInstance(reinterpret_cast<IUnknown*>(first), IID_IDriverEntry, reinterpret_cast<void**>(&entry)),
      CLASS_E_NOAGGREGATION);
  EXPECT_EQ(first->CreateInstance(nullptr, IID_IWDFDevice, reinterpret_cast<void**>(&entry)), E_NOINTERFACE);
  EXPECT_EQ(entry, nullptr);
  ASSERT_EQ(first->CreateInstance(nullptr, IID_IDriverEntry, reinterpret_cast<void**>(&entry)), S_OK);
  // A count of 0 shows that the caller held the only reference, so the factory keeps none to the
  // objects it creates.
  EXPECT_EQ(entry->Release(), 0u);
  first->Release();
  second->Release();
}

TEST(DeviceAdd, ConfiguresQueueAndInterface) {
  DriverRig rig;
  ASSERT_EQ(rig.AddDevice(), S_OK);
  EXPECT_TRUE(rig.init.powerPolicyOwner);
  EXPECT_NE(rig.device().pnp, nullptr);
  EXPECT_NE(rig.device().queueCallback, nullptr);
  // Parallel dispatch lets a new request arrive while an earlier one is still pending, as a
  // cancel, reset or status query during a capture needs.
  EXPECT_EQ(rig.device().dispatch, WdfIoQueueDispatchParallel);
  EXPECT_EQ(rig.device().dispatchedType, WdfRequestDeviceIoControl);
  EXPECT_EQ(rig.device().interfaceGuid, GUID_DEVINTERFACE_BIOMETRIC_READER);
  EXPECT_TRUE(rig.device().interfaceEnabled);
  // Nothing talks to the sensor before preparation.
  EXPECT_EQ(rig.biometric().sensorDevice(), nullptr);
  EXPECT_EQ(rig.biometric().currentSensorStatus(), 0u);
}

TEST(DeviceAdd, QueueFailureFailsTheDeviceWithoutInterface) {
  DriverRig rig;
  // The framework device exists only inside CreateDevice; fail its queue by
  // preparing the next device through the driver fake.
  struct FailingDriver final : fakes::FakeDriver {
    // The real fake creates the device first, and the queue error is planted in it before the
    // driver sees it. The call itself succeeds, so the failure appears at the driver's next step,
    // creating the queue.
    HRESULT CreateDevice(IWDFDeviceInitialize* init, IUnknown* callback, IWDFDevice** d) override {
      const HRESULT hr = FakeDriver::CreateDevice(init, callback, d);
      device->queueFailure = E_OUTOFMEMORY;
      return hr;
    }
  };
  FailingDriver failing;
  EXPECT_EQ(rig.entry->OnDeviceAdd(&failing, &rig.init), E_OUTOFMEMORY);
  // The interface must be neither created nor enabled, or clients could find a device that has no
  // queue to take their requests.
  EXPECT_FALSE(failing.device->interfaceEnabled);
  EXPECT_EQ(failing.device->interfaceGuid, GUID_NULL);
}

TEST(LogFile, NamedAfterTheFirstDeviceOfTheProcess) {
  fakes::LogCapture log;
  SYSTEMTIME start{};
  start.wYear = 2024;
  start.wMonth = 3;
  start.wDay = 5;
  start.wHour = 7;
  start.wMinute = 8;
  start.wSecond = 9;
  DriverRig rig;
  platform::SimulatedClock clock(start);
  platform::ScopedClock scope(clock);
  ASSERT_EQ(rig.AddDevice(), S_OK);
  // 65 seconds move this clock from 07:08:09 to 07:09:14. A path made anew for the second device
  // would carry 070914, while the expected one keeps 070809.
  clock.Advance(65000);
  DriverRig second;
  ASSERT_EQ(second.AddDevice(), S_OK);
  EXPECT_NE(driver::CurrentLogFilePath().find("wbf_quorvex_20240305_070809.log"), std::string::npos)
      << driver::CurrentLogFilePath();
}

// One row of the family choice: what the USB device reports, and in packet whether
// PacketSensorDevice is expected. False stands for Fx2SensorDevice.
struct FamilyCase {
  const char* name;
  std::uint16_t productId;
  bool descriptorReadable;
  bool packet;
};

class FamilyChoice : public testing::TestWithParam<FamilyCase> {};

TEST_P(FamilyChoice, ByProductId) {
  const FamilyCase& c = GetParam();
  DriverRig rig;
  ASSERT_EQ(rig.AddDevice(), S_OK);
  if (c.productId == 0x0461) {
    rig.MakePacketSensor();
  } else {
    rig.MakeControllerSensor(c.productId);
  }
  rig.device().usb->descriptorReadable = c.descriptorReadable;
  // The time is read from the rig's simulated clock, so the 3 seconds that preparation has to let
  // pass are checked without the test really waiting for them.
  const std::uint64_t before = rig.clock.TickCount64();
  ASSERT_EQ(rig.Prepare(), S_OK);
  EXPECT_GE(rig.clock.TickCount64() - before, 3000u);
  driver::SensorDevice* sensor = rig.biometric().sensorDevice();
  ASSERT_NE(sensor, nullptr);
  EXPECT_EQ(dynamic_cast<driver::PacketSensorDevice*>(sensor) != nullptr, c.packet);
  EXPECT_EQ(dynamic_cast<driver::Fx2SensorDevice*>(sensor) != nullptr, !c.packet);
  EXPECT_EQ(rig.biometric().currentSensorStatus(), WINBIO_SENSOR_READY);
  EXPECT_EQ(rig.device().queue->starts, 1);
  EXPECT_EQ(rig.biometric().speed(), HighSpeed);
}

// The controller family is the fallback: it is chosen for an unknown id, and also for a packet
// sensor whose descriptor cannot be read on the first preparation, when no earlier id is there to
// use. The row names become test names, which may hold no spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Cases, FamilyChoice,
                         testing::Values(FamilyCase{"Packet", 0x0461, true, true},
                                         FamilyCase{"PacketButDescriptorUnreadable", 0x0461, false, false},
                                         FamilyCase{"Controller", 0x0460, true, false},
                                         FamilyCase{"UnknownSensor", 0xBEEF, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Preparation, RepeatedPreparationReplacesTheSensorAndKeepsTheLastDescriptor) {
  DriverRig rig;
  ASSERT_EQ(rig.AddDevice(), S_OK);
  rig.MakePacketSensor();
  ASSERT_EQ(rig.Prepare(), S_OK);
  driver::SensorDevice* first = rig.biometric().sensorDevice();
  ASSERT_NE(dynamic_cast<driver::PacketSensorDevice*>(first), nullptr);

  // Second preparation without release; the descriptor now fails to read,
  // so the product id of the first preparation still applies.
  rig.device().usb->descriptorReadable = false;
  ASSERT_EQ(rig.Prepare(), S_OK);
  EXPECT_NE(dynamic_cast<driver::PacketSensorDevice*>(rig.biometric().sensorDevice()), nullptr);
  EXPECT_EQ(rig.device().queue->starts, 2);

  rig.device().usb->descriptorReadable = true;
  // The pipes are still those of the packet sensor, so the change of class shows that the product
  // id alone decides, and that a readable descriptor replaces the remembered id.
  rig.device().usb->productId = 0x0001;
  ASSERT_EQ(rig.Prepare(), S_OK);
  EXPECT_NE(dynamic_cast<driver::Fx2SensorDevice*>(rig.biometric().sensorDevice()), nullptr);
}

struct PrepareFailureCase {
  const char* name;
  int pipes;  // interrupt pipes to add
  bool usb;
  HRESULT result;
  const char* logLine;
};

class PreparationFailure : public testing::TestWithParam<PrepareFailureCase> {};

TEST_P(PreparationFailure, DeviceDoesNotStart) {
  const PrepareFailureCase& c = GetParam();
  fakes::LogCapture log;
  DriverRig rig;
  ASSERT_EQ(rig.AddDevice(), S_OK);
  rig.device().isUsb = c.usb;
  for (int i = 0; i < c.pipes; ++i) rig.device().AddPipe(i % 2 == 0, UsbdPipeTypeInterrupt);
  EXPECT_EQ(rig.Prepare(), c.result);
  // A failed preparation leaves the device as it was after being added: no sensor object, status 0
  // and a queue that was never started.
  EXPECT_EQ(rig.biometric().sensorDevice(), nullptr);
  EXPECT_EQ(rig.biometric().currentSensorStatus(), 0u);
  EXPECT_EQ(rig.device().queue->starts, 0);
  EXPECT_TRUE(log.Contains(c.logLine)) << log.Text();
  EXPECT_TRUE(log.Contains("CreateUsbIoTargets failed")) << log.Text();
}

// "NotUsb" has the correct two pipes, so nothing but the missing USB interface can make it fail.
// 0x80004002 in its log line is E_NOINTERFACE.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreparationFailure,
    testing::Values(PrepareFailureCase{"ThreeEndpoints", 3, true, E_UNEXPECTED, "NumEndPoints = 3 out of 2"},
                    PrepareFailureCase{"NoEndpoints", 0, true, E_UNEXPECTED, "Unexpected Endpoints"},
                    PrepareFailureCase{"NotUsb", 2, false, E_NOINTERFACE, "QueryInterface failed (0x80004002)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Release, StopsTheQueueAndDeletesTheTarget) {
  fakes::LogCapture log;
  DriverRig rig;
  ASSERT_EQ(rig.AddDevice(), S_OK);
  rig.MakePacketSensor();
  ASSERT_EQ(rig.Prepare(), S_OK);
  EXPECT_EQ(rig.ReleaseHardware(), S_OK);
  EXPECT_EQ(rig.device().queue->stops, 1);
  EXPECT_EQ(rig.device().usb->deletes, 1);
  // The line break is part of the searched text, so nothing may follow these words on their log
  // line.
  EXPECT_TRUE(log.Contains("[OnReleaseHardware]\n"));
  EXPECT_TRUE(log.Contains("OnReleaseHardware done\n"));
  // Prepared again after a release, the device works as before.
  ASSERT_EQ(rig.Prepare(), S_OK);
  EXPECT_NE(rig.biometric().sensorDevice(), nullptr);
}

}  // namespace

// Firmware update time through the driver in the framework host, on the
// simulators (their own delays are nil, so what is measured is the driver's,
// the host's and the transport's work):
//   BM_UpdateFamilyA  a 64 KiB EEPROM image: the helper download, then 64
//                     chunks of 1 KiB through the helper's EEPROM request.
//   BM_UpdateFamilyB  a 1 MiB firmware package: listing, CRC, then 2 073
//                     data packets of 512 bytes.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "driver/core/biometric_driver.h"
#include "host/umdf/umdf_host.h"
#include "host/usb/simulated_device.h"
#include "platform/clock.h"
#include "platform/winbio_types.h"
#include "sim/sensors/family_b_sensor.h"
#include "sim/sensors/fx2_controller.h"
#include "testsupport/fx2_test_device.h"
#include "testsupport/package_files.h"

namespace {

struct UpdateBench {
  platform::SimulatedClock clock;
  platform::ScopedClock scope{clock};
  host::umdf::UmdfHost host;
  std::shared_ptr<host::umdf::DeviceNode> node;
  std::unique_ptr<host::umdf::DeviceHandle> handle;

  explicit UpdateBench(std::shared_ptr<host::usb::DeviceModel> model) {
    clock.AutoAdvanceWaits(true);
    IClassFactory* factory = nullptr;
    driver::GetClassObject(driver::CLSID_BiometricDriver, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    IDriverEntry* entry = nullptr;
    factory->CreateInstance(nullptr, IID_IDriverEntry, reinterpret_cast<void**>(&entry));
    factory->Release();
    host.UseDriver(entry);
    entry->Release();
    host.AddDevice(std::make_shared<host::usb::SimulatedUsbDevice>(std::move(model)), &node);
    host.PrepareHardware(*node);
    host.Open(GUID_DEVINTERFACE_BIOMETRIC_READER, &handle, host::umdf::ClientIdentity::Service());
  }
  ~UpdateBench() {
    handle.reset();
    host.Shutdown();
  }
  bool Update(const std::string& path) {
    std::vector<std::uint8_t> packet = {2, 0, static_cast<std::uint8_t>(path.size()),
                                        static_cast<std::uint8_t>(path.size() >> 8)};
    packet.insert(packet.end(), path.begin(), path.end());
    return handle->Control(IOCTL_BIOMETRIC_VENDOR, packet, 64).status == S_OK;
  }
};

void BM_UpdateFamilyA(benchmark::State& state) {
  vendortest::TempDir dir;
  const std::string path = dir.File("eeprom.bin");
  std::vector<std::uint8_t> image = sim::Fx2Controller::BootImage(0x0201, std::vector<std::uint8_t>(12000, 0x5A));
  image.resize(65536, 0xA5);
  vendortest::WriteBytes(path, image);
  auto controller = std::make_shared<sim::Fx2Controller>();
  UpdateBench bench(std::make_shared<vendortest::Fx2TestDevice>(controller));
  for (auto _ : state) {
    if (!bench.Update(path)) state.SkipWithError("update failed");
    state.PauseTiming();
    controller->Reenumerate();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 65536);
}
BENCHMARK(BM_UpdateFamilyA)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UpdateFamilyB(benchmark::State& state) {
  vendortest::TempDir dir;
  const std::string path = dir.File("fw.zip");
  vendortest::WritePackage(path, {"KRX3_A01.bin", "vWork_1.1.0", "image.bin"}, (1 << 20) / 3 + 1);
  auto sensor = std::make_shared<sim::FamilyBSensor>();
  UpdateBench bench(sensor);
  for (auto _ : state) {
    if (!bench.Update(path)) state.SkipWithError("update failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(vendortest::ReadBytes(path).size()));
}
BENCHMARK(BM_UpdateFamilyB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

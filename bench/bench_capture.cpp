// Capture speed of the packet family through the driver in the framework host,
// on a simulated sensor that takes its image at once (its own delays are
// left out):
//   BM_TouchToCompletion  real clock: from the finger's arrival to the
//                         completed request, the driver's polling and settle
//                         times included; counters give the capture load
//                         thread's processor time per capture.
//   BM_CaptureWork        simulated clock: every wait passes at once, what is
//                         left is the driver's and the transport's own work.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "driver/core/biometric_driver.h"
#include "driver/core/load_thread.h"
#include "host/umdf/umdf_host.h"
#include "host/usb/simulated_device.h"
#include "platform/clock.h"
#include "platform/winbio_types.h"
#include "sim/sensors/family_b_sensor.h"
#include "testsupport/capture_parameters.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Bench {
  std::shared_ptr<sim::FamilyBSensor> sensor;
  std::shared_ptr<host::usb::SimulatedUsbDevice> usb;
  host::umdf::UmdfHost host;
  std::shared_ptr<host::umdf::DeviceNode> node;
  std::unique_ptr<host::umdf::DeviceHandle> handle;
  std::vector<std::uint8_t> params;

  Bench() {
    sim::FamilyBOptions options;
    options.captureTime = sim::Millis(0);
    options.images = [](int, int, bool) { return std::vector<std::uint8_t>(400 * 500, 90); };
    sensor = std::make_shared<sim::FamilyBSensor>(sim::FingerScript(), options);
    usb = std::make_shared<host::usb::SimulatedUsbDevice>(sensor);
    IClassFactory* factory = nullptr;
    driver::GetClassObject(driver::CLSID_BiometricDriver, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    IDriverEntry* entry = nullptr;
    factory->CreateInstance(nullptr, IID_IDriverEntry, reinterpret_cast<void**>(&entry));
    factory->Release();
    host.UseDriver(entry);
    entry->Release();
    host.AddDevice(usb, &node);
    host.PrepareHardware(*node);
    host.Open(GUID_DEVINTERFACE_BIOMETRIC_READER, &handle);
    params = sensortest::CaptureParameters();
  }
  ~Bench() {
    handle.reset();
    host.Shutdown();
  }
  std::shared_ptr<host::umdf::PendingIo> Submit() {
    return handle->Submit(IOCTL_BIOMETRIC_CAPTURE_DATA, params, 400 * 500 + 56 + 104);
  }
};

void BM_TouchToCompletion(benchmark::State& state) {
  Bench bench;  // the driver's 3 s preparation happens here, untimed
  const std::uint64_t cpuBefore = driver::CaptureLoadThread::TotalCpuMicroseconds();
  double total = 0;
  for (auto _ : state) {
    bench.sensor->SetScript(sim::FingerScript());
    auto io = bench.Submit();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // polling under way
    bench.sensor->SetScript(sim::FingerScript().Place(bench.usb->Now()));
    const auto touched = Clock::now();
    const host::umdf::IoResult r = io->Wait();
    const double seconds = std::chrono::duration<double>(Clock::now() - touched).count();
    if (r.status != S_OK) state.SkipWithError("capture failed");
    state.SetIterationTime(seconds);
    total += seconds;
  }
  const double captures = static_cast<double>(state.iterations());
  state.counters["load_cpu_ms"] =
      static_cast<double>(driver::CaptureLoadThread::TotalCpuMicroseconds() - cpuBefore) / 1000.0 / captures;
  state.counters["touch_to_done_ms"] = total * 1000.0 / captures;
}
BENCHMARK(BM_TouchToCompletion)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_CaptureWork(benchmark::State& state) {
  platform::SimulatedClock clock;
  clock.AutoAdvanceWaits(true, 1);
  platform::ScopedClock scope(clock);
  Bench bench;
  bench.sensor->SetScript(sim::FingerScript().Place(sim::Millis(0)));
  const std::uint64_t cpuBefore = driver::CaptureLoadThread::TotalCpuMicroseconds();
  for (auto _ : state) {
    const host::umdf::IoResult r = bench.Submit()->Wait();
    if (r.status != S_OK) state.SkipWithError("capture failed");
  }
  state.counters["load_cpu_ms"] = static_cast<double>(driver::CaptureLoadThread::TotalCpuMicroseconds() - cpuBefore) /
                                  1000.0 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CaptureWork)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

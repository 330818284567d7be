// Biometric driver requests of any control code, with any input and output
// sizes, in any order, to the driver in the framework host on a simulated
// family B sensor with a finger on it. Every request must complete exactly once
// with an answer that fits its buffer.
#include <chrono>

#include "fuzz/driver_host_rig.h"
#include "fuzz/request_stream.h"
#include "sim/sensors/family_b_sensor.h"

namespace {

using namespace std::chrono_literals;

fuzzing::DriverHostRig& Rig() {
  static fuzzing::DriverHostRig* rig = [] {
    sim::FamilyBOptions options;
    options.images = [](int, int, bool) { return std::vector<std::uint8_t>(400 * 500, 90); };
    options.captureTime = 50ms;
    auto sensor = std::make_shared<sim::FamilyBSensor>(sim::FingerScript().Place(0ms), options);
    auto* made = new fuzzing::DriverHostRig(sensor);
    if (!made->prepared()) fuzzing::Broken("the simulated sensor was not prepared");
    return made;
  }();
  return *rig;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::ByteReader in(data, size);
  auto& rig = Rig();
  for (int i = 0; i < 4 && in.left() > 0; ++i) {
    const fuzzing::FuzzRequest r = fuzzing::NextRequest(in, fuzzing::kWbdiCodes);
    rig.Send(r.code, r.input, r.outputSize);
  }
  return 0;
}

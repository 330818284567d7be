// One vendor control packet (type, payload length, payload and trailing data)
// on a vendor control code, to the driver in the framework host on a simulated
// family B sensor. The packet must be answered once, inside its output buffer.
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
    auto* made = new fuzzing::DriverHostRig(std::make_shared<sim::FamilyBSensor>(sim::FingerScript(), options));
    if (!made->prepared()) fuzzing::Broken("the simulated sensor was not prepared");
    return made;
  }();
  return *rig;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // u16 code bits, u16 output size, then the packet.
  fuzzing::ByteReader in(data, size);
  // Every code with all bits of 0x00442000 set reaches the control unit.
  const std::uint32_t code = 0x00442000u | (in.U16() & 0xDFFFu);
  const std::size_t outputSize = in.U16() % 1025;
  const std::vector<std::uint8_t> packet = in.Bytes(in.left());
  Rig().Send(code, packet, outputSize);
  return 0;
}

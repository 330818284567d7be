// A family A sensor whose answers the fuzz input bends: the simulated optical
// sensor (a finger on the prism from the start) answers every request, and
// each step of the input decides what the driver gets instead — the answer,
// other reply bytes of any length, a stall, a time-out or the device vanishing
// — and what becomes of each frame on the bulk endpoint (kept, cut short,
// overwritten in part, dropped). The driver prepares the device, reports its
// attributes, captures (exposure cycles, compensation, liveness), reports
// status and resets; every request must complete once, inside its buffer.
// When the input is used up the sensor answers as itself.
#include "fuzz/byte_reader.h"
#include "fuzz/driver_host_rig.h"
#include "fuzz/family_a_script.h"
#include "fuzz/request_stream.h"
#include "sim/sensors/family_a_sensor.h"

namespace {

using host::usb::ModelOutput;
using host::usb::TransferResult;
using host::usb::UsbStatus;
using namespace std::chrono_literals;

using namespace fuzzing;

// A cheap finger plane: ridges as a grating, so that no generator runs per input.
std::vector<std::uint8_t> GratingPlane(int finger, int, bool) {
  std::vector<std::uint8_t> plane(static_cast<std::size_t>(sim::kFingerPlaneWidth) * sim::kFingerPlaneHeight);
  for (int y = 0; y < sim::kFingerPlaneHeight; ++y) {
    for (int x = 0; x < sim::kFingerPlaneWidth; ++x) {
      const int phase = (x * (2 + finger % 3) + y * 3) % 18;
      plane[static_cast<std::size_t>(y) * sim::kFingerPlaneWidth + x] = phase < 9 ? 60 : 200;
    }
  }
  return plane;
}

class BentFamilyA final : public host::usb::DeviceModel {
 public:
  BentFamilyA(const std::uint8_t* data, std::size_t size)
      : in_(data, size), sensor_(sim::FingerScript().Place(0ms), Options()) {}

  host::usb::DeviceDescriptor Descriptor() const override { return sensor_.Descriptor(); }
  std::vector<host::usb::InterfaceInfo> Interfaces() const override { return sensor_.Interfaces(); }
  host::usb::UsbSpeed Speed() const override { return sensor_.Speed(); }
  std::string Name() const override { return "bent-a"; }

  TransferResult OnControl(const host::usb::SetupPacket& setup, std::span<std::uint8_t> data, host::usb::SimMillis now,
                           ModelOutput& out) override {
    if (in_.left() == 0) return sensor_.OnControl(setup, data, now, out);
    switch (in_.U8() % kControlKinds) {
      case kAnswer:
        break;
      case kOtherBytes: {
        TransferResult r = sensor_.OnControl(setup, data, now, out);
        const auto bytes = in_.Bytes(in_.U16() % (data.size() + 1));
        std::copy(bytes.begin(), bytes.end(), data.begin());
        r.transferred = std::max(r.transferred, bytes.size());
        BendFrames(out);
        return r;
      }
      case kStall:
        return {UsbStatus::kStall, 0};
      case kTimeout:
        return {UsbStatus::kTimeout, 0};
      default:
        out.vanish = true;
        return {UsbStatus::kNoDevice, 0};
    }
    const TransferResult r = sensor_.OnControl(setup, data, now, out);
    BendFrames(out);
    return r;
  }

  TransferResult OnOut(std::uint8_t endpoint, std::span<const std::uint8_t> data, host::usb::SimMillis now,
                       ModelOutput& out) override {
    return sensor_.OnOut(endpoint, data, now, out);
  }

 private:
  static sim::FamilyAOptions Options() {
    sim::FamilyAOptions options;
    options.images = GratingPlane;
    return options;
  }

  void BendFrames(ModelOutput& out) {
    auto& packets = out.packets;
    for (auto it = packets.begin(); it != packets.end() && in_.left() > 0;) {
      std::vector<std::uint8_t>& bytes = it->second.bytes;
      switch (in_.U8() % kFrameKinds) {
        case kCut:
          bytes.resize(std::min<std::size_t>(bytes.size(), in_.U32() % (bytes.size() + 1)));
          break;
        case kOverwrite: {
          const std::size_t at = bytes.empty() ? 0 : in_.U32() % bytes.size();
          const auto patch = in_.Bytes(std::min<std::size_t>(in_.U16(), bytes.size() - at));
          std::copy(patch.begin(), patch.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        }
        case kDrop:
          it = packets.erase(it);
          continue;
        default:
          break;
      }
      ++it;
    }
  }

  fuzzing::ByteReader in_;
  sim::FamilyASensor sensor_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::DriverHostRig rig(std::make_shared<BentFamilyA>(data, size));
  if (!rig.prepared()) return 0;
  rig.RunServiceSession(fuzzing::CaptureParameters(), fuzzing::kFamilyACaptureAnswer);
  return 0;
}

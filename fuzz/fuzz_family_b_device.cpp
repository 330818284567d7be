// A family B sensor whose every answer comes from the fuzz input: each command
// the driver sends is answered by the next step of the input (a well-formed
// echo with any status and reply bytes, raw bytes of any length, silence, or an
// image train with one damaged packet). The driver prepares the device, reports
// its attributes, captures, reports status and resets; every request must
// complete once, inside its buffer, whatever the sensor says. When the input is
// used up the sensor answers plain echoes with status 0.
#include <chrono>
#include <mutex>

#include "fuzz/driver_host_rig.h"
#include "fuzz/family_b_script.h"
#include "fuzz/byte_reader.h"
#include "fuzz/request_stream.h"
#include "sim/sensors/packet_protocol.h"

namespace {

using namespace std::chrono_literals;
using host::usb::ModelOutput;
using host::usb::TransferResult;
using host::usb::UsbStatus;
using namespace fuzzing;

class ScriptedFamilyB final : public host::usb::DeviceModel {
 public:
  ScriptedFamilyB(const std::uint8_t* data, std::size_t size) : in_(data, size) {}

  host::usb::DeviceDescriptor Descriptor() const override {
    host::usb::DeviceDescriptor d;
    d.idVendor = sim::kFamilyBVendorId;
    d.idProduct = sim::kFamilyBProductId;
    return d;
  }
  std::vector<host::usb::InterfaceInfo> Interfaces() const override {
    host::usb::InterfaceInfo i;
    i.endpoints = {host::usb::EndpointInfo{sim::kInterruptOutEndpoint, host::usb::EndpointType::kInterrupt, 512, 1},
                   host::usb::EndpointInfo{sim::kInterruptInEndpoint, host::usb::EndpointType::kInterrupt, 512, 1}};
    return {i};
  }
  std::string Name() const override { return "scripted-b"; }

  TransferResult OnControl(const host::usb::SetupPacket&, std::span<std::uint8_t> data, host::usb::SimMillis,
                           ModelOutput&) override {
    if (in_.left() == 0) return {UsbStatus::kOk, data.size()};
    const bool stall = in_.U8() & 1;
    const auto bytes = in_.Bytes(data.size());
    std::copy(bytes.begin(), bytes.end(), data.begin());
    return {stall ? UsbStatus::kStall : UsbStatus::kOk, bytes.size()};
  }

  TransferResult OnOut(std::uint8_t, std::span<const std::uint8_t> data, host::usb::SimMillis,
                       ModelOutput& out) override {
    if (data.size() < sim::kPacketHeadSize) return {UsbStatus::kOk, data.size()};
    const sim::CommandHead head = sim::ReadHead(data);
    if (in_.left() == 0) {
      out.Queue(sim::kInterruptInEndpoint, Echo(head, 0, {}));
      return {UsbStatus::kOk, data.size()};
    }
    switch (in_.U8() % kReplyKinds) {
      case kEcho: {  // a well-formed echo with any status and reply bytes
        const auto status = static_cast<std::int8_t>(in_.U8());
        out.Queue(sim::kInterruptInEndpoint, Echo(head, status, in_.Bytes(in_.U16() % 507)));
        break;
      }
      case kRaw:  // any bytes at all
        out.Queue(sim::kInterruptInEndpoint, in_.Bytes(in_.U16() % 701));
        break;
      case kSilence:
        break;
      case kImage:  // the echo, then an image train with one packet replaced by input bytes
        out.Queue(sim::kInterruptInEndpoint, Echo(head, 0, {}));
        QueueImage(out);
        break;
      default:  // the write itself fails
        return {in_.U8() & 1 ? UsbStatus::kStall : UsbStatus::kTimeout, 0};
    }
    return {UsbStatus::kOk, data.size()};
  }

 private:
  static std::vector<std::uint8_t> Echo(const sim::CommandHead& head, std::int8_t status,
                                        const std::vector<std::uint8_t>& reply) {
    const sim::Packet p = sim::MakeEcho(head, status, reply);
    return {p.begin(), p.end()};
  }
  void QueueImage(ModelOutput& out) {
    constexpr int kPackets = (sim::kImageWidth * sim::kImageHeight + 505) / 506;
    const int damaged = in_.U16() % (kPackets + 2);
    const std::uint8_t grey = in_.U8();
    const std::vector<std::uint8_t> payload(506, grey);
    for (int i = 0; i < kPackets; ++i) {
      if (i == damaged) {
        out.Queue(sim::kInterruptInEndpoint, in_.Bytes(in_.U16() % 601));
        continue;
      }
      const std::size_t left = static_cast<std::size_t>(sim::kImageWidth * sim::kImageHeight) - i * 506u;
      out.Queue(sim::kInterruptInEndpoint,
                sim::MakeImageDataPacket(static_cast<std::uint16_t>(i), i + 1 == kPackets,
                                         std::span(payload).first(std::min<std::size_t>(506, left))));
    }
  }

  fuzzing::ByteReader in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::DriverHostRig rig(std::make_shared<ScriptedFamilyB>(data, size));
  if (!rig.prepared()) return 0;
  rig.RunServiceSession(fuzzing::CaptureParameters(), fuzzing::kFamilyBCaptureAnswer);
  return 0;
}

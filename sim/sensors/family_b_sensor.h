// A simulated family B sensor: the sensor's side of the 512-byte command-packet
// protocol on its two interrupt endpoints, auto-capture driven by a scripted finger,
// image delivery in data packets, device information, USB type and reboot, firmware
// reception, and injected faults. Plug it into host::usb::SimulatedUsbDevice.
//
// Capture, as the sensor sees it:
//   idle --start--> armed --finger held for captureTime--> image ready
//   stop ends arming (an image already taken stays readable); start discards it.
//   "read image" answers its echo and then the image in 506-byte payloads, the last
//   packet flagged; without an image it answers kStatusNoImage.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "host/usb/simulated_device.h"
#include "sim/sensors/finger_script.h"
#include "sim/sensors/packet_protocol.h"

namespace sim {

enum class FaultKind {
  kStatus,               // the command is refused with status `value` (not carried out)
  kWrongEcho,            // carried out, but the echo is wrong: value 0 echo bit missing,
                         // 1 S1 differs, 2 S2 differs
  kStaleReply,           // an old echo is queued before the right one
  kNoReply,              // the command is lost: no effect, no echo (the host times out)
  kLateReply,            // carried out; the echo (and data) appear `value` ms later
  kVanish,               // the device disappears; on "read image" after `value` packets
  kShortImagePacket,     // image packet number `packet` carries only `value` payload bytes
  kEarlyLastPacket,      // image packet number `packet` claims to be the last one
  kDroppedImagePacket,   // image packet number `packet` is never sent
  kExtraImagePackets,    // `value` more packets follow the last one
  kBlankImage,           // the image delivered is all white
  kFirmwarePacketLost,   // firmware data packet number `packet` is lost on the way
  kFirmwarePacketStall,  // firmware data packet number `packet` is refused (the write stalls)
};

// A fault applied to matching commands: the first `skip` pass untouched, then
// `count` of them get the fault (-1: all later ones).
struct FaultRule {
  FaultKind kind = FaultKind::kStatus;
  Command command = Command::kUnknown;  // kUnknown: every command
  int skip = 0;
  int count = 1;
  int value = 0;
  int packet = 0;
};

// Convenience: the start command is refused as not ready `times` times.
FaultRule NotReady(int times);

// Pixels of a 400 x 500 image of one touch; supplied by the fingerprint generator.
using ImageSource = std::function<std::vector<std::uint8_t>(int finger, int impression, bool fake)>;
// Impressions of sim/fingers for the set `seed`, cached per touch.
ImageSource GeneratedFingerprints(std::uint64_t seed);
// The same at another image size (the family A finger plane is 300 x 433).
ImageSource GeneratedFingerprints(std::uint64_t seed, int width, int height);

struct FamilyBOptions {
  std::string name = "Veltrix K3";        // at most 16 bytes reach the host
  std::string serial = "QX-0461-000123";  // at most 32 bytes
  std::string version = "2.15.7";         // at most 8 bytes
  std::string extra = "B1";               // at most 8 bytes
  std::uint16_t vendorId = kFamilyBVendorId;
  std::uint16_t productId = kFamilyBProductId;
  std::uint8_t usbType = 1;
  std::uint8_t touchValue = 0x64;    // answered while a finger is on
  Millis captureTime{400};           // finger held this long after start
  std::uint8_t fwProtocolMajor = 1;  // (0,1) v1.0, (1,1) v1.1
  std::uint8_t fwProtocolMinor = 1;
  ImageSource images;  // empty: GeneratedFingerprints(1)
};

class FamilyBSensor final : public host::usb::DeviceModel {
 public:
  explicit FamilyBSensor(FingerScript script = {}, FamilyBOptions options = {});

  // ---- set-up (any time, from any thread) ----
  void AddFault(const FaultRule& rule);
  void ClearFaults();
  void SetScript(FingerScript script);

  // ---- what happened ----
  enum class CaptureState { kIdle, kArmed, kImageReady };
  struct Exchange {
    Millis at{0};
    Command command = Command::kUnknown;
    std::uint16_t s2 = 0;
    std::int8_t status = 0;  // as answered (before echo corruption)
    bool answered = true;    // false when lost or the device vanished
  };
  std::vector<Exchange> History() const;
  int CountOf(Command command) const;
  CaptureState State() const;
  std::uint8_t UsbType() const;
  int Reboots() const;
  // The touch of the image held for reading, if any.
  std::optional<FingerState> CapturedTouch() const;
  // The pixels the last "read image" put on the wire (before packet faults).
  std::vector<std::uint8_t> LastImageSent() const;
  // Firmware received by the last completed update; empty if none.
  std::vector<std::uint8_t> ReceivedFirmware() const;
  // The firmware version the sensor reports (changes with a completed update).
  std::string Version() const;
  // Firmware updates the sensor took.
  int Updates() const;

  // ---- DeviceModel ----
  host::usb::DeviceDescriptor Descriptor() const override;
  std::vector<host::usb::InterfaceInfo> Interfaces() const override;
  host::usb::UsbSpeed Speed() const override { return host::usb::UsbSpeed::kFull; }
  std::string Name() const override { return "family-b"; }
  host::usb::TransferResult OnControl(const host::usb::SetupPacket& setup, std::span<std::uint8_t> data,
                                      host::usb::SimMillis now, host::usb::ModelOutput& out) override;
  host::usb::TransferResult OnOut(std::uint8_t endpoint, std::span<const std::uint8_t> data, host::usb::SimMillis now,
                                  host::usb::ModelOutput& out) override;

 private:
  struct ActiveFaults;
  void HandleCommand(const CommandHead& head, std::span<const std::uint8_t> packet, Millis now,
                     host::usb::ModelOutput& out);
  // False when the packet is refused (the write stalls).
  bool HandleFirmwareData(std::span<const std::uint8_t> packet);
  bool FirmwarePacketFault(FaultKind kind, int packet);
  std::int8_t Execute(Command command, const CommandHead& head, std::span<const std::uint8_t> packet, Millis now,
                      std::vector<std::uint8_t>& reply);
  void UpdateCapture(Millis now);
  void QueueImage(const ActiveFaults& faults, Millis visibleAt, host::usb::ModelOutput& out);
  const std::vector<std::uint8_t>& ImageOf(const FingerState& touch);

  mutable std::mutex mutex_;
  FingerScript script_;
  FamilyBOptions options_;
  std::vector<FaultRule> faults_;
  std::vector<int> faultSeen_;
  std::vector<Exchange> history_;
  std::optional<Packet> lastEcho_;
  CaptureState state_ = CaptureState::kIdle;
  Millis armedAt_{0};
  std::optional<FingerState> captured_;
  std::uint8_t usbType_ = 1;
  std::optional<std::uint8_t> pendingUsbType_;
  int reboots_ = 0;
  std::vector<std::uint8_t> lastImage_;
  std::map<std::tuple<int, int, bool>, std::vector<std::uint8_t>> imageCache_;
  // Firmware reception.
  bool fwUpdating_ = false;
  std::uint32_t fwSize_ = 0;
  std::uint16_t fwCrc_ = 0;
  std::vector<std::uint8_t> fwBytes_;
  std::vector<std::uint8_t> fwReceived_;
  int fwPackets_ = 0;       // data packets seen since the start command
  bool fwDamaged_ = false;  // a packet beyond the announced size or out of order
  int updates_ = 0;
};

// The version a firmware package announces in an entry name "vWork_<version>"
// (the name stands in the archive's directories as plain text); empty if none.
std::string AnnouncedVersion(std::span<const std::uint8_t> package);

// CRC-16/XMODEM, as the sensor checks a received firmware image.
std::uint16_t FirmwareCrc16(std::span<const std::uint8_t> bytes);

}  // namespace sim

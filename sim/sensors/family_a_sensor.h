// A simulated family A sensor: a bare optical module behind an FX2-class USB
// controller. The controller side answers the vendor requests (status bytes,
// integration time, lights, EEPROM window, identification texts, 256k mode)
// and delivers raw frames on its bulk IN endpoint. The module side renders
// what the prism shows: a generated finger seen through the inverse of the
// driver's own distortion maps for the calibration in the EEPROM (mirrored as
// the module sees it), under uneven illumination, over the residue of the
// empty sensor, darker the longer the programmed integration time.
//
// Frame cycle: after each frame-done handshake (request 0xEF) the module
// exposes for a few status reads, more with a longer integration value
// (status byte 0 = 1, busy), then holds a frame (status byte 0 = 2). A status read (0xE0) that
// reports a held frame puts it on the bulk endpoint, once per cycle; the
// background status read (0xE1) always does. Touch: bit 0 of status byte 3.
//
// Firmware: the USB controller (Fx2Controller) takes every control request
// after the hooks and before the module. It holds and releases its CPU,
// takes the helper firmware into RAM and, with the helper running, writes its
// boot EEPROM; at the next enumeration (Reenumerate, a re-plug) it boots that
// EEPROM, and the module answers with the booted firmware's version (from
// 1.3.0 down: old firmware) or, when nothing boots, not at all.
//
// Two EEPROMs sit on the controller's I2C bus: the module's calibration
// EEPROM (8 KiB, device 0x57, the one the EEPROM read set-up 0xD6 names as
// 0xAE), which holds the sensor window, the nominal integration time and the
// setting block and which no firmware update touches; and the controller's
// boot EEPROM (64 KiB, device 0x51), which holds the firmware image and which
// the helper writes.
//
// Extension point: SetVendorHook adds or overrides vendor requests; requests
// that neither a hook, the controller nor the module answers go to
// OnOtherVendorRequest, which stalls. The calibration EEPROM can be replaced
// whole (SetEeprom) or written in place (WriteEeprom).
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
#include "sim/sensors/family_b_sensor.h"
#include "sim/sensors/finger_script.h"
#include "sim/sensors/fx2_controller.h"

namespace sim {

inline constexpr std::uint16_t kFamilyAVendorId = 0x2F1A;
inline constexpr std::uint16_t kFamilyAProductId = 0x0460;
inline constexpr std::uint8_t kFrameInEndpoint = 0x82;
inline constexpr std::uint8_t kFrameOutEndpoint = 0x02;
inline constexpr int kRawWidth = 1240, kRawHeight = 422;
inline constexpr int kHalfRawWidth = 640, kHalfRawHeight = 408;
inline constexpr std::size_t kEepromBytes = 8192;
// The finger plane as the driver delivers it before cropping (300 x 433);
// the delivered 300 x 400 image is its rows 16..415.
inline constexpr int kFingerPlaneWidth = 300, kFingerPlaneHeight = 433;
inline constexpr int kDeliveredTop = 16;

// Calibration of the module: the sensor window the driver reads from the
// EEPROM (scales and offsets of the distortion grid), the nominal
// integration time and the sensor setting block.
struct ModuleCalibration {
  std::int32_t scaleX = 357, scaleY = 352;
  std::int32_t offsetX = 0, offsetY = 0;
  std::int32_t normalIntegration = 450;  // stored as value - 100
  std::array<std::uint8_t, 4> setting = {0x00, 0x96, 0x00, 0x96};
};

// An EEPROM image programmed with the calibration, or blank (all 0xFF, the
// driver's defaults path: scales 312, offsets 0 and 13, normal value 450).
std::vector<std::uint8_t> ProgrammedEeprom(const ModuleCalibration& calibration);
std::vector<std::uint8_t> BlankEeprom();

// A boot EEPROM image of the module's firmware at a version "J.M.N" (what a
// firmware update of this family writes), with codeBytes of program. The
// simulated module does not run the program: its bytes fill the image as a
// real firmware's would, so the image has a real image's size.
std::vector<std::uint8_t> FamilyAFirmwareImage(const std::string& version, std::size_t codeBytes = 6000);

enum class FamilyAFaultKind {
  kStall,       // the request (or every request when request is 0) stalls
  kVanish,      // the device disappears at the request
  kShortFrame,  // a frame carries only `value` bytes
  kNoFrame,     // the module reports a frame but none comes
  kStuckBusy,   // the frame status stays busy
};

// Applied to matching requests: the first `skip` pass untouched, then `count`
// of them get the fault (-1: all later ones). Frame faults count frames.
struct FamilyAFault {
  FamilyAFaultKind kind = FamilyAFaultKind::kStall;
  std::uint8_t request = 0;  // 0: any
  int skip = 0;
  int count = 1;
  int value = 0;
};

// Pixels of a cast of a finger in a material, as the finger plane shows it.
using CastSource = std::function<std::vector<std::uint8_t>(int finger, int impression, SpoofMaterial material)>;
// Casts of the generated fingers of the set `seed`.
CastSource GeneratedCasts(std::uint64_t seed, int width, int height);

struct FamilyAOptions {
  std::string name = "KESTREL8";          // at most 8 bytes reach the host
  std::string serial = "KA-0460-000217";  // at most 32 bytes
  std::string version = "1.3.1";          // of the firmware first in the boot EEPROM; 1.3.0 and older: old firmware
  std::uint16_t vendorId = kFamilyAVendorId;
  std::uint16_t productId = kFamilyAProductId;
  bool wideFrames = true;  // 256k (half-width) frames available
  ModuleCalibration calibration;
  // The EEPROM image; empty: ProgrammedEeprom(calibration).
  std::vector<std::uint8_t> eeprom;
  // The boot EEPROM; empty: FamilyAFirmwareImage(version).
  std::vector<std::uint8_t> bootEeprom;
  // 300 x 433 finger-plane images of a touch; empty: generated fingers of set 1.
  ImageSource images;
  // Finger-plane images of scripted casts; empty: generated casts of set 1 when `images`
  // is empty too, otherwise `images` asked for a fake.
  CastSource casts;
  std::uint64_t noiseSeed = 1;
};

class FamilyASensor : public host::usb::DeviceModel {
 public:
  explicit FamilyASensor(FingerScript script = {}, FamilyAOptions options = {});
  ~FamilyASensor() override;

  // ---- set-up (any time, from any thread) ----
  void AddFault(const FamilyAFault& fault);
  void ClearFaults();
  void SetScript(FingerScript script);
  // Answers request (vendor type, either direction) before the module does.
  // Returning nullopt lets the module (or OnOtherVendorRequest) answer.
  // Hooks run with the sensor's lock held and may call its public methods.
  using VendorHook = std::function<std::optional<host::usb::TransferResult>(
      const host::usb::SetupPacket&, std::span<std::uint8_t>, host::usb::SimMillis, host::usb::ModelOutput&)>;
  void SetVendorHook(std::uint8_t request, VendorHook hook);
  void SetEeprom(std::vector<std::uint8_t> image);
  void WriteEeprom(std::size_t address, std::span<const std::uint8_t> bytes);
  std::vector<std::uint8_t> Eeprom() const;
  // The USB controller: its boot EEPROM, CPU state and firmware faults.
  Fx2Controller& Controller() { return controller_; }
  // The sensor is plugged in again: the controller boots its EEPROM, the
  // module starts afresh (integration time, lights, frame mode).
  void Reenumerate();

  // ---- what happened ----
  int CountOf(std::uint8_t request) const;
  std::vector<std::uint8_t> Requests() const;
  std::int32_t Exposure() const;  // the integration value last programmed
  bool WideFrames() const;        // 256k mode switched on
  bool Backlight() const;
  int FramesSent() const;
  std::optional<FingerState> LastFrameTouch() const;
  // The last raw frame rendered (1240 x 422, as sent before widening).
  std::vector<std::uint8_t> LastRawFrame() const;
  // Renders the raw frame the module would show now for a touch (or none)
  // at an integration value; for tests and pictures.
  std::vector<std::uint8_t> RenderRaw(const std::optional<FingerState>& touch, std::int32_t exposure);
  // Builds the optics and the touch's finger plane ahead of time, so that the
  // first frame showing it comes as fast as later ones.
  void PrepareTouch(int finger, int impression, bool fake = false, SpoofMaterial material = SpoofMaterial::Gelatine);
  // The finger-plane image of a touch (300 x 433).
  std::vector<std::uint8_t> FingerPlane(const FingerState& touch);

  // ---- DeviceModel ----
  host::usb::DeviceDescriptor Descriptor() const override;
  std::vector<host::usb::InterfaceInfo> Interfaces() const override;
  host::usb::UsbSpeed Speed() const override { return host::usb::UsbSpeed::kHigh; }
  std::string Name() const override { return "family-a"; }
  host::usb::TransferResult OnControl(const host::usb::SetupPacket& setup, std::span<std::uint8_t> data,
                                      host::usb::SimMillis now, host::usb::ModelOutput& out) override;
  host::usb::TransferResult OnOut(std::uint8_t endpoint, std::span<const std::uint8_t> data, host::usb::SimMillis now,
                                  host::usb::ModelOutput& out) override;

 protected:
  // A vendor request neither a hook nor the module answers; stalls.
  virtual host::usb::TransferResult OnOtherVendorRequest(const host::usb::SetupPacket& setup,
                                                         std::span<std::uint8_t> data, host::usb::SimMillis now,
                                                         host::usb::ModelOutput& out);

 private:
  struct Optics;
  std::optional<FamilyAFaultKind> FaultFor(std::uint8_t request, bool frame);
  host::usb::TransferResult Module(const host::usb::SetupPacket& setup, std::span<std::uint8_t> data,
                                   host::usb::SimMillis now, host::usb::ModelOutput& out);
  void FillStatus(std::span<std::uint8_t> data, host::usb::SimMillis now, bool frameStatus);
  void QueueFrame(host::usb::SimMillis now, host::usb::ModelOutput& out);
  int ExposureReads() const;
  const Optics& OpticsFor();

  mutable std::recursive_mutex mutex_;
  FingerScript script_;
  FamilyAOptions options_;
  std::vector<std::uint8_t> eeprom_;
  Fx2Controller controller_;
  std::vector<FamilyAFault> faults_;
  std::vector<int> faultSeen_;
  std::map<std::uint8_t, VendorHook> hooks_;
  std::vector<std::uint8_t> requests_;
  std::int32_t exposure_ = 450;
  bool wide_ = false;
  bool backlight_ = false;
  int busyReads_ = 1000;  // frame-status reads since the exposure began
  bool frameQueuedThisCycle_ = false;
  std::uint16_t eepromAddress_ = 0;
  int framesSent_ = 0;
  std::optional<FingerState> lastTouch_;
  std::vector<std::uint8_t> lastRaw_;
  std::unique_ptr<Optics> optics_;
  // Touches by finger, impression and material (-1: live).
  std::map<std::tuple<int, int, int>, std::vector<std::uint8_t>> planeCache_;
};

}  // namespace sim

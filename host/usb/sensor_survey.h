// Which fingerprint sensors are attached, which family each one is, and whether this
// user can open it (and if not, why and what fixes it). The enumeration itself sits
// behind UsbEnumerator so the judgement can be checked against made-up buses; the
// libusb enumerator is in libusb_device.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host::usb {

enum class SensorFamily : std::uint8_t { kA, kB };

struct KnownSensor {
  std::uint16_t vendorId;
  std::uint16_t productId;
  SensorFamily family;
};

// The sensors this stack drives. The driver itself treats product 0461 as family B and
// every other product as family A; these are the ids the udev rules list too.
inline constexpr KnownSensor kKnownSensors[] = {
    {0x2F1A, 0x0460, SensorFamily::kA},
    {0x2F1A, 0x0461, SensorFamily::kB},
};
const KnownSensor* FindKnownSensor(std::uint16_t vendorId, std::uint16_t productId);
const char* FamilyName(SensorFamily family);  // "A", "B"

// What a look at the device found, step by step: opening its device node, then either
// a kernel driver bound to interface 0, or claiming interface 0 (released at once).
enum class ProbeStep : std::uint8_t {
  kOk,
  kAccessDenied,  // no permission on the device node
  kBusy,          // another program (or driver) holds the interface
  kGone,          // unplugged while we looked
  kFailed,        // anything else
};

struct ProbedDevice {
  std::uint8_t bus = 0;
  std::uint8_t address = 0;
  std::string ports;  // "1-4.2": the physical port path, stable across re-plugging
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  ProbeStep open = ProbeStep::kOk;
  std::string kernelDriver;          // bound to interface 0 ("" none); only when opened
  ProbeStep claim = ProbeStep::kOk;  // only when opened and no kernel driver is bound
  std::string detail;                // the backend's own error name, for --verbose
};

class UsbEnumerator {
 public:
  virtual ~UsbEnumerator() = default;
  // The attached devices `wanted` accepts, each probed. False with a reason when the
  // bus cannot be looked at at all.
  virtual bool Probe(const std::function<bool(std::uint16_t, std::uint16_t)>& wanted, std::vector<ProbedDevice>& out,
                     std::string& error) = 0;
};

enum class SensorState : std::uint8_t {
  kReady,
  kKernelDriver,  // usable: the kernel driver is detached when the sensor is opened
  kNoPermission,
  kBusy,
  kGone,
  kFailed,
};
const char* StateName(SensorState state);  // "ready", "permission denied", ...

struct SensorListing {
  std::uint8_t bus = 0;
  std::uint8_t address = 0;
  std::string ports;
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  SensorFamily family = SensorFamily::kA;
  SensorState state = SensorState::kReady;
  std::string reason;  // why it cannot be used, or a note ("" when ready)
  std::string fix;     // what the person can do about it ("" when nothing is needed)
  std::string detail;

  bool Usable() const { return state == SensorState::kReady || state == SensorState::kKernelDriver; }
  std::string Selector() const;  // "001-005", as --sensor usb:001-005 takes it
};

// Words of the fixes: the group the udev rules give access to, and where they live.
struct AccessHelp {
  std::string group = "plugdev";
  std::string rulesFile = "70-fingerprint-sensors.rules";
};

// One listing of a probed sensor; the family follows the driver's own choice (product
// 0461 family B, any other family A).
SensorListing Classify(const ProbedDevice& device, const AccessHelp& help);

// Probes the known sensors (and `extra` ids, e.g. from --device) and classifies them, in
// bus and address order.
bool Survey(UsbEnumerator& enumerator, const AccessHelp& help, std::vector<SensorListing>& out, std::string& error,
            std::optional<std::pair<std::uint16_t, std::uint16_t>> extra = std::nullopt);

// "001-005" or "1-5" (bus and address in decimal, as the listing shows them).
struct SensorSelector {
  std::uint8_t bus = 0;
  std::uint8_t address = 0;
};
std::optional<SensorSelector> ParseSensorSelector(std::string_view text);

struct Selection {
  std::optional<SensorListing> sensor;  // empty when none fits, with the reason in error
  std::string error;
};
// The one sensor to use: the one the selector names, or the only one attached. Several
// without a selector, none, a missing address and an unusable sensor are errors that say
// what to do.
Selection SelectSensor(const std::vector<SensorListing>& sensors, const std::optional<SensorSelector>& selector);

}  // namespace host::usb

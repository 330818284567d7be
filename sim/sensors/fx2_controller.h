// The USB controller of a simulated family A sensor, as far as its firmware
// goes: the CPU hold and release through the RAM-download request (0xA0 on the
// CPU control register 0xE600), the RAM download itself (every record checked
// against the helper firmware's image), the boot EEPROM written through the
// helper's request 0xA9 (after the write-protection request 0xC9, which both the
// booted firmware and the helper answer), and the boot
// from the EEPROM at the next enumeration, which changes the version text.
//
// A family A sensor model hands each control request to OnControl first; what
// the controller does not claim is the sensor's own (and should be answered only
// while FirmwareRunning()).
//
// Boot EEPROM image (the controller's own loader format): byte 0 0xC2, vendor,
// product and device release (16-bit little-endian each), a configuration byte,
// then load records (16-bit big-endian length, 16-bit big-endian address, data),
// ended by the record 0x80 0x01 0xE6 0x00 0x00 (length with bit 15 set, writing
// CPU control). The device release is binary-coded decimal and shown as the
// version text: 0x0131 is "1.3.1".
//
// The helper starts with the EEPROM write-protected, like the real program: a
// write-protection request must reach it (not only the booted firmware before
// the download) or its EEPROM writes are acknowledged and dropped.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/usb/simulated_device.h"

namespace sim {

class Fx2Controller {
 public:
  enum class Cpu {
    kFirmware,    // running the firmware booted from the EEPROM
    kNoFirmware,  // the EEPROM held no bootable image: only the controller's core answers
    kHeld,        // in reset, RAM open for download
    kHelper,      // running the helper firmware (exact image downloaded)
    kGarbage,     // released with RAM that is not the helper: answers nothing
  };
  // Steps a fault can hit; the request of that step stalls and does nothing.
  enum class Step { kWriteProtect, kHold, kRamWrite, kRelease, kEepromWrite, kBoot };

  static constexpr std::uint8_t kReqLoad = 0xA0;
  static constexpr std::uint16_t kCpuControl = 0xE600;
  static constexpr std::uint8_t kReqEeprom = 0xA9;
  static constexpr std::uint8_t kReqWriteProtect = 0xC9;
  static constexpr std::size_t kEepromSize = 65536;
  static constexpr std::size_t kRamSize = 0x4000;

  // eeprom: the boot EEPROM's contents (the rest reads 0xFF); booted at once.
  // Without one, the EEPROM holds an empty image of release 1.00.
  Fx2Controller();
  explicit Fx2Controller(std::vector<std::uint8_t> eeprom);

  // A request the controller claims; nullopt when it is the sensor's own.
  std::optional<host::usb::TransferResult> OnControl(const host::usb::SetupPacket& setup, std::span<std::uint8_t> data);
  // The device is enumerated again: the CPU boots from the EEPROM.
  void Reenumerate();

  // The step's n-th request (0 = the next one) fails.
  void FailAt(Step step, int occurrence = 0);
  void ClearFaults();

  Cpu cpu() const;
  bool FirmwareRunning() const { return cpu() == Cpu::kFirmware; }
  // "J.M.N" of the booted image's release; empty while no firmware runs.
  std::string VersionText() const;
  std::uint16_t DeviceRelease() const;
  std::vector<std::uint8_t> Eeprom() const;
  int RamRecords() const;     // RAM writes since the last hold
  int RamMismatches() const;  // of them, writes that differ from the helper's image
  int EepromWrites() const;

  // A bootable EEPROM image of the given release whose payload is `code`
  // loaded at address 0 (in records of at most 1 023 bytes).
  static std::vector<std::uint8_t> BootImage(std::uint16_t release, std::span<const std::uint8_t> code,
                                             std::size_t padTo = 0);
  // The release of a version text "J.M.N" (J up to 99, M and N single
  // digits; missing parts 0); 0 when the text is not such a version.
  static std::uint16_t ReleaseOf(const std::string& version);
  // The helper firmware as address -> byte, from the driver's build input.
  static const std::map<std::uint16_t, std::uint8_t>& HelperImage();

 private:
  bool Faulted(Step step);
  void Boot();

  mutable std::mutex mutex_;
  std::vector<std::uint8_t> eeprom_;
  Cpu cpu_ = Cpu::kNoFirmware;
  std::uint16_t release_ = 0;
  bool writable_ = false;
  std::map<std::uint16_t, std::uint8_t> ram_;
  int ramRecords_ = 0;
  int ramMismatches_ = 0;
  int eepromWrites_ = 0;
  std::map<Step, std::vector<int>> faults_;  // occurrences still to fail
  std::map<Step, int> seen_;
};

}  // namespace sim

// Firmware of the controller family: the helper firmware downloaded into the
// controller's RAM, and the update of the boot EEPROM through the helper's
// EEPROM-write request.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>

#include "driver/sensor/firmware_progress.h"
#include "platform/hresult.h"

namespace driver {

// One Intel HEX record without its ':' and checksum, NUL-padded.
using LoadSlot = std::array<char, 64>;

// A host-to-device vendor control write (request type 0x40, index 0).
using VendorWrite =
    std::function<HRESULT(std::uint8_t request, std::uint16_t value, std::uint8_t* data, std::uint16_t length)>;

inline constexpr std::uint8_t kReqFirmwareLoad = 0xA0;  // RAM write; value = address
inline constexpr std::uint16_t kCpuControlAddress = 0xE600;
inline constexpr std::uint8_t kReqEepromWrite = 0xA9;  // helper: value = EEPROM address
inline constexpr std::uint8_t kReqWriteProtect = 0xC9;
inline constexpr std::int32_t kMaxLoadRecords = 231;
inline constexpr std::uint32_t kEepromChunk = 1024;
inline constexpr std::uint32_t kEepromAlignment = 64;
inline constexpr std::uint32_t kMaxEepromImage = 65536;  // 16-bit addresses

// Whether the controller runs a booted firmware (it answers its information
// request). Without one (a blank EEPROM, or an update cut short and the sensor
// plugged in again) nothing answers the write-protection request before the
// helper runs.
using FirmwareAnswers = std::function<bool()>;

// The helper firmware built into the driver.
std::span<const LoadSlot> HelperFirmwareSlots();

// Writes the table's data records into the controller's RAM, in order, until
// the first record that is not a data record. 0 on success, -1 when a write
// fails or a slot is not a well-formed record.
std::int32_t fx2_load_vendax(const VendorWrite& write, std::span<const LoadSlot> table = HelperFirmwareSlots());

// The whole update: write protection off, CPU held, helper loaded, CPU
// released, write protection off again (the helper starts with the EEPROM
// protected), then the image file written to the EEPROM in chunks of up to
// 1 024 bytes. 1 on success, 0 on failure (progress tells the step).
// A refused first write-protection request stops the update, unless
// firmwareAnswers says no firmware runs at all: then the helper, which
// answers that request itself, is loaded all the same, so an update cut short
// can be run again after the sensor was plugged in again.
std::int32_t UpdateFx2Eeprom(const VendorWrite& write, const char* fileName, std::int32_t length,
                             FirmwareProgressTracker& progress, const FirmwareAnswers& firmwareAnswers = {},
                             std::span<const LoadSlot> table = HelperFirmwareSlots());

}  // namespace driver

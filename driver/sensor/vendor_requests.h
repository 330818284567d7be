// Vendor control requests shared by both sensor families (request codes, the
// integration-time block and the EEPROM window).
#pragma once

#include <array>
#include <cstdint>

namespace driver {

inline constexpr std::uint8_t kVendorRead = 0xC0;   // vendor, device to host
inline constexpr std::uint8_t kVendorWrite = 0x40;  // vendor, host to device
inline constexpr std::uint8_t kStandardWrite = 0x00;

inline constexpr std::uint8_t kReqIntegrationTime = 0xC0;
inline constexpr std::uint8_t kReqSensorSetting = 0xC1;
inline constexpr std::uint8_t kReqLight = 0xC2;
inline constexpr std::uint8_t kReqInformation = 0xC6;
inline constexpr std::uint8_t kReqEepromSetup = 0xD6;
inline constexpr std::uint8_t kReqEepromData = 0xD7;
inline constexpr std::uint8_t kReqSerialNumber = 0xDB;
inline constexpr std::uint8_t kReqReboot = 0xDF;
inline constexpr std::uint8_t kReqFrameStatus = 0xE0;
inline constexpr std::uint8_t kReqBackgroundStatus = 0xE1;
inline constexpr std::uint8_t kReqTouchStatus = 0xE2;
inline constexpr std::uint8_t kReq256kProbe = 0xEA;
inline constexpr std::uint8_t kReq256kEnable = 0xEB;
inline constexpr std::uint8_t kReqFrameDone = 0xEF;

inline constexpr std::uint8_t kLightBacklight = 0x04;
inline constexpr std::uint8_t kLightIndicator = 0x02;
inline constexpr std::uint8_t kLightOff = 0x00;

// Information block (request 0xC6, 64 bytes): name bytes 21..28, firmware
// version bytes 29..33.
inline constexpr std::uint16_t kInformationSize = 64;
inline constexpr std::size_t kInfoBlockNameOffset = 21, kInfoBlockNameSize = 8;
inline constexpr std::size_t kInfoBlockVersionOffset = 29, kInfoBlockVersionSize = 5;
inline constexpr std::uint16_t kSerialBlockSize = 64;
inline constexpr std::size_t kSerialTextSize = 32;
inline constexpr std::uint16_t kStatusSize = 6;

// EEPROM reads: at most 32 bytes, within the first 8 KiB.
inline constexpr std::int32_t kEepromSize = 8192;
inline constexpr std::int32_t kEepromMaxRead = 32;
inline constexpr std::uint8_t kEepromDeviceAddress = 0xAE;

using IntegrationBlock = std::array<std::uint8_t, 15>;

// The 15-byte integration-time block; packetFamily selects the packet family's
// fixed bytes 6..11.
IntegrationBlock MakeIntegrationBlock(std::int32_t normal, std::int32_t exposure, bool packetFamily);

// Bit 0 of status byte 3: a finger is on the sensor.
inline std::int32_t TouchBit(const std::uint8_t* status) {
  return status != nullptr && (status[3] & 0x01) ? 1 : 0;
}

}  // namespace driver

// The family B sensor's command-packet protocol as seen from the sensor: the command
// table, and builders and readers of the 512-byte command, echo and data packets.
// Every transfer in either direction is one 512-byte packet on the interrupt pipes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace sim {

inline constexpr std::size_t kPacketSize = 512;
inline constexpr std::size_t kPacketHeadSize = 6;
inline constexpr std::size_t kPacketDataSize = kPacketSize - kPacketHeadSize;  // 506
inline constexpr std::uint8_t kCommandMarker = 0x02;
inline constexpr std::uint8_t kImageDataMarker = 0x03;
inline constexpr std::uint8_t kFirmwareDataMarker = 0x04;
inline constexpr std::uint8_t kEchoBit = 0x80;
inline constexpr std::uint8_t kLastPacketBit = 0x40;  // in byte 3 of a data packet

// The sensor's USB identity and endpoints.
inline constexpr std::uint16_t kFamilyBVendorId = 0x2F1A;
inline constexpr std::uint16_t kFamilyBProductId = 0x0461;
inline constexpr std::uint8_t kInterruptOutEndpoint = 0x01;
inline constexpr std::uint8_t kInterruptInEndpoint = 0x81;
// Standard host-to-device request that reboots the sensor (value 1, one data byte).
inline constexpr std::uint8_t kRebootRequest = 0xDF;

// The captured image the sensor delivers.
inline constexpr int kImageWidth = 400;
inline constexpr int kImageHeight = 500;

// Device status codes the sensor puts in byte 5 of an echo (signed).
inline constexpr std::int8_t kStatusOk = 0;
inline constexpr std::int8_t kStatusNotReady = -41;      // start capture refused
inline constexpr std::int8_t kStatusRebootNeeded = -11;  // USB type change needs a reboot
inline constexpr std::int8_t kStatusNoImage = -5;        // image read without a capture
inline constexpr std::int8_t kStatusUnknownCommand = -16;
inline constexpr std::int8_t kStatusBadParameter = -17;

enum class Command : std::uint8_t {
  kStartCapture,
  kStopCapture,
  kFwHeader,
  kReadImage,
  kFwStart,
  kFwEnd,
  kSetUsbType,
  kGetTouch,
  kDevInfo,
  kProductSerial,
  kGetCaptureState,
  kGetUsbType,
  kGetFwProtocol,
  kUnknown,
};

struct CommandInfo {
  Command command;
  std::string_view name;
  std::uint8_t pacType;
  std::uint8_t s1;
  std::uint16_t s2;
  bool anyS2;  // S2 is a parameter (the USB type) rather than part of the command
};

// The command table, one entry per Command except kUnknown.
std::span<const CommandInfo> CommandTable();
const CommandInfo& InfoOf(Command command);
// The command a packet head names; kUnknown when none matches.
Command Identify(std::uint8_t pacType, std::uint8_t s1, std::uint16_t s2);

using Packet = std::array<std::uint8_t, kPacketSize>;

// Host side: a command packet with its data (at most 506 bytes, the rest zero).
Packet MakeCommand(Command command, std::span<const std::uint8_t> data = {},
                   std::optional<std::uint16_t> s2 = std::nullopt);

struct CommandHead {
  std::uint8_t marker = 0;
  std::uint8_t pacType = 0;
  std::uint8_t s1 = 0;
  std::uint16_t s2 = 0;
  std::int8_t status = 0;
};
CommandHead ReadHead(std::span<const std::uint8_t> packet);  // needs at least 6 bytes

// Sensor side: the echo of a command head with a status and reply data.
Packet MakeEcho(const CommandHead& command, std::int8_t status, std::span<const std::uint8_t> reply = {});

// One image data packet: index, last-packet flag and payload (at most 506 bytes).
// The packet is as long as its head plus payload.
std::vector<std::uint8_t> MakeImageDataPacket(std::uint16_t index, bool last, std::span<const std::uint8_t> payload);
struct DataPacketHead {
  std::uint16_t index = 0;  // without the last-packet bit
  bool last = false;
};
DataPacketHead ReadDataHead(std::span<const std::uint8_t> packet);

}  // namespace sim

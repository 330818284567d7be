// The 512-byte command-packet protocol of the packet sensor family: packet
// layout and the command table.
#pragma once

#include <array>
#include <cstdint>

namespace driver {

inline constexpr std::uint32_t kPacketSize = 512;
inline constexpr std::uint32_t kPacketHeadSize = 6;
inline constexpr std::uint32_t kPacketDataSize = kPacketSize - kPacketHeadSize;  // 506

using Packet = std::array<std::uint8_t, kPacketSize>;
// A firmware data packet without its leading marker byte.
using DataRecord = std::array<std::uint8_t, kPacketSize - 1>;

inline constexpr std::uint8_t kCommandStart = 0x02;
inline constexpr std::uint8_t kEchoBit = 0x80;
inline constexpr std::uint8_t kFirmwareDataMarker = 0x04;
// Bit of byte 3 of a data packet (byte 2 of a record) marking the last packet.
inline constexpr std::uint8_t kLastPacketBit = 0x40;

// The six head bytes of a command packet: start marker, packet type, command,
// sub-command (big-endian) and status.
struct CommandHeader {
  std::uint8_t start = kCommandStart;
  std::uint8_t PacType = 0;
  std::uint8_t S1Cmd = 0;
  std::uint8_t S2Cmd[2] = {0, 0};
  std::uint8_t S3 = 0;

  std::uint16_t SubCommand() const { return static_cast<std::uint16_t>(S2Cmd[0] << 8 | S2Cmd[1]); }
};
static_assert(sizeof(CommandHeader) == kPacketHeadSize);

struct PacketCommand {
  std::uint8_t pacType;
  std::uint8_t s1Cmd;
  std::uint16_t s2Cmd;
  std::uint32_t timeoutMs;

  CommandHeader Header() const { return HeaderWith(s2Cmd); }
  CommandHeader HeaderWith(std::uint16_t subCommand) const {
    CommandHeader h;
    h.PacType = pacType;
    h.S1Cmd = s1Cmd;
    h.S2Cmd[0] = static_cast<std::uint8_t>(subCommand >> 8);
    h.S2Cmd[1] = static_cast<std::uint8_t>(subCommand & 0xFF);
    return h;
  }
};

inline constexpr PacketCommand CMD_START_CAPTURE{1, 0x01, 0x0002, 10000};
inline constexpr PacketCommand CMD_STOP_CAPTURE{1, 0x01, 0x0010, 2000};
inline constexpr PacketCommand CMD_FW_HEADER{1, 0x05, 0x0004, 5000};
inline constexpr PacketCommand CMD_READ_IMAGE{1, 0x06, 0x0011, 5000};
inline constexpr PacketCommand CMD_FW_START{1, 0x02, 0x0015, 5000};
inline constexpr PacketCommand CMD_FW_END{1, 0x02, 0x0016, 5000};
inline constexpr PacketCommand CMD_SET_USB_TYPE{2, 0x11, 0x0000, 2000};  // sub-command = mode
inline constexpr PacketCommand CMD_GET_TOUCH{3, 0x05, 0x0000, 2000};
inline constexpr PacketCommand CDI_DEV_INFO{3, 0x06, 0x0000, 2000};
inline constexpr PacketCommand CDI_PRODUCT_SN{3, 0x06, 0x0003, 2000};
inline constexpr PacketCommand CMD_GET_CAPTURE_STATE{3, 0x0E, 0x0000, 10000};
inline constexpr PacketCommand CMD_GET_USB_TYPE{3, 0x11, 0x0000, 2000};
inline constexpr PacketCommand CMD_GET_FW_PROTOCOL{3, 0x13, 0x0000, 5000};

// SendCommand results besides the sensor's own (negative) status bytes.
inline constexpr std::int32_t kCommandTransferFailed = -1;
inline constexpr std::int32_t kCommandEchoMismatch = -2;
// Sensor status bytes callers act on.
inline constexpr std::int32_t kSensorNotReady = -41;     // start capture: retry later
inline constexpr std::int32_t kSensorNeedsReboot = -11;  // set USB type: reboot

// Reply-data offsets (from the start of the echo packet).
inline constexpr std::size_t kReplyValueOffset = 6;
inline constexpr std::size_t kInfoNameOffset = 6, kInfoNameSize = 16;
inline constexpr std::size_t kInfoVersionOffset = 38, kInfoVersionSize = 8;
inline constexpr std::size_t kInfoExtraOffset = 46, kInfoExtraSize = 8;
inline constexpr std::size_t kInfoSerialOffset = 6, kInfoSerialSize = 32;

}  // namespace driver

/*
 * Translates between the sensor's commands and the bytes of its packets, for both ends of the
 * link. One table ties each command to its type and sub-codes; MakeCommand looks up a row to fill
 * a packet head, and Identify searches the rows to turn a received head back into a command. An
 * echo repeats the head it answers, so the host can pair the two. The functions keep no state.
 */
#include "sim/sensors/packet_protocol.h"

#include <algorithm>

namespace sim {

namespace {

constexpr CommandInfo kCommands[] = {
    {Command::kStartCapture, "start capture", 1, 0x01, 0x0002, false},
    {Command::kStopCapture, "stop capture", 1, 0x01, 0x0010, false},
    {Command::kFwHeader, "firmware header", 1, 0x05, 0x0004, false},
    {Command::kReadImage, "read image", 1, 0x06, 0x0011, false},
    {Command::kFwStart, "firmware start", 1, 0x02, 0x0015, false},
    {Command::kFwEnd, "firmware end", 1, 0x02, 0x0016, false},
    {Command::kSetUsbType, "set USB type", 2, 0x11, 0x0000, true},
    {Command::kGetTouch, "get touch", 3, 0x05, 0x0000, false},
    {Command::kDevInfo, "device information", 3, 0x06, 0x0000, false},
    {Command::kProductSerial, "product serial number", 3, 0x06, 0x0003, false},
    {Command::kGetCaptureState, "get capture state", 3, 0x0E, 0x0000, false},
    {Command::kGetUsbType, "get USB type", 3, 0x11, 0x0000, false},
    {Command::kGetFwProtocol, "get firmware protocol", 3, 0x13, 0x0000, false},
};

// Has static storage, so InfoOf can return a reference even when no row matches.
constexpr CommandInfo kUnknownCommand{Command::kUnknown, "unknown", 0, 0, 0, false};

}  // namespace

std::span<const CommandInfo> CommandTable() {
  return kCommands;
}

const CommandInfo& InfoOf(Command command) {
  for (const auto& entry : kCommands) {
    if (entry.command == command) return entry;
  }
  return kUnknownCommand;
}

Command Identify(std::uint8_t pacType, std::uint8_t s1, std::uint16_t s2) {
  for (const auto& entry : kCommands) {
    // No two rows can match the same head, so their order does not matter. Start and stop capture
    // share type and S1 and differ only in S2.
    if (entry.pacType == pacType && entry.s1 == s1 && (entry.anyS2 || entry.s2 == s2)) {
      return entry.command;
    }
  }
  return Command::kUnknown;
}

Packet MakeCommand(Command command, std::span<const std::uint8_t> data, std::optional<std::uint16_t> s2) {
  const CommandInfo& entry = InfoOf(command);
  Packet p{};
  std::uint16_t sub = s2.value_or(entry.s2);
  p[0] = kCommandMarker;
  p[1] = entry.pacType;
  p[2] = entry.s1;
  p[3] = static_cast<std::uint8_t>(sub >> 8);
  p[4] = static_cast<std::uint8_t>(sub & 0xFF);
  p[5] = 0;
  // Data beyond 506 bytes is cut off without notice.
  std::copy_n(data.begin(), std::min(data.size(), kPacketDataSize), p.begin() + kPacketHeadSize);
  return p;
}

CommandHead ReadHead(std::span<const std::uint8_t> p) {
  CommandHead h;
  // A short packet yields an all-zero head, whose marker differs from kCommandMarker.
  if (p.size() < kPacketHeadSize) return h;
  h.marker = p[0];
  h.pacType = p[1];
  h.s1 = p[2];
  h.s2 = static_cast<std::uint16_t>((p[3] << 8) | p[4]);
  // The status travels as two's complement: -41 is sent as 0xD7 and read back as -41.
  h.status = static_cast<std::int8_t>(p[5]);
  return h;
}

Packet MakeEcho(const CommandHead& command, std::int8_t status, std::span<const std::uint8_t> reply) {
  Packet p{};
  p[0] = kCommandMarker;
  p[1] = static_cast<std::uint8_t>(command.pacType | kEchoBit);
  p[2] = command.s1;
  p[3] = static_cast<std::uint8_t>(command.s2 >> 8);
  p[4] = static_cast<std::uint8_t>(command.s2 & 0xFF);
  p[5] = static_cast<std::uint8_t>(status);
  std::copy_n(reply.begin(), std::min(reply.size(), kPacketDataSize), p.begin() + kPacketHeadSize);
  return p;
}

std::vector<std::uint8_t> MakeImageDataPacket(std::uint16_t index, bool last, std::span<const std::uint8_t> payload) {
  std::size_t n = std::min(payload.size(), kPacketDataSize);
  std::vector<std::uint8_t> p(kPacketHeadSize + n, 0);
  p[0] = kImageDataMarker;
  p[1] = 0;
  p[2] = 0;
  // The index has 14 bits, as bit 6 carries the last-packet flag. A 400 x 500 image fills 396
  // packets, the final one with 130 bytes; index 395 (0x018B) marked last gives 0x41 here and 0x8B
  // in byte 4.
  p[3] = static_cast<std::uint8_t>(((index >> 8) & 0x3F) | (last ? kLastPacketBit : 0));
  p[4] = static_cast<std::uint8_t>(index & 0xFF);
  p[5] = 0;
  std::copy_n(payload.begin(), n, p.begin() + kPacketHeadSize);
  return p;
}

DataPacketHead ReadDataHead(std::span<const std::uint8_t> p) {
  DataPacketHead h;
  if (p.size() < kPacketHeadSize) return h;
  h.last = (p[3] & kLastPacketBit) != 0;
  // The mask removes the flag: 0x41 0x8B reads as index 395.
  h.index = static_cast<std::uint16_t>(((p[3] & 0x3F) << 8) | p[4]);
  return h;
}

}  // namespace sim

// The raw USB pass-through of the vendor control unit: one transfer described
// by a 16-byte request, issued through the sensor object's USB forwarders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace driver {

enum class CommandType : std::uint8_t {
  CONTROL_RX = 0,
  CONTROL_TX = 1,
  INTERRUPT_RX = 2,
  INTERRUPT_TX = 3,
  BULK_RX = 4,
  BULK_TX = 5,
};

// The first 16 bytes of a bypass packet's payload (little-endian).
struct RequestCommand {
  std::uint8_t command = 0;      // request code of a control transfer
  std::uint8_t commandType = 0;  // CommandType
  std::uint16_t value = 0;       // setup value (CONTROL_TX only)
  std::uint16_t index = 0;       // setup index (CONTROL_TX only)
  std::uint32_t bufferSize = 0;  // data bytes to move
  std::uint16_t timeout = 0;     // milliseconds (INTERRUPT_RX only)
};

inline constexpr std::size_t kRequestCommandSize = 16;

// Reads a request from up to 16 payload bytes; missing bytes count as zero.
RequestCommand ParseRequestCommand(std::span<const std::uint8_t> payload);

// True for the command types whose data travels from the host to the device:
// their packet must carry all bufferSize bytes.
bool SendsData(std::uint8_t commandType);
// True for the command types whose data buffer starts as the bytes that follow
// the payload (every type but the interrupt and bulk reads); for a type that
// does not send, the bytes present are taken and the rest stays zero.
bool TakesTrailingData(std::uint8_t commandType);

}  // namespace driver

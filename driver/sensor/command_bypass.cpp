/*
 * Decodes the fixed head of a bypass payload and carries out the single USB transfer it describes.
 * SendsData and TakesTrailingData classify the raw type byte for preparing the data buffer, which
 * commandExcute then hands to the matching transfer call of the device. The length moved comes
 * from that buffer's size, not from the request's bufferSize.
 */
#include "driver/sensor/command_bypass.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>

#include "driver/diag/log.h"
#include "driver/sensor/sensor_device.h"
#include "driver/sensor/vendor_requests.h"

namespace driver {

namespace {

// The lowest byte comes first: 0x34, 0x12 reads as 0x1234. The caller keeps at + sizeof(T) within
// the 16 bytes.
template <class T>
T LittleEndianAt(const std::array<std::uint8_t, kRequestCommandSize>& bytes, std::size_t at) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>(value | static_cast<T>(bytes[at + i]) << (8 * i));
  return value;
}

}  // namespace

RequestCommand ParseRequestCommand(std::span<const std::uint8_t> payload) {
  std::array<std::uint8_t, kRequestCommandSize> bytes{};
  std::memcpy(bytes.data(), payload.data(), std::min(payload.size(), bytes.size()));
  RequestCommand c;
  c.command = bytes[0];
  c.commandType = bytes[1];
  c.value = LittleEndianAt<std::uint16_t>(bytes, 2);
  c.index = LittleEndianAt<std::uint16_t>(bytes, 4);
  // Bytes 6 and 7 are skipped, so this field starts at 8; bytes 14 and 15 are not read either.
  c.bufferSize = LittleEndianAt<std::uint32_t>(bytes, 8);
  c.timeout = LittleEndianAt<std::uint16_t>(bytes, 12);
  return c;
}

bool SendsData(std::uint8_t commandType) {
  return commandType == static_cast<std::uint8_t>(CommandType::CONTROL_TX) ||
         commandType == static_cast<std::uint8_t>(CommandType::INTERRUPT_TX) ||
         commandType == static_cast<std::uint8_t>(CommandType::BULK_TX);
}

// Written as an exclusion, so an unknown type such as 9 takes trailing data although SendsData is
// false for it.
bool TakesTrailingData(std::uint8_t commandType) {
  return commandType != static_cast<std::uint8_t>(CommandType::INTERRUPT_RX) &&
         commandType != static_cast<std::uint8_t>(CommandType::BULK_RX);
}

// Returns the result of the transfer call, or -1 for an unknown type or a caught exception. The
// lock is recursive, so a thread already holding exchange_ may call this.
std::int32_t SensorDevice::commandExcute(const RequestCommand& request, std::span<std::uint8_t> data) {
  // Serialised with the family's own command dialogues: a raw interrupt
  // transfer in the middle of one would take (or leave) another's echo.
  std::lock_guard<std::recursive_mutex> lock(exchange_);
  const auto size = static_cast<std::uint32_t>(data.size());
  // Control transfers carry at most 65 535 data bytes; the vendor control
  // unit refuses larger ones before it gets here.
  const auto length = static_cast<std::uint16_t>(std::min<std::size_t>(data.size(), 0xFFFF));
  std::uint32_t transferred = 0;
  try {
    // The type byte is not checked earlier in this function; a value above BULK_TX matches no case
    // and falls through to -1.
    switch (static_cast<CommandType>(request.commandType)) {
      case CommandType::CONTROL_RX:
        WriteLog("[%s] CommandType::CONTROL_RX\n", "commandExcute");
        return ReadVendor(kVendorRead, request.command, data.data(), length);
      case CommandType::CONTROL_TX:
        WriteLog("[%s] CommandType::CONTROL_TX\n", "commandExcute");
        return WriteVendor(kVendorWrite, request.command, request.value, request.index, data.data(), length);
      case CommandType::INTERRUPT_RX:
        WriteLog("[%s] CommandType::INTERRUPT_RX\n", "commandExcute");
        return ReadInterrupt(data.data(), size, request.timeout, &transferred);
      case CommandType::INTERRUPT_TX:
        WriteLog("[%s] CommandType::INTERRUPT_TX\n", "commandExcute");
        return WriteInterrupt(data.data(), size, &transferred);
      case CommandType::BULK_RX:
        WriteLog("[%s] CommandType::BULK_RX\n", "commandExcute");
        return ReadBulk(data.data(), size, &transferred);
      case CommandType::BULK_TX:
        WriteLog("[%s] CommandType::BULK_TX\n", "commandExcute");
        return WriteBulk(data.data(), size, &transferred);
    }
  } catch (const std::exception& e) {
    WriteLog("[%s] exception occured : [%s]", "commandExcute", e.what());
  }
  return -1;
}

}  // namespace driver

#include "driver/sensor/vendor_requests.h"

namespace driver {

IntegrationBlock MakeIntegrationBlock(std::int32_t normal, std::int32_t exposure, bool packetFamily) {
  IntegrationBlock b{};
  b[0] = static_cast<std::uint8_t>((normal >> 8) & 0xFF);
  b[1] = static_cast<std::uint8_t>(normal & 0xFF);
  b[3] = static_cast<std::uint8_t>((exposure >> 8) & 0xFF);
  b[4] = static_cast<std::uint8_t>(exposure & 0xFF);
  if (packetFamily) {
    static constexpr std::uint8_t tail[6] = {0x04, 0x00, 0x20, 0x04, 0x00, 0x08};
    for (int i = 0; i < 6; ++i) b[static_cast<std::size_t>(6 + i)] = tail[i];
  }
  b[12] = 0x03;
  b[13] = 0xFF;
  return b;
}

}  // namespace driver

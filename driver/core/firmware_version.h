// Firmware version text as the sensors report it ("2.15.7") turned into the
// major/minor pair of the sensor attributes.
#pragma once

#include <cstdint>
#include <string_view>

namespace driver {

struct FirmwareVersionNumbers {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
};

// The text is split at every '.'; the first piece's leading decimal digits
// (0 if none) give the major number; every later piece p turns the minor
// number m into m * 10 + value(p), starting from 0. So "2.15.7" is 2.157.
// Arithmetic wraps at 32 bits like the DWORD fields it fills.
FirmwareVersionNumbers ParseFirmwareVersion(std::string_view text);

}  // namespace driver

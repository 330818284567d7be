#include "driver/core/firmware_version.h"

namespace driver {

namespace {

std::uint32_t LeadingDecimal(std::string_view piece) {
  std::uint32_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') break;
    value = value * 10u + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

}  // namespace

FirmwareVersionNumbers ParseFirmwareVersion(std::string_view text) {
  FirmwareVersionNumbers v;
  std::size_t dot = text.find('.');
  v.major = LeadingDecimal(text.substr(0, dot));
  while (dot != std::string_view::npos) {
    text.remove_prefix(dot + 1);
    dot = text.find('.');
    v.minor = v.minor * 10u + LeadingDecimal(text.substr(0, dot));
  }
  return v;
}

}  // namespace driver

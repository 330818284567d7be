/*
 * Frames vendor requests for the sensor driver, sends them over an opened device session and reads
 * the device information reply. A command first calls OpenVendorSession, because the vendor
 * permission is an option of opening, and then passes packets from VendorPacket to SendVendor.
 */
#include "tools/fpctl/support_vendor.h"

#include <cstdio>
#include <cstring>

#include "platform/winbio_types.h"

namespace fpctl {

std::vector<std::uint8_t> VendorPacket(std::uint16_t type, const std::vector<std::uint8_t>& payload,
                                       const std::vector<std::uint8_t>& data) {
  // The length field counts the payload only, not the trailing data, and has 16 bits, so a payload
  // must not exceed 65535 bytes. A payload of 300 bytes is written as 2C 01.
  std::vector<std::uint8_t> p = {static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(type >> 8),
                                 static_cast<std::uint8_t>(payload.size()),
                                 static_cast<std::uint8_t>(payload.size() >> 8)};
  p.insert(p.end(), payload.begin(), payload.end());
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

host::umdf::IoResult SendVendor(DeviceSession& session, const std::vector<std::uint8_t>& packet,
                                std::size_t outputSize) {
  return session.Handle().Control(IOCTL_BIOMETRIC_VENDOR, packet, outputSize);
}

std::unique_ptr<DeviceSession> OpenVendorSession(const char* command, Args& args, int* exitCode) {
  SensorOptions options;
  std::string error;
  if (!ReadSensorOptions(args, options, error)) {
    *exitCode = UsageError(command, error);
    return nullptr;
  }
  // Has to be set before OpenDevice, which receives the options.
  options.vendorAccess = true;
  std::unique_ptr<DeviceSession> session;
  if (FAILED(OpenDevice(options, session, error))) {
    *exitCode = Failure(command, error);
    return nullptr;
  }
  *exitCode = 0;
  return session;
}

bool ReadDeviceInfo(DeviceSession& session, DeviceInfo& info, std::string& error) {
  constexpr std::size_t kField = 64;
  const host::umdf::IoResult r = SendVendor(session, VendorPacket(kPacketDeviceInfo), 3 * kField);
  // A short reply is refused because the fields below are read at offsets 0, 64 and 128 without
  // further checks.
  if (FAILED(r.status) || r.output.size() < 3 * kField) {
    error = "device information request failed (" + ResultText(r.status) + ")";
    return false;
  }
  auto field = [&](std::size_t at) {
    const char* start = reinterpret_cast<const char*>(r.output.data() + at);
    // A name that fills all 64 bytes has no terminating zero; the bound keeps it from running into
    // the next field.
    return std::string(start, strnlen(start, kField));
  };
  info = {field(0), field(kField), field(2 * kField)};
  return true;
}

std::string ResultText(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

}  // namespace fpctl

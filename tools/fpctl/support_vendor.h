// Vendor control packets for the fpctl commands that reach past the biometric
// requests (firmware, USB mode, device information, raw transfers): the packet
// layout the driver's control unit reads, and a session opened with the host's
// permission for vendor-range requests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/umdf/umdf_host.h"
#include "tools/fpctl/cli.h"
#include "tools/fpctl/support_device.h"

namespace fpctl {

enum VendorPacketType : std::uint16_t {
  kPacketWakeup = 1,
  kPacketUpdateFirmware = 2,
  kPacketSetUsbMode = 3,
  kPacketGetUsbMode = 4,
  kPacketDeviceInfo = 5,
  kPacketBypass = 6,
  kPacketFirmwareProgress = 7,
};

// type, payload length (16-bit little-endian each), payload, trailing data.
std::vector<std::uint8_t> VendorPacket(std::uint16_t type, const std::vector<std::uint8_t>& payload = {},
                                       const std::vector<std::uint8_t>& data = {});
host::umdf::IoResult SendVendor(DeviceSession& session, const std::vector<std::uint8_t>& packet,
                                std::size_t outputSize);

// Parses the sensor options of args and opens the sensor for vendor requests;
// on failure returns the command's exit code in *exitCode.
std::unique_ptr<DeviceSession> OpenVendorSession(const char* command, Args& args, int* exitCode);

// The 192-byte device information reply: name, serial number, firmware version.
struct DeviceInfo {
  std::string name, serial, version;
};
bool ReadDeviceInfo(DeviceSession& session, DeviceInfo& info, std::string& error);

std::string ResultText(HRESULT hr);

}  // namespace fpctl

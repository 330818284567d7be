// fpctl sensor-info: the driver's 192-byte device information reply.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/winbio_types.h"
#include "tools/fpctl/cli.h"
#include "tools/fpctl/support_vendor.h"

namespace {

// Reads the device information through a vendor session and prints name, serial number and
// firmware version, as aligned text or as one JSON line. Arguments are checked before the session
// is opened, and a failed open returns the exit code that the opener stored. An attribute query
// goes out first, then the device information is read and printed. The static registration at the
// end makes the command known to fpctl before main runs.
const char* kName = "sensor-info";

int RunSensorInfo(std::vector<std::string> argv) {
  fpctl::Args args(std::move(argv), fpctl::kSensorOptions, {"json"});
  if (!args.ok()) return fpctl::UsageError(kName, args.error());
  if (!args.positional().empty()) return fpctl::UsageError(kName, "unexpected argument '" + args.positional()[0] + "'");
  int exitCode = 0;
  auto session = fpctl::OpenVendorSession(kName, args, &exitCode);
  if (!session) return exitCode;
  // The packet family answers from what the attribute request loads.
  std::vector<std::uint8_t> attributes;
  std::string error;
  // The bytes and the result are not looked at: the call is made for its effect on the driver and
  // must stay ahead of ReadDeviceInfo, which alone decides whether the command fails.
  fpctl::QuerySized(session->Handle(), IOCTL_BIOMETRIC_GET_ATTRIBUTES, {}, attributes, error);
  fpctl::DeviceInfo info;
  if (!fpctl::ReadDeviceInfo(*session, info, error)) return fpctl::Failure(kName, error);
  if (args.has("json")) {
    // The strings come from the device, so a quote or backslash in one has to be escaped for the
    // line to stay valid JSON.
    std::printf("{\"name\":\"%s\",\"serialNumber\":\"%s\",\"firmwareVersion\":\"%s\"}\n",
                fpctl::JsonEscape(info.name).c_str(), fpctl::JsonEscape(info.serial).c_str(),
                fpctl::JsonEscape(info.version).c_str());
    return 0;
  }
  std::printf("name:             %s\n", info.name.c_str());
  std::printf("serial number:    %s\n", info.serial.c_str());
  std::printf("firmware version: %s\n", info.version.c_str());
  return 0;
}

const fpctl::Registration reg{{kName, "show the sensor's name, serial number and firmware version",
                               std::string("usage: fpctl sensor-info [--json] [options]\n\n"
                                           "The device information the driver's vendor control unit answers;\n"
                                           "a field the sensor does not report shows the driver's default.\n\n") +
                                   fpctl::kSensorHelp + "  --json           one JSON object instead of text\n",
                               &RunSensorInfo}};

}  // namespace

// fpctl usb-mode get|set N: the sensor's USB mode through the vendor control unit.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/fpctl/cli.h"
#include "tools/fpctl/support_vendor.h"

namespace {

// Reads the sensor's USB mode, or sets it and reads it back, with packets sent over a vendor
// session. The command line is checked completely before the session is opened, so a wrong mode
// number never reaches the device. Both subcommands print the mode as a bare number on standard
// output.
const char* kName = "usb-mode";

int RunUsbMode(std::vector<std::string> argv) {
  fpctl::Args args(std::move(argv), fpctl::kSensorOptions, {});
  if (!args.ok()) return fpctl::UsageError(kName, args.error());
  const auto& pos = args.positional();
  // The argument counts must match exactly: "set" without a number and "get 3" are both refused.
  const bool get = pos.size() == 1 && pos[0] == "get";
  const bool set = pos.size() == 2 && pos[0] == "set";
  if (!get && !set) return fpctl::UsageError(kName, "expected 'get' or 'set N'");
  int mode = 0;
  if (set) {
    char* end = nullptr;
    const long value = std::strtol(pos[1].c_str(), &end, 10);
    // Refuses text without digits (end did not move) and trailing characters, as in "3x". A number
    // too large for long comes back as the largest or smallest long and fails the range test.
    if (end == pos[1].c_str() || *end != '\0' || value < 1 || value > 5) {
      return fpctl::UsageError(kName, "the mode is a number from 1 to 5");
    }
    mode = static_cast<int>(value);
  }
  int exitCode = 0;
  auto session = fpctl::OpenVendorSession(kName, args, &exitCode);
  if (!session) return exitCode;
  if (get) {
    const host::umdf::IoResult r = fpctl::SendVendor(*session, fpctl::VendorPacket(fpctl::kPacketGetUsbMode), 1);
    // An empty reply counts as a failure even with a good status, because output[0] is read next.
    if (FAILED(r.status) || r.output.empty()) {
      return fpctl::Failure(kName, "the request failed (" + fpctl::ResultText(r.status) + ")");
    }
    if (r.output[0] == 0xFF) return fpctl::Failure(kName, "the sensor did not report its USB mode");
    std::printf("%d\n", r.output[0]);
    return 0;
  }
  const host::umdf::IoResult r =
      fpctl::SendVendor(*session, fpctl::VendorPacket(fpctl::kPacketSetUsbMode, {static_cast<std::uint8_t>(mode)}), 0);
  // Only S_OK is accepted here, while the reads take any success code.
  if (r.status != S_OK) return fpctl::Failure(kName, "the request failed (" + fpctl::ResultText(r.status) + ")");
  const host::umdf::IoResult now = fpctl::SendVendor(*session, fpctl::VendorPacket(fpctl::kPacketGetUsbMode), 1);
  // The change has been accepted by now, so a failed read-back only leaves out the printed number
  // and the exit code stays 0.
  if (SUCCEEDED(now.status) && !now.output.empty()) std::printf("%d\n", now.output[0]);
  return 0;
}

const fpctl::Registration reg{{kName, "read or change the sensor's USB mode (family B)",
                               std::string("usage: fpctl usb-mode get [options]\n"
                                           "       fpctl usb-mode set N [options]\n\n"
                                           "N is a mode from 1 to 5. The sensor restarts to take a new mode;\n"
                                           "set prints the mode it reports afterwards.\n\n") +
                                   fpctl::kSensorHelp,
                               &RunUsbMode}};

}  // namespace

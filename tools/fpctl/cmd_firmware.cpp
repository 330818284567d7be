// fpctl firmware info|update: the sensor's firmware version, and a firmware
// update through the driver's vendor control unit with a progress bar and, when
// it fails, the step that failed.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/winbio_types.h"
#include "sim/sensors/fx2_controller.h"
#include "tools/fpctl/cli.h"
#include "tools/fpctl/support_vendor.h"

namespace {

// Shows a sensor's firmware version or sends it new firmware. RunFirmware checks the arguments,
// opens a vendor session and hands over to Info or Update. Update submits one long vendor request
// and, while that is pending, polls the driver with short progress requests to move the bar. A
// successful update ends in Info, so both subcommands print the version the same way. A simulated
// fault has to be armed after the session is opened, because the controller belongs to it, and
// before the update is sent.
const char* kName = "firmware";
constexpr std::size_t kStepTextRoom = 64;
constexpr std::size_t kProgressSize = 16;

// Copies four bytes in the host's byte order, whatever their alignment. A field that does not fit
// whole in the buffer reads as 0: with 6 bytes and at = 4, 4 + 4 is more than 6, so the result is
// 0.
std::uint32_t U32(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v = 0;
  if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
  return v;
}

// --fault STEP[:N] on the simulated family A sensor: the N-th request (from 1)
// of that step of the update fails; "boot" fails the boot at the re-plug.
struct SimulatedFault {
  sim::Fx2Controller::Step step;
  // Counted from 0, while the option counts from 1: "ram:3" is stored as 2.
  int occurrence = 0;
};

std::optional<SimulatedFault> ParseFault(const std::string& text) {
  static const std::pair<const char*, sim::Fx2Controller::Step> kSteps[] = {
      {"write-protect", sim::Fx2Controller::Step::kWriteProtect},
      {"hold", sim::Fx2Controller::Step::kHold},
      {"ram", sim::Fx2Controller::Step::kRamWrite},
      {"release", sim::Fx2Controller::Step::kRelease},
      {"eeprom", sim::Fx2Controller::Step::kEepromWrite},
      {"boot", sim::Fx2Controller::Step::kBoot}};
  const std::size_t colon = text.find(':');
  const std::string name = text.substr(0, colon);
  int n = 1;
  if (colon != std::string::npos) {
    const std::string count = text.substr(colon + 1);
    // One to five digits and nothing else, so std::stoi can neither throw nor overflow. This
    // refuses "ram:" and "ram:-1"; "ram:0" passes here and is refused by the test for n < 1.
    if (count.empty() || count.size() > 5 || count.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    n = std::stoi(count);
    if (n < 1) return std::nullopt;
  }
  for (const auto& [stepName, step] : kSteps) {
    if (name == stepName) return SimulatedFault{step, n - 1};
  }
  return std::nullopt;
}

int Info(fpctl::DeviceSession& session) {
  fpctl::DeviceInfo info;
  std::string error;
  if (!fpctl::ReadDeviceInfo(session, info, error)) return fpctl::Failure(kName, error);
  std::printf("sensor:           %s\n", session.Location().c_str());
  std::printf("model:            %s\n", info.name.c_str());
  std::printf("firmware version: %s\n", info.version.c_str());
  return 0;
}

int Update(fpctl::DeviceSession& session, const std::string& file) {
  // The driver opens the file itself, in the host's process.
  const std::string path = std::filesystem::absolute(file).string();
  if (!std::filesystem::is_regular_file(path)) return fpctl::Failure(kName, "no such file '" + file + "'");
  const auto size = static_cast<std::size_t>(std::filesystem::file_size(path));
  const auto started = std::chrono::steady_clock::now();
  // Submits without waiting, which leaves this thread free to poll. The packet carries the bytes
  // of the path, with no closing NUL, and not the file's contents; the output room is for the name
  // of a failed step.
  auto pending = session.Handle().Submit(IOCTL_BIOMETRIC_VENDOR,
                                         fpctl::VendorPacket(fpctl::kPacketUpdateFirmware, {path.begin(), path.end()}),
                                         kStepTextRoom);
  {
    fpctl::Progress bar("updating", size);
    std::size_t shown = 0;
    // The progress request goes out on the same session while the update is still pending, so the
    // driver has to answer it without waiting for the update to end.
    while (!pending->WaitFor(50)) {
      const host::umdf::IoResult p =
          fpctl::SendVendor(session, fpctl::VendorPacket(fpctl::kPacketFirmwareProgress), kProgressSize);
      // The count of bytes done sits at offset 4. A failed poll counts as 0, which the comparison
      // below ignores, so a missed answer neither ends the loop nor moves the bar back.
      const std::size_t done = SUCCEEDED(p.status) ? U32(p.output, 4) : 0;
      if (done > shown) {
        // The bar takes the difference, not the total: polls of 4096 and then 10240 add 4096 and
        // 6144.
        bar.advance(done - shown);
        shown = done;
      }
    }
    // A failed update leaves the bar where the writing stopped.
    if (pending->Wait().status == S_OK && shown < size) bar.advance(size - shown);
  }
  // The result may already have been fetched inside the block above, so Wait has to give the same
  // answer when called again.
  const host::umdf::IoResult r = pending->Wait();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Success codes other than S_OK also count as failure. The output is then read as the step's
  // name, which may be empty.
  if (r.status != S_OK) {
    const std::string step(r.output.begin(), r.output.end());
    return fpctl::Failure(kName, "update failed" + (step.empty() ? "" : " at step '" + step + "'") + " (" +
                                     fpctl::ResultText(r.status) + ")");
  }
  std::printf("updated %zu bytes in %.2f s\n", size, seconds);
  // A family A sensor keeps running the update's helper until it is plugged in
  // again; the simulated one is re-plugged here, a real one by its user.
  if (session.SimulatedFamilyA()) {
    std::string error;
    if (FAILED(session.Replug(error))) return fpctl::Failure(kName, "plugging in again: " + error);
  } else if (!session.Simulated()) {
    // Printed for a real sensor of either family, since this branch tests just that the session is
    // not simulated.
    std::printf("a family A sensor starts its new firmware when it is plugged in again\n");
  }
  return Info(session);
}

int RunFirmware(std::vector<std::string> argv) {
  // A copy, so that adding "fault" leaves the shared option list as it is.
  std::vector<std::string> valueOptions = fpctl::kSensorOptions;
  valueOptions.push_back("fault");
  fpctl::Args args(std::move(argv), valueOptions, {});
  if (!args.ok()) return fpctl::UsageError(kName, args.error());
  const auto& pos = args.positional();
  if (pos.empty() || (pos[0] != "info" && pos[0] != "update")) {
    return fpctl::UsageError(kName, "expected 'info' or 'update FILE'");
  }
  if ((pos[0] == "info" && pos.size() != 1) || (pos[0] == "update" && pos.size() != 2)) {
    return fpctl::UsageError(kName, pos[0] == "info" ? "info takes no argument" : "update takes one FILE");
  }
  std::optional<SimulatedFault> fault;
  if (auto text = args.get("fault")) {
    fault = ParseFault(*text);
    if (!fault)
      return fpctl::UsageError(
          kName, "bad --fault '" + *text + "' (STEP[:N], STEP one of write-protect, hold, ram, release, eeprom, boot)");
    // The sensor counts as sim-b when the option is left out, so --fault without --sensor is
    // refused too. This check is also what lets the line that arms the fault use
    // SimulatedFamilyA() without a null test.
    if (pos[0] != "update" || args.get("sensor", "sim-b") != "sim-a") {
      return fpctl::UsageError(kName, "--fault goes with update on the simulated family A sensor (--sensor sim-a)");
    }
  }
  int exitCode = 0;
  auto session = fpctl::OpenVendorSession(kName, args, &exitCode);
  if (!session) return exitCode;
  if (fault) session->SimulatedFamilyA()->Controller().FailAt(fault->step, fault->occurrence);
  return pos[0] == "info" ? Info(*session) : Update(*session, pos[1]);
}

const fpctl::Registration reg{
    {kName, "show the sensor's firmware version, or update its firmware",
     std::string("usage: fpctl firmware info [options]\n"
                 "       fpctl firmware update FILE [options]\n\n"
                 "info shows the version the sensor reports. update sends FILE to the sensor\n"
                 "through the driver: a firmware package (ZIP) for family B sensors, an EEPROM\n"
                 "image of at most 64 KiB for family A. A progress bar shows the bytes written;\n"
                 "a failed update names the step that failed. Needs vendor access (fpctl is\n"
                 "named in the host's configuration for these commands).\n\n"
                 "A family A sensor starts its new firmware when plugged in again; the\n"
                 "simulated one (--sensor sim-a) is plugged in again after the update.\n"
                 "  --fault STEP[:N] sim-a: the N-th request (default 1) of a step fails:\n"
                 "                   write-protect, hold, ram, release, eeprom (a chunk),\n"
                 "                   or boot (the boot at the re-plug)\n") +
         fpctl::kSensorHelp,
     &RunFirmware}};

}  // namespace

// fpctl firmware info|update: the sensor's firmware version, and a firmware
// update through the driver's vendor control unit with a progress bar and, when
// it fails, the step that failed.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/winbio_types.h"
#include "tools/fpctl/cli.h"
#include "tools/fpctl/support_vendor.h"

namespace {

const char* kName = "firmware";
constexpr std::size_t kStepTextRoom = 64;
constexpr std::size_t kProgressSize = 16;

std::uint32_t U32(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v = 0;
  if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
  return v;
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
  auto pending = session.Handle().Submit(IOCTL_BIOMETRIC_VENDOR,
                                         fpctl::VendorPacket(fpctl::kPacketUpdateFirmware, {path.begin(), path.end()}),
                                         kStepTextRoom);
  {
    fpctl::Progress bar("updating", size);
    std::size_t shown = 0;
    while (!pending->WaitFor(50)) {
      const host::umdf::IoResult p =
          fpctl::SendVendor(session, fpctl::VendorPacket(fpctl::kPacketFirmwareProgress), kProgressSize);
      const std::size_t done = SUCCEEDED(p.status) ? U32(p.output, 4) : 0;
      if (done > shown) {
        bar.advance(done - shown);
        shown = done;
      }
    }
    if (shown < size) bar.advance(size - shown);
  }
  const host::umdf::IoResult r = pending->Wait();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (r.status != S_OK) {
    const std::string step(r.output.begin(), r.output.end());
    return fpctl::Failure(kName, "update failed" + (step.empty() ? "" : " at step '" + step + "'") + " (" +
                                     fpctl::ResultText(r.status) + ")");
  }
  std::printf("updated %zu bytes in %.2f s\n", size, seconds);
  return Info(session);
}

int RunFirmware(std::vector<std::string> argv) {
  fpctl::Args args(std::move(argv), fpctl::kSensorOptions, {});
  if (!args.ok()) return fpctl::UsageError(kName, args.error());
  const auto& pos = args.positional();
  if (pos.empty() || (pos[0] != "info" && pos[0] != "update")) {
    return fpctl::UsageError(kName, "expected 'info' or 'update FILE'");
  }
  if ((pos[0] == "info" && pos.size() != 1) || (pos[0] == "update" && pos.size() != 2)) {
    return fpctl::UsageError(kName, pos[0] == "info" ? "info takes no argument" : "update takes one FILE");
  }
  int exitCode = 0;
  auto session = fpctl::OpenVendorSession(kName, args, &exitCode);
  if (!session) return exitCode;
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
                 "named in the host's configuration for these commands).\n\n") +
         fpctl::kSensorHelp,
     &RunFirmware}};

}  // namespace

// fpctl capture: one capture through the sensor driver in the framework host,
// as the biometric service asks for it, with the outcome and the timings.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tools/fpctl/cli.h"
#include "tools/fpctl/support_capture.h"
#include "tools/imageio/imageio.h"

namespace {

const char* kName = "capture";

bool WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes, std::string& error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

// The pixels of the record in a captured WINBIO_BIR.
imageio::GreyImage ImageOf(const host::CaptureResult& r) {
  imageio::GreyImage image;
  image.width = r.width;
  image.height = r.height;
  const std::size_t at = 80 + 56;
  const std::size_t n = static_cast<std::size_t>(r.width) * static_cast<std::size_t>(r.height);
  image.pixels.assign(r.bir.begin() + static_cast<std::ptrdiff_t>(at),
                      r.bir.begin() + static_cast<std::ptrdiff_t>(at + n));
  return image;
}

// The last raw frame the simulated family A sensor sent, as the prism shows it.
bool WriteRawFrame(const fpctl::DeviceSession& session, const std::string& path, std::string& error) {
  const auto& sensor = session.SimulatedFamilyA();
  if (sensor == nullptr) {
    error = "--raw needs the simulated family A sensor (--sensor sim-a)";
    return false;
  }
  imageio::GreyImage image;
  image.width = sim::kRawWidth;
  image.height = sim::kRawHeight;
  image.pixels = sensor->LastRawFrame();
  return imageio::WritePng(path, image, error);
}

int RunCapture(std::vector<std::string> argv) {
  fpctl::Args args(std::move(argv), fpctl::WithCaptureOptions({"out", "png", "raw"}), {"json"});
  if (!args.ok()) return fpctl::UsageError(kName, args.error());
  if (!args.positional().empty()) return fpctl::UsageError(kName, "unexpected argument '" + args.positional()[0] + "'");
  fpctl::SensorOptions options;
  fpctl::CaptureSettings settings;
  std::string error;
  if (!fpctl::ReadSensorOptions(args, options, error) || !fpctl::ReadCaptureSettings(args, settings, error)) {
    return fpctl::UsageError(kName, error);
  }

  std::unique_ptr<fpctl::DeviceSession> session;
  if (FAILED(fpctl::OpenDevice(options, session, error))) return fpctl::Failure(kName, error);
  if (!args.has("script")) fpctl::ShowSimulatedFinger(*session, settings.simFinger, settings.impression);
  host::SensorUnit unit(session->Handle());
  host::CaptureResult r;
  HRESULT hr;
  {
    fpctl::InterruptCancels interrupt(unit);
    if (!session->Simulated()) std::fprintf(stderr, "touch the sensor...\n");
    hr = unit.Capture(WINBIO_PURPOSE_VERIFY, settings.timeout, r, error);
  }

  if (auto out = args.get("out"); out && !r.payload.empty()) {
    std::string why;
    if (!WriteFile(*out, r.payload, why)) return fpctl::Failure(kName, why);
  }
  if (auto png = args.get("png"); png && r.Accepted()) {
    std::string why;
    if (!imageio::WritePng(*png, ImageOf(r), why)) return fpctl::Failure(kName, why);
  }

  if (auto raw = args.get("raw"); raw && r.Accepted()) {
    std::string why;
    if (!WriteRawFrame(*session, *raw, why)) return fpctl::Failure(kName, why);
  }

  if (args.has("json")) {
    std::printf(
        "{\"sensor\":\"%s\",\"requestStatus\":\"0x%08X\",\"winBioHresult\":\"0x%08X\","
        "\"winBioName\":\"%s\",\"sensorStatus\":%u,\"rejectDetail\":%u,\"bufferSize\":%u,"
        "\"birSize\":%zu,\"width\":%d,\"height\":%d,\"milliseconds\":%.1f,\"timedOut\":%s}\n",
        fpctl::JsonEscape(session->Location()).c_str(), static_cast<unsigned>(r.requestStatus),
        static_cast<unsigned>(r.winBioHresult), fpctl::WinBioName(r.winBioHresult).c_str(), r.sensorStatus,
        r.rejectDetail, r.bufferSize, r.bir.size(), r.width, r.height, r.milliseconds, r.timedOut ? "true" : "false");
  } else {
    std::printf("sensor:          %s\n", session->Location().c_str());
    std::printf("request:         %s (0x%08X)\n", fpctl::WinBioName(r.requestStatus).c_str(),
                static_cast<unsigned>(r.requestStatus));
    std::printf("WinBioHresult:   %s (0x%08X)\n", fpctl::WinBioName(r.winBioHresult).c_str(),
                static_cast<unsigned>(r.winBioHresult));
    std::printf("SensorStatus:    %u\n", r.sensorStatus);
    std::printf("RejectDetail:    0x%08X\n", r.rejectDetail);
    std::printf("buffer:          %u bytes, record %zu bytes\n", r.bufferSize, r.bir.size());
    if (r.Accepted()) std::printf("image:           %d x %d\n", r.width, r.height);
    std::printf("time:            %.0f ms from request to completion\n", r.milliseconds);
  }
  if (FAILED(hr)) return fpctl::Failure(kName, error);
  return 0;
}

const fpctl::Registration reg{
    {kName, "capture one sample through the sensor driver and show the outcome",
     std::string("usage: fpctl capture [--sensor sim-a|sim-b|usb] [--out FILE] [--png FILE.png] [--raw FILE.png]\n"
                 "                     [--timeout S] [--json] [options]\n\n"
                 "Loads the sensor driver in the framework host, prepares the sensor (about 3 s), asks for\n"
                 "the capture buffer size and sends one capture request, as the biometric service does.\n"
                 "Shows the request's completion, WinBioHresult, SensorStatus, RejectDetail, the image size\n"
                 "and the time from request to completion. Exits 0 when the sample was accepted.\n\n"
                 "  --out FILE       the whole output buffer as the driver filled it (capture header,\n"
                 "                   then the WINBIO_BIR)\n"
                 "  --png FILE.png   the captured image\n"
                 "  --raw FILE.png   the raw 1240 x 422 frame of the simulated family A sensor, as the\n"
                 "                   prism shows the finger before correction\n"
                 "  --json           one JSON object instead of text\n") +
         fpctl::kSensorHelp + fpctl::kCaptureHelp,
     &RunCapture}};

}  // namespace

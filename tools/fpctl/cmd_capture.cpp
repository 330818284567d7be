// fpctl capture: one capture through the sensor driver in the framework host,
// as the biometric service asks for it, with the outcome and the timings.
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "tools/fpctl/cli.h"
#include "tools/fpctl/json.h"
#include "tools/fpctl/outcome.h"
#include "tools/fpctl/support_capture.h"
#include "tools/fpctl/support_driver_log.h"
#include "tools/imageio/imageio.h"

namespace {

const char* kName = "capture";

bool WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes, std::string& error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closed before the test because buffered bytes may reach the disk only now; a full disk would
  // otherwise go unnoticed until the destructor, which reports nothing.
  out.close();
  if (!out) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

// The last raw frame the simulated family A sensor sent, as the prism shows it.
bool WriteRawFrame(const fpctl::DeviceSession& session, const std::string& path, std::string& error) {
  const auto& sensor = session.SimulatedFamilyA();
  // Other sensors have no such simulator behind the session, so there is no raw frame to ask for.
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

// The liveness score in words: the driver's verdict from its log, or why there is none.
std::string LivenessWords(const std::optional<fpctl::LivenessVerdict>& verdict, const fpctl::DriverLogWatch& log) {
  // A verdict wins over the state of the log. Without one, the two texts below separate "the
  // driver is not logging" from "it logs but judged nothing in this capture".
  if (verdict) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f, %s", verdict->score, verdict->live ? "live" : "not a live finger");
    return text;
  }
  if (!log.Logging())
    return "not known (the driver logs its score only while " + fpctl::Printable(log.Directory()) + " exists)";
  return "not judged (no fake-finger check in the driver's log for this capture)";
}

// SHA-256 of the captured pixels in hex ("" when not accepted): the same image gives the
// same digest, whichever sensor or recording it came through.
std::string ImageDigest(const host::CaptureResult& r) {
  imageio::GreyImage image;
  // An accepted result whose record yields no image also gives "", so callers should not take a
  // digest for granted.
  if (!r.Accepted() || !fpctl::CapturedImage(r, image)) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(image.pixels.data(), image.pixels.size(), digest, &size, EVP_sha256(), nullptr) != 1) return "";
  std::string hex;
  for (unsigned i = 0; i < size; ++i) {
    static const char* digits = "0123456789abcdef";
    // High half first, so the byte 0xA7 is written "a7" and the digest has the usual 64 hex
    // digits.
    hex += digits[digest[i] >> 4];
    hex += digits[digest[i] & 15];
  }
  return hex;
}

int RunCapture(std::vector<std::string> argv) {
  // "json" takes a value only with "=". In "--json result.json" the file name becomes a positional
  // argument and is refused just below.
  fpctl::Args args(std::move(argv), fpctl::WithCaptureOptions({"out", "png", "raw"}), {}, {"json"});
  if (!args.ok()) return fpctl::UsageError(kName, args.error());
  if (!args.positional().empty())
    return fpctl::UsageError(kName, "unexpected argument '" + fpctl::Printable(args.positional()[0]) + "'");
  fpctl::SensorOptions options;
  fpctl::CaptureSettings settings;
  std::string error;
  if (!fpctl::ReadSensorOptions(args, options, error) || !fpctl::ReadCaptureSettings(args, settings, error)) {
    return fpctl::UsageError(kName, error);
  }
  // Where the results go is checked before anybody touches the sensor.
  const auto target = fpctl::JsonTarget(args);
  // A bare --json has an empty value, which CheckOutputPath would refuse as a file name, so that
  // one case is let through. An empty --out=, --png= or --raw= is still an error.
  for (const char* option : {"out", "png", "raw", "json"})
    if (auto path = args.get(option);
        path && !(option == std::string("json") && path->empty()) && !fpctl::CheckOutputPath(*path, error))
      return fpctl::UsageError(kName, "--" + std::string(option) + ": " + error);

  fpctl::InterruptGuard interruptible;
  std::unique_ptr<fpctl::DeviceSession> session;
  // The status picks the exit code through ExitCodeOf, so a failure to open the device need not
  // end in one fixed code.
  if (const HRESULT hr = fpctl::OpenDevice(options, session, error); FAILED(hr))
    return fpctl::Fail(kName, fpctl::ExitCodeOf(hr), error);
  // The simulated finger is set up before the request goes out, and only when no --script is
  // given.
  if (!args.has("script")) fpctl::ShowSimulatedFinger(*session, settings.simFinger, settings.impression);
  host::SensorUnit unit(session->Handle());
  host::CaptureResult r;
  // Created ahead of the request, because NewText() is read after it to find the verdict belonging
  // to this capture.
  const fpctl::DriverLogWatch driverLog;
  {
    // Lives in a block of its own, so it is gone as soon as Capture returns and before the unit it
    // refers to is destroyed.
    fpctl::InterruptCancels interrupt(unit);
    std::fprintf(stderr, "capture: place your finger on the sensor\n");
    unit.Capture(WINBIO_PURPOSE_VERIFY, settings.timeout, r, error);
  }
  // The outcome is judged from r alone. It is worked out here but returned only at the end, so a
  // refused capture still gets its files and its report.
  const fpctl::ExitCode code = fpctl::CaptureExitCode(r);
  const auto liveness = fpctl::LastLivenessVerdict(driverLog.NewText());

  // Depends on there being a payload and not on acceptance, so the buffer of a refused capture can
  // be kept too. The two pictures below are written for accepted captures only.
  if (auto out = args.get("out"); out && !r.payload.empty()) {
    std::string why;
    if (!WriteFile(*out, r.payload, why)) return fpctl::Failure(kName, why);
  }
  if (auto png = args.get("png"); png && r.Accepted()) {
    std::string why;
    imageio::GreyImage image;
    // Acceptance alone is not enough: the record must also give up its image, or the command ends
    // with a device error.
    if (!fpctl::CapturedImage(r, image)) return fpctl::Failure(kName, "the captured record does not hold its image");
    if (!imageio::WritePng(*png, image, why)) return fpctl::Failure(kName, why);
  }

  if (auto raw = args.get("raw"); raw && r.Accepted()) {
    std::string why;
    if (!WriteRawFrame(*session, *raw, why)) return fpctl::Failure(kName, why);
  }

  if (target) {
    fpctl::JsonObject j;
    j.text("sensor", session->Location());
    // The order of the tests matters. A timeout and a refusal share exit code 2, so timedOut has
    // to be asked before the code, or a missing finger would be reported as "refused".
    j.text("outcome", r.Accepted()                    ? "accepted"
                      : r.timedOut                    ? "no_finger"
                      : code == fpctl::kExitCancelled ? "cancelled"
                      : code == fpctl::kExitBadInput  ? "refused"
                                                      : "error");
    // HRESULT is signed and failures are negative; the cast yields the familiar form, 0x80004005
    // rather than a negative number.
    j.text("request_status", fpctl::Hex(static_cast<std::uint32_t>(r.requestStatus)));
    j.text("winbio_hresult", fpctl::Hex(static_cast<std::uint32_t>(r.winBioHresult)));
    j.text("winbio_name", fpctl::WinBioName(r.winBioHresult));
    j.number("sensor_status", r.sensorStatus).number("reject_detail", r.rejectDetail);
    j.text("reject", r.rejectDetail != 0 ? fpctl::RejectWords(r.rejectDetail) : "");
    j.number("buffer_size", r.bufferSize).number("bir_size", r.bir.size());
    j.number("width", r.width).number("height", r.height).real("milliseconds", r.milliseconds, 1);
    // Both keys are written either way, as null when there is no verdict, so a reader can tell
    // "not known" from a score of 0.
    if (liveness) {
      j.real("liveness_score", liveness->score, 1).flag("liveness_live", liveness->live);
    } else {
      j.null("liveness_score").null("liveness_live");
    }
    // Unlike the liveness keys, this one is left out altogether when the capture was not accepted.
    if (r.Accepted()) j.text("image_sha256", ImageDigest(r));
    j.flag("timed_out", r.timedOut).number("exit_code", static_cast<int>(code));
    std::string why;
    if (!fpctl::WriteJson(*target, j.str(), why)) return fpctl::Failure(kName, why);
  }
  // Standard output carries either the JSON object or this text, not both, so it stays parseable.
  // With --json=FILE the object goes to the file and the text still appears.
  if (!fpctl::JsonToStdout(target)) {
    std::printf("sensor:          %s\n", fpctl::Printable(session->Location()).c_str());
    std::printf("outcome:         %s\n", fpctl::DescribeCapture(r).c_str());
    std::printf("request:         %s (0x%08X)\n", fpctl::WinBioName(r.requestStatus).c_str(),
                static_cast<unsigned>(r.requestStatus));
    std::printf("WinBioHresult:   %s (0x%08X)\n", fpctl::WinBioName(r.winBioHresult).c_str(),
                static_cast<unsigned>(r.winBioHresult));
    std::printf("SensorStatus:    %u\n", r.sensorStatus);
    std::printf("RejectDetail:    0x%08X%s\n", r.rejectDetail,
                r.rejectDetail != 0 ? (" (" + fpctl::RejectWords(r.rejectDetail) + ")").c_str() : "");
    std::printf("buffer:          %u bytes, record %zu bytes\n", r.bufferSize, r.bir.size());
    if (r.Accepted()) std::printf("image:           %d x %d, sha-256 %s\n", r.width, r.height, ImageDigest(r).c_str());
    std::printf("liveness:        %s\n", LivenessWords(liveness, driverLog).c_str());
    std::printf("time:            %.0f ms from request to completion\n", r.milliseconds);
  }
  // Comes last, so the report is complete before the reason goes to stderr. A file that could not
  // be written has returned earlier with the device error code, which then replaces the code of
  // the capture.
  if (code != fpctl::kExitOk) return fpctl::Fail(kName, code, fpctl::DescribeCapture(r));
  return fpctl::kExitOk;
}

const fpctl::Registration reg{
    {kName, "capture one sample through the sensor driver and show the outcome",
     std::string("usage: fpctl capture [--sensor sim-a|sim-b|usb] [--out FILE] [--png FILE.png] [--raw FILE.png]\n"
                 "                     [--timeout S] [--json[=FILE]] [options]\n\n"
                 "Loads the sensor driver in the framework host, prepares the sensor (about 3 s), asks for\n"
                 "the capture buffer size and sends one capture request, as the biometric service does.\n"
                 "Shows the request's completion, WinBioHresult, SensorStatus, RejectDetail, the image size\n"
                 "and the time from request to completion. Exit code 0 when the sample was accepted,\n"
                 "2 when it was refused (a fake finger among the reasons) or no finger came in time,\n"
                 "130 when cancelled.\n\n"
                 "The liveness score (0..100, live from 48 at the driver's level) is the one the driver\n"
                 "logged for this capture; the driver judges family A frames only, and logs only while\n"
                 "its log directory (the build setting FP_LOG_DIR) exists. JSON: liveness_score, liveness_live\n"
                 "(null when not known).\n\n"
                 "  --out FILE       the whole output buffer as the driver filled it (capture header,\n"
                 "                   then the WINBIO_BIR)\n"
                 "  --png FILE.png   the captured image\n"
                 "  --raw FILE.png   the raw 1240 x 422 frame of the simulated family A sensor, as the\n"
                 "                   prism shows the finger before correction\n"
                 "  --json[=FILE]    one JSON object (snake_case keys) instead of the text, or into FILE\n") +
         fpctl::kSensorHelp + fpctl::kCaptureHelp,
     &RunCapture}};

}  // namespace

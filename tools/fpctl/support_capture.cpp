#include "tools/fpctl/support_capture.h"

#include <signal.h>

#include <cstdio>

#include "tools/fpctl/support_service.h"

namespace fpctl {

namespace {

volatile sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) {
  g_interrupted = 1;
}

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

}  // namespace

std::vector<std::string> WithCaptureOptions(std::vector<std::string> own) {
  own.insert(own.end(), kSensorOptions.begin(), kSensorOptions.end());
  for (const char* name : {"timeout", "sim-finger", "impression"}) own.push_back(name);
  return own;
}

const char* const kCaptureHelp =
    "  --timeout S      give up a capture after S seconds without a finger (default 30)\n"
    "  --sim-finger N   the generated finger the simulated sensor shows (default 1)\n"
    "  --impression K   its first impression; each further capture takes the next (default 1)\n"
    "  Ctrl-C during a capture cancels the capture request.\n";

bool ReadCaptureSettings(Args& args, CaptureSettings& settings, std::string& error) {
  settings.timeout =
      std::chrono::milliseconds(static_cast<long long>(args.getReal("timeout", 30.0, 0.1, 36000.0) * 1000.0));
  settings.simFinger = static_cast<int>(args.getInt("sim-finger", 1, 1, 1000000));
  settings.impression = static_cast<int>(args.getInt("impression", 1, 1, 1000));
  if (!args.ok()) {
    error = args.error();
    return false;
  }
  return true;
}

InterruptCancels::InterruptCancels(host::SensorUnit& unit) {
  g_interrupted = 0;
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  // The handler only sets a flag; the cancellation runs on this thread.
  watcher_ = std::thread([this, &unit] {
    bool sent = false;
    while (!stop_.load()) {
      if (g_interrupted != 0 && !sent) {
        unit.Cancel();
        sent = true;
      }
      if (g_interrupted == 0) sent = false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
}

InterruptCancels::~InterruptCancels() {
  stop_ = true;
  watcher_.join();
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
}

bool InterruptCancels::Interrupted() {
  return g_interrupted != 0;
}

void ShowSimulatedFinger(DeviceSession& session, int finger, int impression) {
  if (const auto& sensor = session.SimulatedSensor()) {
    sensor->SetScript(sim::FingerScript().Place(sim::Millis(0), finger, impression));
  }
  // Family A counts only a finger put down after the capture started (and
  // takes its background before): the platform is empty, then touched.
  if (const auto& sensor = session.SimulatedFamilyA()) {
    sensor->PrepareTouch(finger, impression);
    sensor->SetScript(sim::FingerScript().Place(session.SimulatedNow() + kFamilyATouchDelay, finger, impression));
  }
}

std::string WinBioName(HRESULT hr) {
  switch (hr) {
    case S_OK:
      return "S_OK";
    case WINBIO_E_BAD_CAPTURE:
      return "WINBIO_E_BAD_CAPTURE";
    case WINBIO_E_CANCELED:
      return "WINBIO_E_CANCELED";
    case WINBIO_E_DATA_COLLECTION_IN_PROGRESS:
      return "WINBIO_E_DATA_COLLECTION_IN_PROGRESS";
    case WINBIO_E_UNSUPPORTED_PURPOSE:
      return "WINBIO_E_UNSUPPORTED_PURPOSE";
    case WINBIO_E_UNSUPPORTED_DATA_FORMAT:
      return "WINBIO_E_UNSUPPORTED_DATA_FORMAT";
    case WINBIO_E_UNSUPPORTED_DATA_TYPE:
      return "WINBIO_E_UNSUPPORTED_DATA_TYPE";
    case HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED):
      return "cancelled";
    case HRESULT_FROM_WIN32(ERROR_CANCELLED):
      return "reset";
    default:
      return Hex(hr);
  }
}

std::string DescribeCapture(const host::CaptureResult& r) {
  char ms[32];
  std::snprintf(ms, sizeof ms, "%.0f ms", r.milliseconds);
  if (r.Accepted()) {
    return "accepted " + std::to_string(r.width) + " x " + std::to_string(r.height) + " in " + ms;
  }
  if (r.timedOut) return std::string("no finger within the time limit (") + ms + ")";
  if (FAILED(r.requestStatus)) return "request ended with " + WinBioName(r.requestStatus) + " after " + ms;
  return "refused: " + WinBioName(r.winBioHresult) + " (" + Hex(r.winBioHresult) + "), status " +
         std::to_string(r.sensorStatus) + ", reject detail " + Hex(static_cast<HRESULT>(r.rejectDetail)) + " after " +
         ms;
}

bool UsesSensor(const Args& args) {
  return args.has("sensor");
}

bool GatherSamples(Args& args, const std::string& command, WINBIO_BIR_PURPOSE purpose, std::size_t count,
                   std::vector<host::Bytes>& samples, std::string& error) {
  if (!UsesSensor(args)) return SamplesFromImages(args.positional(), samples, error);
  SensorOptions options;
  CaptureSettings settings;
  if (!ReadSensorOptions(args, options, error) || !ReadCaptureSettings(args, settings, error)) return false;
  std::unique_ptr<DeviceSession> session;
  if (FAILED(OpenDevice(options, session, error))) return false;
  host::SensorUnit unit(session->Handle());
  InterruptCancels interrupt(unit);
  const bool scripted = args.has("script");
  for (std::size_t i = 0; i < count; ++i) {
    if (!scripted) ShowSimulatedFinger(*session, settings.simFinger, settings.impression + static_cast<int>(i));
    host::CaptureResult result;
    std::string why;
    const HRESULT hr = unit.Capture(purpose, settings.timeout, result, why);
    std::fprintf(stderr, "%s: capture %zu/%zu: %s\n", command.c_str(), i + 1, count, DescribeCapture(result).c_str());
    if (InterruptCancels::Interrupted()) {
      error = "interrupted";
      return false;
    }
    if (FAILED(hr)) {
      error = "capture " + std::to_string(i + 1) + ": " + why;
      return false;
    }
    samples.push_back(std::move(result.bir));
  }
  return true;
}

}  // namespace fpctl

/*
 * Collects the samples a command needs, from image files or from captures on a sensor, and puts
 * the outcome of a capture into words and an exit code. GatherSamples is the centre: without
 * --sensor it passes the paths to SamplesFromFiles; with it, it reads the options, opens the
 * device and loops over captures. CaptureExitCode decides whether a result is kept, tried again or
 * ends the run, and DescribeCapture phrases it. InterruptCancels watches for Ctrl-C on a second
 * thread, since the loop's own thread is busy inside the capture. Both ways fill samples, images
 * and names in step.
 */
#include "tools/fpctl/support_capture.h"

#include "platform/record_layout.h"

#include <cstdio>

#include "host/service/sample_builder.h"
#include "tools/fpctl/image_intake.h"
#include "tools/fpctl/outcome.h"
#include "tools/fpctl/support_service.h"

namespace fpctl {

namespace {}  // namespace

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
  // Seconds become whole milliseconds, the rest cut off: 2.5 gives 2500. The range from 0.1 to
  // 36000 seconds keeps the product far inside a long long.
  settings.timeout =
      std::chrono::milliseconds(static_cast<long long>(args.getReal("timeout", 30.0, 0.1, 36000.0) * 1000.0));
  settings.simFinger = static_cast<int>(args.getInt("sim-finger", 1, 1, 1000000));
  settings.impression = static_cast<int>(args.getInt("impression", 1, 1, 1000));
  // The getters leave their errors in `args`, so this one check covers all three reads. `settings`
  // has been written by then and counts only when true is returned.
  if (!args.ok()) {
    error = args.error();
    return false;
  }
  return true;
}

InterruptCancels::InterruptCancels(host::SensorUnit& unit) {
  // The handler only sets a flag; the cancellation runs on this thread. A key pressed
  // before the capture started cancels it as soon as it starts.
  watcher_ = std::thread([this, &unit] {
    // The flag is not cleared here, so once it is set Cancel is repeated about every 20 ms until
    // the destructor runs. That repetition is what catches a capture started after the key press.
    // The thread holds a reference to `unit`, which must outlive this object.
    while (!stop_.load()) {
      if (Interrupted()) unit.Cancel();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
}

InterruptCancels::~InterruptCancels() {
  // The flag must be set before the join, or the loop would never end and the join would wait
  // forever. The join itself is required: destroying a std::thread that is still joinable
  // terminates the program. The wait is normally one sleep of the watcher at most.
  stop_ = true;
  watcher_.join();
}

bool InterruptCancels::Interrupted() {
  return fpctl::Interrupted();
}

void ShowSimulatedFinger(DeviceSession& session, int finger, int impression) {
  // The two simulated sensors are handled apart, and a session that has neither, as with a real
  // device, passes through with nothing done. This one has the finger in place from time 0.
  if (const auto& sensor = session.SimulatedSensor()) {
    sensor->SetScript(sim::FingerScript().Place(sim::Millis(0), finger, impression));
  }
  // Family A counts only a finger put down after the capture started (and
  // takes its background before): the platform is empty, then touched. On a busy
  // machine the capture may start polling after the first touch began, so the
  // finger comes again, a few times, for as long as the longest time limit.
  if (const auto& sensor = session.SimulatedFamilyA()) {
    sensor->PrepareTouch(finger, impression);
    constexpr sim::Millis kLifted{500};
    sim::FingerScript touches;
    // Each touch starts 3500 ms after the one before, 3000 held and 500 lifted: at 300, 3800, 7300
    // and so on up to 59800, which makes 18 touches. Without the lifted gap there would be no new
    // touch for the sensor to notice.
    for (sim::Millis at = kFamilyATouchDelay; at < sim::Millis(60'000); at += kFamilyATouchHold + kLifted) {
      touches.Touch(at, kFamilyATouchHold, finger, impression);
    }
    // The times above count from zero; shifting them by the session's current time makes the first
    // touch fall 300 ms from now, even on a later capture of the same session.
    sensor->SetScript(touches.Shifted(session.SimulatedNow()));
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
    // These two Win32 codes get plain words of their own, though CaptureExitCode treats both as a
    // cancellation.
    case HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED):
      return "cancelled";
    case HRESULT_FROM_WIN32(ERROR_CANCELLED):
      return "reset";
    default:
      return Hex(static_cast<std::uint32_t>(hr));
  }
}

std::string DescribeCapture(const host::CaptureResult& r) {
  // Adding 0.5 before the cut rounds to the nearest millisecond: 811.6 reads as "812 ms".
  const std::string ms = std::to_string(static_cast<long long>(r.milliseconds + 0.5)) + " ms";
  if (r.Accepted()) {
    return "accepted " + std::to_string(r.width) + " x " + std::to_string(r.height) + " in " + ms;
  }
  // The time limit is tested before the request status, so a capture that ran out of time reads as
  // a missing finger even if its request also carries a failure code.
  if (r.timedOut) return "no finger within the time limit (" + ms + ")";
  if (FAILED(r.requestStatus)) return Explain(r.requestStatus) + " after " + ms;
  // A reject detail is the more precise reason, so it is explained whenever there is one, and for
  // WINBIO_E_BAD_CAPTURE even when it is 0. Other results are described by their HRESULT.
  std::string text =
      "refused: " + (r.winBioHresult == WINBIO_E_BAD_CAPTURE || r.rejectDetail != 0 ? ExplainReject(r.rejectDetail)
                                                                                    : Words(r.winBioHresult));
  if (Verbose()) {
    text += ", " + std::string(WinBioName(r.winBioHresult)) + " (" + Hex(r.winBioHresult) + "), status " +
            std::to_string(r.sensorStatus);
  }
  return text + " after " + ms;
}

// The order of the tests decides the code. A timeout comes before the cancellations, so an aborted
// request that timed out counts as bad input. The cancellations come before the general FAILED
// test, because both Win32 codes are failures themselves and would otherwise end as device errors.
ExitCode CaptureExitCode(const host::CaptureResult& r) {
  if (r.Accepted()) return kExitOk;
  if (r.timedOut) return kExitBadInput;
  if (r.requestStatus == HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED) ||
      r.requestStatus == HRESULT_FROM_WIN32(ERROR_CANCELLED) || r.winBioHresult == WINBIO_E_CANCELED)
    return kExitCancelled;
  if (FAILED(r.requestStatus)) return kExitDeviceError;
  if (r.winBioHresult == WINBIO_E_BAD_CAPTURE || r.sensorStatus == WINBIO_SENSOR_REJECT) return kExitBadInput;
  return kExitDeviceError;
}

bool CapturedImage(const host::CaptureResult& r, imageio::GreyImage& image) {
  // The pixels follow the standard block and the fixed part of the finger record. A 400 x 500
  // image needs 200000 bytes from this offset on; with one byte fewer the function returns false
  // and leaves `image` untouched.
  const std::size_t at = platform::bir::kStandardBlock + platform::finger_record::kPixels;
  if (r.width <= 0 || r.height <= 0) return false;
  const std::size_t n = static_cast<std::size_t>(r.width) * static_cast<std::size_t>(r.height);
  // By subtraction, so that no size from the record can wrap around.
  if (r.bir.size() < at || r.bir.size() - at < n) return false;
  image.width = r.width;
  image.height = r.height;
  image.pixels.assign(r.bir.begin() + static_cast<std::ptrdiff_t>(at),
                      r.bir.begin() + static_cast<std::ptrdiff_t>(at + n));
  return true;
}

bool UsesSensor(const Args& args) {
  return args.has("sensor");
}

namespace {

// Reads the image files into samples (and keeps the images).
bool SamplesFromFiles(const std::vector<std::string>& paths, bool keepWhole, Gathered& out) {
  // The first file that fails ends the run. Samples from the files before it stay in `out`, so the
  // return value must be checked before they are used.
  for (const auto& path : paths) {
    imageio::GreyImage image;
    std::string reason;
    if (!imageio::ReadImage(path, image, reason)) {
      // The path is put in front only when the reader's reason does not already contain it, so it
      // is not printed twice.
      out.error = Printable(reason.find(path) != std::string::npos ? reason : path + ": " + reason);
      out.code = kExitBadInput;
      return false;
    }
    // A large frame becomes a sample of its finger area, as a sensor's window would show it.
    image = TakeImage(image, 500, keepWhole);
    host::Bytes sample = host::BuildSample(image.pixels, image.width, image.height);
    // An empty record is how BuildSample reports an image it cannot hold. The message needs the
    // image's size, so the image is moved into `out` only after this check.
    if (sample.empty()) {
      out.error = "cannot use " + Printable(path) + ": a " + std::to_string(image.width) + "x" +
                  std::to_string(image.height) + " image does not fit a capture record";
      out.code = kExitBadInput;
      return false;
    }
    out.samples.push_back(std::move(sample));
    out.images.push_back(std::move(image));
    out.names.push_back(path);
  }
  return true;
}

// Counts every touch for one sample, the first included, and starts afresh with the next sample.
constexpr int kAttemptsPerSample = 3;

}  // namespace

bool GatherSamples(Args& args, const std::string& command, WINBIO_BIR_PURPOSE purpose, std::size_t count,
                   Gathered& out) {
  out = Gathered{};
  // Files ignore `count` and `purpose`: each path given yields one sample.
  if (!UsesSensor(args)) return SamplesFromFiles(args.positional(), args.has(kNoCropFlag), out);
  SensorOptions options;
  CaptureSettings settings;
  if (!ReadSensorOptions(args, options, out.error) || !ReadCaptureSettings(args, settings, out.error)) {
    out.code = kExitBadInput;
    return false;
  }
  InterruptGuard interruptible;
  std::unique_ptr<DeviceSession> session;
  if (const HRESULT hr = OpenDevice(options, session, out.error); FAILED(hr)) {
    out.code = ExitCodeOf(hr);
    return false;
  }
  host::SensorUnit unit(session->Handle());
  // Declared after the unit and the session, so it is destroyed first: the watcher thread has
  // ended before the unit it cancels goes away, on every return below.
  InterruptCancels interrupt(unit);
  const bool scripted = args.has("script");
  int shown = 0;  // impressions shown by the simulated sensor
  auto say = [&](const std::string& line) { std::fprintf(stderr, "%s: %s\n", command.c_str(), line.c_str()); };
  for (std::size_t i = 0; i < count; ++i) {
    std::string refusal;  // why the last refused touch was refused
    // The loop has no limit of its own: it ends by the break after an accepted capture or by one
    // of the returns, and only a refused touch goes round again.
    for (int attempt = 1;; ++attempt) {
      if (i > 0 && attempt == 1)
        say("again (" + std::to_string(i + 1) + " of " + std::to_string(count) + "): place your finger on the sensor");
      else if (attempt == 1)
        say(count > 1 ? "place your finger on the sensor (1 of " + std::to_string(count) + ")"
                      : "place your finger on the sensor");
      // `shown` grows with each touch, not each sample, so a retry shows a new impression.
      // Starting at 1, a refused first touch is followed by impression 2, and the second sample
      // then begins at 3. With --script the finger is left alone here.
      if (!scripted) ShowSimulatedFinger(*session, settings.simFinger, settings.impression + shown++);
      host::CaptureResult result;
      std::string why;
      unit.Capture(purpose, settings.timeout, result, why);
      // Tested before the result is looked at, so Ctrl-C ends the command even if the capture was
      // accepted at the same moment.
      if (InterruptCancels::Interrupted()) {
        out.code = kExitCancelled;
        out.error = "cancelled";
        return false;
      }
      out.code = CaptureExitCode(result);
      if (out.code == kExitOk) {
        say("capture " + std::to_string(i + 1) + " of " + std::to_string(count) + ": " + DescribeCapture(result) +
            (i + 1 < count ? "; lift your finger" : ""));
        imageio::GreyImage image;
        // The image must be read before the record is moved away below. If the record yields none,
        // an empty image is stored, which keeps the three lists the same length.
        CapturedImage(result, image);
        out.samples.push_back(std::move(result.bir));
        out.images.push_back(std::move(image));
        out.names.push_back("capture " + std::to_string(i + 1));
        break;
      }
      // kExitBadInput stands for both a refused touch and a missing finger, and only the first is
      // worth another try, so the timeout is told apart here.
      const bool refused = out.code == kExitBadInput && !result.timedOut;
      if (refused) refusal = DescribeCapture(result);
      if (refused && attempt < kAttemptsPerSample) {
        say("the sensor could not use that touch (" + refusal + "); lift your finger and try again");
        continue;
      }
      // A touch that was refused and then no other touch: the refusal is the reason.
      out.error = "capture " + std::to_string(i + 1) + ": " +
                  (result.timedOut && !refusal.empty() ? refusal + ", then " : "") + DescribeCapture(result);
      return false;
    }
  }
  return true;
}

bool GatherSamples(Args& args, const std::string& command, WINBIO_BIR_PURPOSE purpose, std::size_t count,
                   std::vector<host::Bytes>& samples, std::string& error) {
  Gathered gathered;
  const bool ok = GatherSamples(args, command, purpose, count, gathered);
  // The samples are handed over even on failure and may then be only part of what was asked for.
  // The exit code is dropped, so a caller that needs it must use the other overload.
  samples = std::move(gathered.samples);
  error = gathered.error;
  return ok;
}

}  // namespace fpctl

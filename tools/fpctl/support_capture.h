// Helpers of the commands that capture from a sensor through the driver and
// the service's sensor side: capture options, Ctrl-C cancelling the capture
// under way, the simulated finger, one-line capture reports, and samples for
// enroll, verify and identify taken from the sensor instead of images.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/service/sensor_unit.h"
#include "tools/fpctl/cli.h"
#include "tools/fpctl/support_device.h"

namespace fpctl {

// Value options of a capture: the sensor choice plus timeout, sim-finger, impression.
std::vector<std::string> WithCaptureOptions(std::vector<std::string> own);
extern const char* const kCaptureHelp;

struct CaptureSettings {
  std::chrono::milliseconds timeout{30000};
  int simFinger = 1;   // generated finger shown by the simulated sensor
  int impression = 1;  // its first impression (later captures take the next ones)
};
bool ReadCaptureSettings(Args& args, CaptureSettings& settings, std::string& error);

// While alive, Ctrl-C (SIGINT) cancels the unit's capture under way.
class InterruptCancels {
 public:
  explicit InterruptCancels(host::SensorUnit& unit);
  ~InterruptCancels();
  InterruptCancels(const InterruptCancels&) = delete;
  InterruptCancels& operator=(const InterruptCancels&) = delete;
  static bool Interrupted();

 private:
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

// Puts a generated finger on the simulated sensor (nothing for a real one);
// on the family A sensor kFamilyATouchDelay from now.
inline constexpr sim::Millis kFamilyATouchDelay{300};
void ShowSimulatedFinger(DeviceSession& session, int finger, int impression);

// "accepted 400 x 500 in 812 ms" or "refused: WINBIO_E_BAD_CAPTURE (0x80098008), status 2, reject detail 7".
std::string DescribeCapture(const host::CaptureResult& result);
// The name of a WinBio code the driver reports, e.g. "WINBIO_E_CANCELED"; hex otherwise.
std::string WinBioName(HRESULT hr);

// True when the command was given --sensor (samples come from captures).
bool UsesSensor(const Args& args);

// Samples for a command: from the images given, or, with --sensor, from
// `count` captures through the driver, a progress line per capture on
// stderr. False with the reason in error.
bool GatherSamples(Args& args, const std::string& command, WINBIO_BIR_PURPOSE purpose, std::size_t count,
                   std::vector<host::Bytes>& samples, std::string& error);

}  // namespace fpctl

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
#include "tools/fpctl/interrupt.h"
#include "tools/fpctl/support_device.h"
#include "tools/imageio/imageio.h"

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

// While alive, Ctrl-C (SIGINT) cancels the unit's capture under way (also one that starts
// after the key was pressed).
class InterruptCancels {
 public:
  explicit InterruptCancels(host::SensorUnit& unit);
  ~InterruptCancels();
  InterruptCancels(const InterruptCancels&) = delete;
  InterruptCancels& operator=(const InterruptCancels&) = delete;
  static bool Interrupted();

 private:
  InterruptGuard guard_;
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

// Puts a generated finger on the simulated sensor (nothing for a real one); on the family A
// sensor kFamilyATouchDelay from now, held for kFamilyATouchHold, lifted for a moment and put
// down again, as a person does whose first touch was not taken.
inline constexpr sim::Millis kFamilyATouchDelay{300};
inline constexpr sim::Millis kFamilyATouchHold{3000};
void ShowSimulatedFinger(DeviceSession& session, int finger, int impression);

// "accepted 400 x 500 in 812 ms" or "refused: poor quality" (codes beside the words under
// --verbose).
std::string DescribeCapture(const host::CaptureResult& result);
// The exit code of a capture: accepted 0, refused or no finger in time kExitBadInput,
// cancelled kExitCancelled, anything else kExitDeviceError.
ExitCode CaptureExitCode(const host::CaptureResult& result);
// The image inside an accepted capture's record; false when the record cannot hold it.
bool CapturedImage(const host::CaptureResult& result, imageio::GreyImage& image);
// The name of a WinBio code the driver reports, e.g. "WINBIO_E_CANCELED"; hex otherwise.
std::string WinBioName(HRESULT hr);

// True when the command was given --sensor (samples come from captures).
bool UsesSensor(const Args& args);

// Samples for a command and the images they hold.
struct Gathered {
  std::vector<host::Bytes> samples;
  std::vector<imageio::GreyImage> images;  // one per sample
  std::vector<std::string> names;          // the image files, or "capture N"
  ExitCode code = kExitOk;                 // why gathering failed
  std::string error;
};

// Samples for a command: from the images given, or, with --sensor, from `count` captures
// through the driver. The person is told what to do on stderr, one line per step ("place
// your finger on the sensor", "lift your finger", "again (2 of 3)", the reason a capture
// was refused, which is then tried again). False with the reason and exit code in `out`.
bool GatherSamples(Args& args, const std::string& command, WINBIO_BIR_PURPOSE purpose, std::size_t count,
                   Gathered& out);
// The same, samples only.
bool GatherSamples(Args& args, const std::string& command, WINBIO_BIR_PURPOSE purpose, std::size_t count,
                   std::vector<host::Bytes>& samples, std::string& error);

}  // namespace fpctl

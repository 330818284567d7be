// Where a firmware update stands: the step under way, the bytes written of the
// image, and whether (and in which step) it failed. The update runs inside one
// request; other requests read the progress while it runs.
#pragma once

#include <cstdint>
#include <mutex>

namespace driver {

enum class FirmwareStep : std::uint32_t {
  kIdle = 0,
  kCheckPackage,   // the package's entries (packet family)
  kWriteProtect,   // the EEPROM's write-protection pin (controller family)
  kHoldCpu,        // the controller's CPU held in reset
  kLoadHelper,     // the helper firmware into the controller's RAM
  kReleaseCpu,     // the controller runs the helper
  kOpenFile,       // the image file
  kWriteEeprom,    // the image into the EEPROM
  kStartUpdate,    // the sensor enters its update state (packet family)
  kProtocolQuery,  // the update protocol's version
  kSendHeader,     // size and CRC
  kSendImage,      // the image's data packets
  kFinishUpdate,   // the sensor checks and takes the image
  kDone,
};

// A short name of a step for people ("write EEPROM").
const char* FirmwareStepName(FirmwareStep step);

struct FirmwareProgress {
  FirmwareStep step = FirmwareStep::kIdle;
  std::uint32_t bytesDone = 0;
  std::uint32_t bytesTotal = 0;
  bool failed = false;  // the update stopped in `step`
};

class FirmwareProgressTracker {
 public:
  void Begin(FirmwareStep step, std::uint32_t bytesTotal = 0) {
    std::lock_guard lock(mutex_);
    progress_.step = step;
    progress_.failed = false;
    if (bytesTotal != 0) progress_.bytesTotal = bytesTotal;
  }
  void Advance(std::uint32_t bytesDone) {
    std::lock_guard lock(mutex_);
    progress_.bytesDone = bytesDone;
  }
  void Reset() {
    std::lock_guard lock(mutex_);
    progress_ = {};
  }
  void Fail() {
    std::lock_guard lock(mutex_);
    progress_.failed = true;
  }
  FirmwareProgress Snapshot() const {
    std::lock_guard lock(mutex_);
    return progress_;
  }

 private:
  mutable std::mutex mutex_;
  FirmwareProgress progress_;
};

}  // namespace driver

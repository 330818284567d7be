/*
 * Gives each update step a fixed English text.
 */
#include "driver/sensor/firmware_progress.h"

namespace driver {

// The result is a string literal: never null, and not to be freed.
const char* FirmwareStepName(FirmwareStep step) {
  // Without a default label, a compiler can warn when a new step lacks its case.
  switch (step) {
    case FirmwareStep::kIdle:
      return "idle";
    case FirmwareStep::kCheckPackage:
      return "check package";
    case FirmwareStep::kWriteProtect:
      return "write protection";
    case FirmwareStep::kHoldCpu:
      return "hold CPU";
    case FirmwareStep::kLoadHelper:
      return "load helper";
    case FirmwareStep::kReleaseCpu:
      return "release CPU";
    case FirmwareStep::kOpenFile:
      return "open file";
    case FirmwareStep::kWriteEeprom:
      return "write EEPROM";
    case FirmwareStep::kStartUpdate:
      return "start update";
    case FirmwareStep::kProtocolQuery:
      return "protocol query";
    case FirmwareStep::kSendHeader:
      return "send header";
    case FirmwareStep::kSendImage:
      return "send image";
    case FirmwareStep::kFinishUpdate:
      return "finish update";
    case FirmwareStep::kDone:
      return "done";
  }
  // Reached only by a number cast to FirmwareStep that matches no enumerator, such as 99.
  return "unknown";
}

}  // namespace driver

/*
 * Turns HRESULTs and reject details into phrases for the terminal and into process exit codes.
 * Explain joins the phrase from Words to the suffix from VerboseCode, and ExplainReject extends
 * RejectWords in the same way, so the Verbose() setting changes only what is appended. ExitCodeOf
 * sorts HRESULTs independently of their wording, and IsAnswer then judges the resulting exit code.
 * Words and ExitCodeOf are separate switches, so a newly handled code may need a case in both.
 */
#include "tools/fpctl/outcome.h"

#include <cstdio>

namespace fpctl {

namespace {
// The reject detail the engine gives a sample without enough usable features.
constexpr WINBIO_REJECT_DETAIL kEngineReject = 12;
// The reject detail the driver gives a finger its liveness check refused.
constexpr WINBIO_REJECT_DETAIL kFakeFinger = 0x01000000;
}  // namespace

std::string Hex(std::uint32_t value) {
  // "0x", eight digits and the terminator take 11 bytes, so 16 are enough; 12 becomes
  // "0x0000000C".
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// Case labels must be distinct constants, so adding a code whose value is listed already does not
// compile. Codes that mean the same to the user share one phrase, such as the WinBio and the two
// Win32 forms of a cancelled operation.
std::string Words(HRESULT hr) {
  switch (hr) {
    case S_OK:
      return "done";
    case WINBIO_E_NO_MATCH:
      return "no match";
    case WINBIO_E_UNKNOWN_ID:
      return "nobody enrolled has this finger";
    case WINBIO_E_BAD_CAPTURE:
      return "no usable fingerprint";
    case WINBIO_E_DUPLICATE_ENROLLMENT:
      return "this finger is enrolled already";
    case WINBIO_E_CANCELED:
    case HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED):
    case HRESULT_FROM_WIN32(ERROR_CANCELLED):
      return "cancelled";
    case WINBIO_E_DATABASE_CANT_FIND:
      return "there is no template database";
    case WINBIO_E_DATABASE_CANT_CREATE:
      return "the template database cannot be created";
    case WINBIO_E_DATABASE_CANT_OPEN:
      return "the template database cannot be opened";
    case WINBIO_E_DATABASE_LOCKED:
      return "the template database is locked by another program";
    case WINBIO_E_DATABASE_CORRUPTED:
      return "the template database is damaged";
    case WINBIO_E_DATABASE_FULL:
      return "the disk is full";
    case WINBIO_E_DATABASE_NO_SUCH_RECORD:
    case WINBIO_E_DATABASE_NO_RESULTS:
      return "not enrolled";
    case WINBIO_E_DATABASE_READ_ERROR:
      return "the template database cannot be read";
    case WINBIO_E_DATABASE_WRITE_ERROR:
      return "the template database cannot be written";
    case WINBIO_E_DEVICE_BUSY:
    case WINBIO_E_DATA_COLLECTION_IN_PROGRESS:
      return "the sensor is busy";
    case WINBIO_E_DEVICE_FAILURE:
      return "the sensor failed";
    case WINBIO_E_SENSOR_UNAVAILABLE:
    case HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED):
      return "the sensor is not connected";
    case WINBIO_E_UNSUPPORTED_DATA_FORMAT:
    case WINBIO_E_UNSUPPORTED_DATA_TYPE:
      return "the sample's format is not supported";
    case WINBIO_E_UNSUPPORTED_PURPOSE:
      return "the sensor does not capture for this purpose";
    case E_OUTOFMEMORY:
      return "out of memory";
    case E_INVALIDARG:
      return "an invalid argument";
    case HRESULT_FROM_WIN32(ERROR_TIMEOUT):
    case HRESULT_FROM_WIN32(ERROR_SEM_TIMEOUT):
      return "the sensor did not answer in time";
    // A success code other than S_OK, such as S_FALSE, also ends here and is shown by name,
    // although ExitCodeOf counts it as success.
    default:
      return HResultName(hr);
  }
}

std::string VerboseCode(HRESULT hr) {
  if (!Verbose()) return "";
  const std::string name = HResultName(hr);
  const std::string hex = Hex(static_cast<std::uint32_t>(hr));
  std::string text = " (";
  // When HResultName gives back the bare hex text, the code is printed once, as in "
  // (0x8000ABCD)". The comparison is textual, so it relies on HResultName formatting hex as Hex
  // does, with eight uppercase digits.
  if (name != hex) text.append(name).append(" ");
  return text.append(hex).append(")");
}

std::string Explain(HRESULT hr) {
  return Words(hr) + VerboseCode(hr);
}

std::string RejectWords(WINBIO_REJECT_DETAIL detail) {
  switch (detail) {
    case WINBIO_FP_TOO_HIGH:
      return "the finger is too high on the sensor";
    case WINBIO_FP_TOO_LOW:
      return "the finger is too low on the sensor";
    case WINBIO_FP_TOO_LEFT:
      return "the finger is too far left";
    case WINBIO_FP_TOO_RIGHT:
      return "the finger is too far right";
    case WINBIO_FP_TOO_FAST:
      return "the finger moved too fast";
    case WINBIO_FP_TOO_SLOW:
      return "the finger moved too slowly";
    case WINBIO_FP_POOR_QUALITY:
      return "poor quality";
    case WINBIO_FP_TOO_SKEWED:
      return "the finger is too skewed";
    case WINBIO_FP_TOO_SHORT:
      return "too short a touch";
    case WINBIO_FP_MERGE_FAILURE:
      return "the parts could not be merged";
    case kEngineReject:
      return "too few usable features (minutiae)";
    case kFakeFinger:
      return "not a live finger";
    default:
      // The number is decimal here, while ExplainReject appends it in hex: an unlisted detail of
      // 20 reads "reject detail 20 (reject detail 0x00000014)" under --verbose.
      return std::string("reject detail ").append(std::to_string(detail));
  }
}

std::string ExplainReject(WINBIO_REJECT_DETAIL detail) {
  std::string text = RejectWords(detail);
  if (Verbose()) text.append(" (reject detail ").append(Hex(detail)).append(")");
  return text;
}

ExitCode ExitCodeOf(HRESULT hr) {
  // Every non-negative HRESULT is a success, so the switch below sees failures only.
  if (SUCCEEDED(hr)) return kExitOk;
  switch (hr) {
    case WINBIO_E_NO_MATCH:
    case WINBIO_E_UNKNOWN_ID:
      return kExitNoMatch;
    case WINBIO_E_BAD_CAPTURE:
    case WINBIO_E_UNSUPPORTED_DATA_FORMAT:
    case WINBIO_E_UNSUPPORTED_DATA_TYPE:
    case WINBIO_E_UNSUPPORTED_PURPOSE:
    case WINBIO_E_INVALID_SUBFACTOR:
    case E_INVALIDARG:
      return kExitBadInput;
    // A missing database holds nobody, so it gives the same exit code as a missing record, and
    // IsAnswer treats it as an answer; Words still names the two differently.
    case WINBIO_E_DATABASE_CANT_FIND:
    case WINBIO_E_DATABASE_NO_SUCH_RECORD:
    case WINBIO_E_DATABASE_NO_RESULTS:
      return kExitNotEnrolled;
    case WINBIO_E_DUPLICATE_ENROLLMENT:
      return kExitDuplicate;
    case WINBIO_E_CANCELED:
    case HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED):
    case HRESULT_FROM_WIN32(ERROR_CANCELLED):
      return kExitCancelled;
    // Everything unlisted lands here, not just sensor faults: a locked or damaged database, a
    // timeout and E_OUTOFMEMORY all give kExitDeviceError.
    default:
      return kExitDeviceError;
  }
}

bool IsAnswer(ExitCode code) {
  return code == kExitOk || code == kExitNoMatch || code == kExitNotEnrolled || code == kExitDuplicate;
}

}  // namespace fpctl

// The capture request's input as the biometric service sends it: a raw record in the
// American minutiae format's owner and type, for the purpose asked.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/winbio_types.h"

namespace sensortest {

inline std::vector<std::uint8_t> CaptureParameters(WINBIO_BIR_PURPOSE purpose = WINBIO_PURPOSE_VERIFY) {
  WINBIO_CAPTURE_PARAMETERS p{};
  p.PayloadSize = sizeof p;
  p.Purpose = purpose;
  p.Format.Owner = WINBIO_ANSI_381_FORMAT_OWNER;
  p.Format.Type = WINBIO_ANSI_381_FORMAT_TYPE;
  p.Flags = WINBIO_DATA_FLAG_RAW;
  std::vector<std::uint8_t> bytes(sizeof p);
  std::memcpy(bytes.data(), &p, sizeof p);
  return bytes;
}

}  // namespace sensortest

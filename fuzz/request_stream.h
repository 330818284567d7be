// Control requests read out of fuzz input. One request is
//   u8 pick, [u32 code when pick < 16], u8 size kind, u16 size value, u16 input length, input bytes
// where pick >= 16 chooses one of the codes the target knows (pick % count) and
// the size kind places the output buffer around the sizes that matter.
#pragma once

#include <cstdint>
#include <vector>

#include "fuzz/byte_reader.h"
#include "platform/winbio_types.h"
#include "testsupport/capture_parameters.h"

namespace fuzzing {

struct FuzzRequest {
  std::uint32_t code = 0;
  std::vector<std::uint8_t> input;
  std::size_t outputSize = 0;
};

// The family B capture answer: capture header, WINBIO_BIR header and a 400 x 500 record.
inline constexpr std::size_t kFamilyBCaptureAnswer = 400 * 500 + 56 + 80 + 24;

// The family A capture answer: capture header, WINBIO_BIR header and a 300 x 400 record.
inline constexpr std::size_t kFamilyACaptureAnswer = 300 * 400 + 56 + 80 + 24;

// The parameters of a verification capture as the service sends them.
using sensortest::CaptureParameters;

enum SizeKind : std::uint8_t { kTiny, kSmall, kJustUnder, kJustOver, kAny, kSizeKinds };

inline std::size_t OutputSize(std::uint8_t kind, std::uint16_t value) {
  switch (kind % kSizeKinds) {
    case kTiny:
      return value % 17;
    case kSmall:
      return value % 4097;
    case kJustUnder:
      return kFamilyBCaptureAnswer - value % 65;
    case kJustOver:
      return kFamilyBCaptureAnswer + value % 65;
    default:
      return static_cast<std::size_t>(value) * (kFamilyBCaptureAnswer + 4096) / 65535;
  }
}

// The codes a request picks from (the biometric requests, vendor codes and codes just outside both ranges).
inline const std::vector<std::uint32_t> kWbdiCodes = {
    IOCTL_BIOMETRIC_GET_ATTRIBUTES,
    IOCTL_BIOMETRIC_RESET,
    IOCTL_BIOMETRIC_CALIBRATE,
    IOCTL_BIOMETRIC_GET_SENSOR_STATUS,
    IOCTL_BIOMETRIC_CAPTURE_DATA,
    IOCTL_BIOMETRIC_UPDATE_FIRMWARE,
    IOCTL_BIOMETRIC_GET_SUPPORTED_ALGORITHMS,
    IOCTL_BIOMETRIC_GET_INDICATOR,
    IOCTL_BIOMETRIC_SET_INDICATOR,
    IOCTL_BIOMETRIC_VENDOR,
    0x00442000,
    0x00443FFC,
    0x00440000,
    0x00450004,
};

inline FuzzRequest NextRequest(ByteReader& in, const std::vector<std::uint32_t>& codes) {
  FuzzRequest r;
  const std::uint8_t pick = in.U8();
  r.code = pick < 16 ? in.U32() : codes[pick % codes.size()];
  const std::uint8_t kind = in.U8();
  r.outputSize = OutputSize(kind, in.U16());
  r.input = in.Bytes(in.U16() % 1025);
  return r;
}

// The starting-corpus form of a request (pick >= 16 naming codes[index]).
inline void WriteRequest(ByteWriter& out, std::size_t index, std::size_t codeCount, std::uint8_t kind,
                         std::uint16_t value, const std::vector<std::uint8_t>& input) {
  std::size_t pick = 16;
  while (pick % codeCount != index) ++pick;
  out.U8(static_cast<std::uint8_t>(pick))
      .U8(kind)
      .U16(value)
      .U16(static_cast<std::uint16_t>(input.size()))
      .Append(input);
}

}  // namespace fuzzing

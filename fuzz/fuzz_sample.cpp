// A capture answer of any bytes through the service's capture-answer reader,
// and a WINBIO_BIR of any bytes into the engine's AcceptSampleData: directly,
// and as the record the reader took out of the answer. The first input byte
// says whether the answer gets a well-formed accepting capture header in front
// of the remaining bytes (which then form the WINBIO_BIR) or is the bytes alone.
#include <cstdlib>
#include <cstring>

#include "fuzz/engine_support.h"
#include "host/service/sensor_unit.h"

namespace {

void Put32(fuzzing::Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The engine takes the record as a WINBIO_BIR pointer; it gets a buffer of
// exactly the record's size, so that a read past the end is caught.
void Accept(fuzzing::EnginePipeline& p, const std::uint8_t* bir, std::size_t size) {
  if (size == 0) return;
  const std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size]);
  std::memcpy(copy.get(), bir, size);
  WINBIO_REJECT_DETAIL reject = 0;
  p.engine().AcceptSampleData(p.get(), reinterpret_cast<WINBIO_BIR*>(copy.get()), size, WINBIO_PURPOSE_VERIFY, &reject);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static fuzzing::EnginePipeline pipeline;
  const bool framed = data[0] & 1;
  const std::uint8_t* body = data + 1;
  const std::size_t bodySize = size - 1;

  fuzzing::Bytes answer;
  if (framed) {
    answer.assign(24, 0);
    Put32(answer, 0, static_cast<std::uint32_t>(24 + bodySize));
    Put32(answer, 4, S_OK);
    Put32(answer, 8, WINBIO_SENSOR_ACCEPT);
    Put32(answer, 16, static_cast<std::uint32_t>(bodySize));
  }
  answer.insert(answer.end(), body, body + bodySize);
  host::CaptureResult result;
  std::string error;
  const std::size_t information = data[0] & 2 ? answer.size() : answer.size() / 2;
  if (host::ParseCaptureAnswer(answer, information, result, error) && !result.bir.empty()) {
    Accept(pipeline, result.bir.data(), result.bir.size());
  }
  Accept(pipeline, body, bodySize);
  return 0;
}

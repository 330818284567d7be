// Reading a request's control code and buffers, and the output size
// negotiation shared by the fixed-size answers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/umdf/wdf.h"

namespace driver {

struct IoRequestParams {
  std::uint32_t controlCode = 0;
  void* input = nullptr;  // null when the request has no input buffer
  std::size_t inputSize = 0;
  void* output = nullptr;  // null when the request has no output buffer
  std::size_t outputSize = 0;
};

// Reads the I/O control parameters and the data buffers of request. A buffer's
// size is never taken larger than its memory object says.
IoRequestParams GetIoRequestParams(IWDFIoRequest* request);

enum class SizeNegotiation {
  kInvalid,   // buffer null or under 4 bytes: completed with E_INVALIDARG
  kSizeOnly,  // 4 .. needed-1 bytes: size written, completed with S_OK, information 4
  kFull,      // at least needed bytes: buffer zeroed, caller writes the answer
};

// Applies the negotiation for an answer of needed bytes. For kInvalid and
// kSizeOnly the request is completed here, after log has been called (so that
// the handler's failure line precedes the completion).
template <class Log>
SizeNegotiation NegotiateOutputSize(IWDFIoRequest* request, const IoRequestParams& params, std::uint32_t needed,
                                    Log&& log);

// Writes the first bytes of an answer into the output buffer (which may be
// unaligned) and completes the request with S_OK and information size.
void CompleteWithAnswer(IWDFIoRequest* request, const IoRequestParams& params, const void* answer, std::size_t size);

// Implementation details of the template above.
SizeNegotiation ClassifyOutput(const IoRequestParams& params, std::uint32_t needed);
void ApplyNegotiation(IWDFIoRequest* request, const IoRequestParams& params, std::uint32_t needed,
                      SizeNegotiation kind);

template <class Log>
SizeNegotiation NegotiateOutputSize(IWDFIoRequest* request, const IoRequestParams& params, std::uint32_t needed,
                                    Log&& log) {
  const SizeNegotiation kind = ClassifyOutput(params, needed);
  if (kind != SizeNegotiation::kFull) log(kind);
  ApplyNegotiation(request, params, needed, kind);
  return kind;
}

}  // namespace driver

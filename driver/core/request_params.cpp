#include "driver/core/request_params.h"

#include <algorithm>
#include <cstring>

#include "platform/hresult.h"

namespace driver {

namespace {

void* BufferOf(IWDFMemory* memory, std::size_t declaredSize, std::size_t* size) {
  *size = 0;
  if (memory == nullptr) return nullptr;
  std::size_t actual = 0;
  void* buffer = memory->GetDataBuffer(&actual);
  memory->Release();  // the memory lives as long as the request
  if (buffer == nullptr) return nullptr;
  *size = std::min(declaredSize, actual);
  return buffer;
}

}  // namespace

IoRequestParams GetIoRequestParams(IWDFIoRequest* request) {
  IoRequestParams p;
  std::size_t inputSize = 0;
  std::size_t outputSize = 0;
  request->GetDeviceIoControlParameters(&p.controlCode, &inputSize, &outputSize);
  IWDFMemory* memory = nullptr;
  request->GetInputMemory(&memory);
  p.input = BufferOf(memory, inputSize, &p.inputSize);
  memory = nullptr;
  request->GetOutputMemory(&memory);
  p.output = BufferOf(memory, outputSize, &p.outputSize);
  return p;
}

SizeNegotiation ClassifyOutput(const IoRequestParams& params, std::uint32_t needed) {
  if (params.output == nullptr || params.outputSize < sizeof(std::uint32_t)) return SizeNegotiation::kInvalid;
  if (params.outputSize < needed) return SizeNegotiation::kSizeOnly;
  return SizeNegotiation::kFull;
}

void ApplyNegotiation(IWDFIoRequest* request, const IoRequestParams& params, std::uint32_t needed,
                      SizeNegotiation kind) {
  switch (kind) {
    case SizeNegotiation::kInvalid:
      request->Complete(E_INVALIDARG);
      break;
    case SizeNegotiation::kSizeOnly:
      std::memcpy(params.output, &needed, sizeof needed);
      request->CompleteWithInformation(S_OK, sizeof needed);
      break;
    case SizeNegotiation::kFull:
      std::memset(params.output, 0, params.outputSize);
      break;
  }
}

void CompleteWithAnswer(IWDFIoRequest* request, const IoRequestParams& params, const void* answer, std::size_t size) {
  std::memcpy(params.output, answer, std::min(size, params.outputSize));
  request->CompleteWithInformation(S_OK, size);
}

}  // namespace driver

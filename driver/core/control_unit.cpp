// The vendor control unit. Until its packet handlers are in place, a vendor
// packet is checked for its header and then answered as unsupported.
#include <cstdint>

#include "driver/core/biometric_device.h"
#include "driver/core/request_params.h"
#include "driver/diag/log.h"

namespace driver {

void CBiometricDevice::OnControlUnit(IWDFIoRequest* request) {
  WriteLog("[%s(%d)]IN\n", __func__, __LINE__);
  const IoRequestParams params = GetIoRequestParams(request);
  if (params.input == nullptr || params.inputSize < sizeof(std::uint32_t)) {
    WriteLog("[%s(%d)] GetIoRequestParams failed (Output buffer NULL or too small to return size information)\n",
             __func__, __LINE__);
    request->Complete(E_INVALIDARG);
    return;
  }
  WriteLog("[%s(%d)]inputBufferSize=%d,outputBufferSize=%d\n", __func__, __LINE__, static_cast<int>(params.inputSize),
           static_cast<int>(params.outputSize));
  request->Complete(HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION));
}

}  // namespace driver

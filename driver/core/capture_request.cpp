// The capture request. Until the capture path (request acceptance, capture
// thread, payload) is in place the request is answered as unsupported: the
// driver never reports a capture it did not make.
#include "driver/core/biometric_device.h"
#include "driver/diag/log.h"

namespace driver {

void CBiometricDevice::OnCaptureData(IWDFIoRequest* request) {
    WriteLog("[%s(%d)](%X) IN\n", __func__, __LINE__, LogAddress(this));
    WriteLog("[%s(%d)]Unsupported IOCTL\n", "OnDeviceIoControl", __LINE__);
    request->Complete(HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION));
}

}  // namespace driver

// The I/O queue callback object: receives every device I/O control request
// of the parallel queue and hands it to one handler of the device object.
#pragma once

#include <cstdint>

#include "driver/core/com_object.h"
#include "platform/umdf/wdf.h"

namespace driver {

class CBiometricDevice;

class CBiometricIoQueue final : public IQueueCallbackDeviceIoControl {
 public:
  // Creates the framework queue (parallel, not power managed, no zero-length
  // requests) that receives only device I/O control requests. *queue gets the
  // new object with one reference.
  static HRESULT CreateInstanceAndInitialize(IWDFDevice* fxDevice, CBiometricDevice* device, CBiometricIoQueue** queue);

  HRESULT QueryInterface(REFIID iid, void** object) override;
  std::uint32_t AddRef() override;
  std::uint32_t Release() override;

  void OnDeviceIoControl(IWDFIoQueue* queue, IWDFIoRequest* request, std::uint32_t controlCode, std::size_t inputSize,
                         std::size_t outputSize) override;

  IWDFIoQueue* m_FxQueue = nullptr;               // framework queue, not owned
  CBiometricDevice* m_BiometricDevice = nullptr;  // not owned

 private:
  CBiometricIoQueue() = default;
  ~CBiometricIoQueue() = default;
  RefCount refs_;
};

}  // namespace driver

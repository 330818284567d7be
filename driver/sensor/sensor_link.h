// What a sensor family object needs from the device object that owns it: the
// device's synchronous USB transfers and its cancellation flag.
#pragma once

#include <cstdint>

#include "platform/hresult.h"

namespace driver {

class SensorLink {
 public:
  // Nonzero once the pending capture request was cancelled.
  virtual bool IsCancelled() const = 0;

  // Each transfer returns the transfer's HRESULT and sets *transferred to the
  // bytes moved (0 on failure unless the transport reported a count).
  virtual HRESULT ReceiveBulkTransferSynchronously(void* buffer, std::uint32_t size, std::uint32_t* transferred) = 0;
  virtual HRESULT SendBulkTransferSynchronously(void* buffer, std::uint32_t size, std::uint32_t* transferred) = 0;
  virtual HRESULT ReceiveInterruptTransferSynchronously(void* buffer, std::uint32_t size, std::uint32_t timeoutMs,
                                                        std::uint32_t* transferred) = 0;
  virtual HRESULT SendInterruptTransferSynchronously(void* buffer, std::uint32_t size, std::uint32_t* transferred) = 0;
  // Vendor read: setup value 1, index 0.
  virtual HRESULT ReceiveControlTransfer(std::uint8_t requestType, std::uint8_t request, void* buffer,
                                         std::uint16_t length) = 0;
  virtual HRESULT SendControlTransfer(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                                      std::uint16_t index, void* buffer, std::uint16_t length) = 0;

 protected:
  ~SensorLink() = default;
};

}  // namespace driver

// The device's USB operations as the sensor families see them.
#include "driver/core/biometric_device.h"

namespace driver {

bool CBiometricDevice::IsCancelled() const {
  return m_bCancelCapturing.load() != 0;
}

HRESULT CBiometricDevice::ReceiveBulkTransferSynchronously(void* buffer, std::uint32_t size,
                                                           std::uint32_t* transferred) {
  return m_Usb.ReceiveBulkTransferSynchronously(buffer, size, transferred);
}

HRESULT CBiometricDevice::SendBulkTransferSynchronously(void* buffer, std::uint32_t size, std::uint32_t* transferred) {
  return m_Usb.SendBulkTransferSynchronously(buffer, size, transferred);
}

HRESULT CBiometricDevice::ReceiveInterruptTransferSynchronously(void* buffer, std::uint32_t size,
                                                                std::uint32_t timeoutMs, std::uint32_t* transferred) {
  return m_Usb.ReceiveInterruptTransferSynchronously(buffer, size, timeoutMs, transferred);
}

HRESULT CBiometricDevice::SendInterruptTransferSynchronously(void* buffer, std::uint32_t size,
                                                             std::uint32_t* transferred) {
  return m_Usb.SendInterruptTransferSynchronously(buffer, size, transferred);
}

HRESULT CBiometricDevice::SendControlTransferSynchronously(WINUSB_SETUP_PACKET* setup, void* buffer, std::uint32_t size,
                                                           std::uint32_t* transferred) {
  return m_Usb.SendControlTransferSynchronously(setup, buffer, size, transferred);
}

HRESULT CBiometricDevice::ReceiveControlTransfer(std::uint8_t requestType, std::uint8_t request, void* buffer,
                                                 std::uint16_t length) {
  return m_Usb.ReceiveControlTransfer(requestType, request, buffer, length, m_ControlSelector);
}

HRESULT CBiometricDevice::SendControlTransfer(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                                              std::uint16_t index, void* buffer, std::uint16_t length) {
  return m_Usb.SendControlTransfer(requestType, request, value, index, buffer, length);
}

}  // namespace driver

#include "driver/sensor/sensor_device.h"

#include "driver/sensor/vendor_requests.h"

namespace driver {

SensorDevice::~SensorDevice() = default;

std::int32_t SensorDevice::CaptureValidFinger() {
  return 0;
}
std::int32_t SensorDevice::StopCapture() {
  return 0;
}
std::int32_t SensorDevice::GetCompFrame(std::uint8_t*, std::int32_t, std::int32_t) {
  return 0;
}
void SensorDevice::InitPreProcessor(std::int32_t) {}
HRESULT SensorDevice::CheckLiveness() {
  return E_FAIL;
}
void SensorDevice::InitCapturing() {}
void SensorDevice::SetExposureValue(std::int32_t) {}
void SensorDevice::SetPreProcessorWindow(std::int32_t, std::int32_t, std::int32_t, std::int32_t) {}
std::int32_t SensorDevice::SetIntegrationTime(std::int32_t, std::int32_t) {
  return E_FAIL;
}
std::int32_t SensorDevice::ReadEeprom(std::int32_t, std::uint8_t*, std::int32_t) {
  return E_FAIL;
}
std::int32_t SensorDevice::GetImageWidth() {
  return 0;
}
std::int32_t SensorDevice::GetImageHeight() {
  return 0;
}
void SensorDevice::PrepareCapturing() {}
std::int32_t SensorDevice::IsTouchBitSet(const std::uint8_t*) {
  return 0;
}
std::int32_t SensorDevice::Detect256kMode() {
  return 0;
}
std::int32_t SensorDevice::IsTouchOn() {
  return 0;
}
std::int32_t SensorDevice::SetBacklight(std::int32_t) {
  return 0;
}
std::int32_t SensorDevice::SetIndicator(std::int32_t) {
  return 0;
}
std::int32_t SensorDevice::LoadDeviceInfo() {
  return 0;
}
std::int32_t SensorDevice::GetDeviceName(DeviceText&) {
  return 0;
}
std::int32_t SensorDevice::GetSerialNumber(DeviceText&) {
  return 0;
}
std::int32_t SensorDevice::GetFirmwareVersion(DeviceText&) {
  return 0;
}
std::int32_t SensorDevice::GetExtraInfo(ExtraInfo&) {
  return 0;
}
std::int32_t SensorDevice::UpdateFw(const char*, std::int32_t) {
  return 0;
}
void SensorDevice::WakeupDevice() {}
std::int32_t SensorDevice::GetUsbType() {
  return 0;
}
std::int32_t SensorDevice::SetUsbType(std::int32_t) {
  return 0;
}
std::int32_t SensorDevice::GetPollingFreq() {
  return 10;
}
std::int32_t SensorDevice::GetTouchChkCnt() {
  return 2;
}
std::int32_t SensorDevice::ClearRxBuffer() {
  return E_FAIL;
}
HRESULT SensorDevice::GetDeviceType(std::int32_t*) {
  return E_FAIL;
}

bool SensorDevice::IsCancelled() const {
  return link_ != nullptr && link_->IsCancelled();
}

HRESULT SensorDevice::ReadBulk(void* buffer, std::uint32_t size, std::uint32_t* transferred) {
  if (link_ == nullptr) return E_FAIL;
  return link_->ReceiveBulkTransferSynchronously(buffer, size, transferred);
}

HRESULT SensorDevice::WriteBulk(void* buffer, std::uint32_t size, std::uint32_t* transferred) {
  if (link_ == nullptr) return E_FAIL;
  return link_->SendBulkTransferSynchronously(buffer, size, transferred);
}

HRESULT SensorDevice::ReadVendor(std::uint8_t requestType, std::uint8_t request, void* buffer, std::uint16_t length) {
  if (link_ == nullptr) return E_FAIL;
  return link_->ReceiveControlTransfer(requestType, request, buffer, length);
}

HRESULT SensorDevice::WriteVendor(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                                  std::uint16_t index, void* buffer, std::uint16_t length) {
  if (link_ == nullptr) return E_FAIL;
  return link_->SendControlTransfer(requestType, request, value, index, buffer, length);
}

HRESULT SensorDevice::ReadInterrupt(void* buffer, std::uint32_t size, std::uint32_t timeoutMs,
                                    std::uint32_t* transferred) {
  if (link_ == nullptr) return E_FAIL;
  return link_->ReceiveInterruptTransferSynchronously(buffer, size, timeoutMs, transferred);
}

HRESULT SensorDevice::WriteInterrupt(void* buffer, std::uint32_t size, std::uint32_t* transferred) {
  if (link_ == nullptr) return E_FAIL;
  return link_->SendInterruptTransferSynchronously(buffer, size, transferred);
}

std::int32_t SensorDevice::ReadEepromWindow(std::int32_t address, std::uint8_t* buffer, std::int32_t length) {
  if (buffer == nullptr || address < 0 || length < 0 || address + length >= kEepromSize || length > kEepromMaxRead) {
    return 0;
  }
  std::uint8_t setup[4] = {kEepromDeviceAddress, 0x00, static_cast<std::uint8_t>(address & 0xFF),
                           static_cast<std::uint8_t>(length)};
  // The set-up write's own result is not what callers test: the data read
  // fails when the set-up did not take.
  WriteVendor(kVendorWrite, kReqEepromSetup, 1, 0, setup, sizeof setup);
  return ReadVendor(kVendorRead, kReqEepromData, buffer, static_cast<std::uint16_t>(length));
}

std::int32_t SensorDevice::WriteIntegrationTime(std::int32_t normal, std::int32_t exposure, bool packetFamily) {
  IntegrationBlock block = MakeIntegrationBlock(normal, exposure, packetFamily);
  return WriteVendor(kVendorWrite, kReqIntegrationTime, 1, 0, block.data(), static_cast<std::uint16_t>(block.size()));
}

}  // namespace driver

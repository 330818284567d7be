#include "driver/sensor/fx2_sensor_device.h"

#include <array>
#include <cstring>

#include "driver/diag/log.h"
#include "driver/sensor/vendor_requests.h"

namespace driver {

namespace {

// Reads a 64-byte identification block and copies [offset, offset + size) as
// a NUL-terminated text; 1 on success.
std::int32_t CopyBlockText(HRESULT readResult, const std::array<std::uint8_t, 64>& block, std::size_t offset,
                           std::size_t size, DeviceText& text) {
  if (FAILED(readResult)) return 0;
  std::memcpy(text.data(), block.data() + offset, size);
  text[size] = '\0';
  return 1;
}

}  // namespace

Fx2SensorDevice::Fx2SensorDevice(SensorLink* link) : SensorDevice(link) {}
Fx2SensorDevice::~Fx2SensorDevice() = default;

void Fx2SensorDevice::SetExposureValue(std::int32_t value) {
  normalValue_ = value;
  exposureValue_ = value;
}

std::int32_t Fx2SensorDevice::SetIntegrationTime(std::int32_t normal, std::int32_t exposure) {
  WriteLog("[%s(%d)] Normal=%d, Exposer=%d\n", __func__, __LINE__, normal, exposure);
  return WriteIntegrationTime(normal, exposure, false);
}

std::int32_t Fx2SensorDevice::ReadEeprom(std::int32_t address, std::uint8_t* buffer, std::int32_t length) {
  return ReadEepromWindow(address, buffer, length);
}

std::int32_t Fx2SensorDevice::GetImageWidth() {
  return kImageWidth;
}
std::int32_t Fx2SensorDevice::GetImageHeight() {
  return kImageHeight;
}

std::int32_t Fx2SensorDevice::IsTouchBitSet(const std::uint8_t* status) {
  return TouchBit(status);
}

std::int32_t Fx2SensorDevice::Detect256kMode() {
  std::uint8_t probe = 0;
  const HRESULT hr = ReadVendor(kVendorRead, kReq256kProbe, &probe, 1);
  mode256k_ = SUCCEEDED(hr);
  return hr;
}

std::int32_t Fx2SensorDevice::IsTouchOn() {
  std::array<std::uint8_t, kStatusSize> status{};
  // A failed read leaves the zeroed status: no finger.
  ReadVendor(kVendorRead, kReqTouchStatus, status.data(), kStatusSize);
  return IsTouchBitSet(status.data());
}

std::int32_t Fx2SensorDevice::SetBacklight(std::int32_t on) {
  std::uint8_t light = on ? kLightBacklight : kLightOff;
  return WriteVendor(kVendorWrite, kReqLight, 1, 0, &light, 1);
}

std::int32_t Fx2SensorDevice::SetIndicator(std::int32_t on) {
  WriteLog("[%s(%d)]IN(%d)\n", __func__, __LINE__, on);
  std::uint8_t light = on ? kLightIndicator : kLightOff;
  return WriteVendor(kVendorWrite, kReqLight, 1, 0, &light, 1);
}

std::int32_t Fx2SensorDevice::LoadDeviceInfo() {
  return 0;
}

std::int32_t Fx2SensorDevice::GetDeviceName(DeviceText& text) {
  std::array<std::uint8_t, 64> block{};
  const HRESULT hr = ReadVendor(kVendorRead, kReqInformation, block.data(), kInformationSize);
  return CopyBlockText(hr, block, kInfoBlockNameOffset, kInfoBlockNameSize, text);
}

std::int32_t Fx2SensorDevice::GetSerialNumber(DeviceText& text) {
  std::array<std::uint8_t, 64> block{};
  const HRESULT hr = ReadVendor(kVendorRead, kReqSerialNumber, block.data(), kSerialBlockSize);
  return CopyBlockText(hr, block, 0, kSerialTextSize, text);
}

std::int32_t Fx2SensorDevice::GetFirmwareVersion(DeviceText& text) {
  std::array<std::uint8_t, 64> block{};
  const HRESULT hr = ReadVendor(kVendorRead, kReqInformation, block.data(), kInformationSize);
  return CopyBlockText(hr, block, kInfoBlockVersionOffset, kInfoBlockVersionSize, text);
}

std::int32_t Fx2SensorDevice::GetExtraInfo(ExtraInfo&) {
  return 0;
}
std::int32_t Fx2SensorDevice::GetUsbType() {
  return -1;
}
std::int32_t Fx2SensorDevice::SetUsbType(std::int32_t) {
  return 1;
}

std::int32_t Fx2SensorDevice::GetPollingFreq() {
  WriteLog("[%s(%d)]IN\n", __func__, __LINE__);
  return 10;
}

std::int32_t Fx2SensorDevice::GetTouchChkCnt() {
  WriteLog("[%s(%d)]IN\n", __func__, __LINE__);
  return 2;
}

std::int32_t Fx2SensorDevice::ClearRxBuffer() {
  return E_FAIL;
}

HRESULT Fx2SensorDevice::GetDeviceType(std::int32_t* type) {
  if (type == nullptr) return E_POINTER;
  *type = kDeviceTypeFx2;
  return S_OK;
}

}  // namespace driver

// Controller sensor family: bare optical modules behind an FX2-class USB
// controller, driven by vendor control requests; frames are read raw over the
// bulk pipe and conditioned on the host.
//
// This class answers the operations that are fixed values or single vendor
// requests. Initialisation, exposure control, frame capture, compensation and
// liveness come with the frame pipeline.
#pragma once

#include <cstdint>

#include "driver/sensor/sensor_device.h"

namespace driver {

class Fx2SensorDevice : public SensorDevice {
 public:
  static constexpr int kImageWidth = 300;
  static constexpr int kImageHeight = 400;
  static constexpr std::int32_t kDefaultIntegration = 450;

  explicit Fx2SensorDevice(SensorLink* link);
  ~Fx2SensorDevice() override;

  void SetExposureValue(std::int32_t value) override;
  std::int32_t SetIntegrationTime(std::int32_t normal, std::int32_t exposure) override;
  std::int32_t ReadEeprom(std::int32_t address, std::uint8_t* buffer, std::int32_t length) override;
  std::int32_t GetImageWidth() override;
  std::int32_t GetImageHeight() override;
  std::int32_t IsTouchBitSet(const std::uint8_t* status) override;
  std::int32_t Detect256kMode() override;
  std::int32_t IsTouchOn() override;
  std::int32_t SetBacklight(std::int32_t on) override;
  std::int32_t SetIndicator(std::int32_t on) override;
  std::int32_t LoadDeviceInfo() override;
  std::int32_t GetDeviceName(DeviceText& text) override;
  std::int32_t GetSerialNumber(DeviceText& text) override;
  std::int32_t GetFirmwareVersion(DeviceText& text) override;
  std::int32_t GetExtraInfo(ExtraInfo& info) override;
  std::int32_t UpdateFw(const char* fileName, std::int32_t length) override;  // fx2_firmware.cpp
  std::int32_t GetUsbType() override;
  std::int32_t SetUsbType(std::int32_t mode) override;
  std::int32_t GetPollingFreq() override;
  std::int32_t GetTouchChkCnt() override;
  std::int32_t ClearRxBuffer() override;
  HRESULT GetDeviceType(std::int32_t* type) override;

  std::int32_t normalValue() const { return normalValue_; }
  std::int32_t exposureValue() const { return exposureValue_; }
  bool is256kMode() const { return mode256k_; }

 protected:
  std::int32_t normalValue_ = kDefaultIntegration;
  std::int32_t exposureValue_ = kDefaultIntegration;
  bool initialised_ = false;
  bool mode256k_ = false;
  bool m_bOldFW = false;
};

}  // namespace driver

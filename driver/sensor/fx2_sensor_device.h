// Controller sensor family: bare optical modules behind an FX2-class USB
// controller, driven by vendor control requests; frames are read raw over the
// bulk pipe and conditioned on the host.
//
// Initialisation, identification and exposure are in this file's .cpp;
// the frame pipeline (background, valid-finger capture, compensation) in
// fx2_capture.cpp; the frame arithmetic that needs no device in fx2_frames.h.
#pragma once

#include <cstdint>
#include <vector>

#include "driver/imaging/background_model.h"
#include "driver/imaging/frame_compensation.h"
#include "driver/imaging/image_preprocessor.h"
#include "driver/liveness/liveness_evaluator.h"
#include "driver/sensor/image.h"
#include "driver/sensor/sensor_device.h"

namespace driver {

class Fx2SensorDevice : public SensorDevice {
 public:
  static constexpr int kImageWidth = 300;
  static constexpr int kImageHeight = 400;
  static constexpr std::int32_t kDefaultIntegration = 450;
  // Raw frames: 1240 x 422 read as one 524 288-byte transfer; in 256k mode a
  // 640 x 408 half-width frame of 261 120 bytes.
  static constexpr int kRawWidth = 1240, kRawHeight = 422;
  static constexpr std::uint32_t kRawReadSize = 524288;
  static constexpr int kHalfWidth = 640, kHalfHeight = 408;
  static constexpr std::uint32_t kHalfReadSize = 261120;
  // Liveness level the capture is judged at.
  static constexpr std::int32_t kLivenessLevel = 2;

  explicit Fx2SensorDevice(SensorLink* link);
  ~Fx2SensorDevice() override;

  std::int32_t CaptureValidFinger() override;
  std::int32_t GetCompFrame(std::uint8_t* destination, std::int32_t width, std::int32_t height) override;
  void InitPreProcessor(std::int32_t unused) override;
  HRESULT CheckLiveness() override;
  void InitCapturing() override;
  void PrepareCapturing() override;
  void SetPreProcessorWindow(std::int32_t horizontalScale, std::int32_t verticalScale, std::int32_t horizontalOffset,
                             std::int32_t verticalOffset) override;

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
  bool oldFirmware() const { return m_bOldFW; }
  bool initialised() const { return initialised_; }
  const ImagePreprocessor& preprocessor() const { return preprocessor_; }
  const BackgroundModel& background() const { return background_; }
  // Working frames, for tests and tools.
  const GrayImage& finalRaw() const { return finalRaw_; }
  const GrayImage& firstRaw() const { return firstRaw_; }
  const GrayImage& backgroundPreprocessed() const { return backgroundPre_; }
  const GrayImage& compensated() const { return compensated_; }
  std::int32_t exposureValue() const { return exposureValue_; }
  bool is256kMode() const { return mode256k_; }

 protected:
  std::int32_t normalValue_ = kDefaultIntegration;
  std::int32_t exposureValue_ = kDefaultIntegration;
  bool initialised_ = false;
  bool mode256k_ = false;
  bool m_bOldFW = false;

 private:
  // The first run's set-up after the old-firmware preamble: normal value,
  // firmware version, 256k mode, sensor window. b: the 64-byte buffer.
  HRESULT Initialise(std::uint8_t* b, HRESULT r);
  HRESULT ReadSensorWindow(std::uint8_t* b);
  // One raw frame into target (256k mode: through the half-width frame),
  // up to three attempts, each ended early by cancellation when asked. A
  // frame shorter than its pixels counts as a failed read.
  HRESULT ReadFrameOnce(GrayImage& target);
  HRESULT ReadVendorStatus(std::uint8_t request, std::uint8_t* status);
  HRESULT SendFrameDone(std::uint8_t status);
  // Reads 0xE0 every millisecond while byte 0 equals busyValue; false when
  // cancelled or the device stopped answering.
  bool WaitFrameStatus(std::uint8_t busyValue, std::uint8_t* status);
  std::int32_t MinimumExposure() const;
  std::int32_t MaximumExposure() const;
  bool FingerAreaValid();

  GrayImage backgroundRaw_, firstRaw_, finalRaw_, average_, edge_;
  GrayImage half_;
  GrayImage backgroundPre_, firstPre_, finalPre_;
  GrayImage working_;      // compensation output, 433 x 300
  GrayImage compensated_;  // turned, 300 x 433
  std::vector<std::int32_t> blockCounters_;
  ImagePreprocessor preprocessor_;
  BackgroundModel background_;
  // Scratch memory of the compensation; separate from the liveness evaluator.
  FrameCompensator compensator_;
  LivenessEvaluator liveness_;
};

}  // namespace driver

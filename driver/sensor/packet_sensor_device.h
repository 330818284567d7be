// Packet sensor family: sensors driven by 512-byte command packets on the
// interrupt pipes; the sensor detects the finger and delivers a finished
// 400 x 500 image.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>

#include "driver/sensor/image.h"
#include "driver/sensor/packet_protocol.h"
#include "driver/sensor/sensor_device.h"

namespace driver {

class PacketSensorDevice : public SensorDevice {
 public:
  static constexpr int kImageWidth = 400;
  static constexpr int kImageHeight = 500;
  static constexpr std::uint16_t kProductId = 0x0461;

  explicit PacketSensorDevice(SensorLink* link);
  ~PacketSensorDevice() override;

  // Interface operations answered by this family. Capture control
  // (CaptureValidFinger, StartCapture, StopCapture) is in packet_capture.cpp.
  std::int32_t CaptureValidFinger() override;
  std::int32_t StopCapture() override;
  std::int32_t GetCompFrame(std::uint8_t* destination, std::int32_t width, std::int32_t height) override;
  HRESULT CheckLiveness() override;
  void InitCapturing() override;
  std::int32_t SetIntegrationTime(std::int32_t normal, std::int32_t exposure) override;
  std::int32_t ReadEeprom(std::int32_t address, std::uint8_t* buffer, std::int32_t length) override;
  std::int32_t GetImageWidth() override;
  std::int32_t GetImageHeight() override;
  void PrepareCapturing() override;
  std::int32_t IsTouchBitSet(const std::uint8_t* status) override;
  std::int32_t IsTouchOn() override;
  std::int32_t LoadDeviceInfo() override;
  std::int32_t GetDeviceName(DeviceText& text) override;
  std::int32_t GetSerialNumber(DeviceText& text) override;
  std::int32_t GetFirmwareVersion(DeviceText& text) override;
  std::int32_t GetExtraInfo(ExtraInfo& info) override;
  // Firmware package update (packet_firmware.cpp): 1 on success, 0 on failure.
  std::int32_t UpdateFw(const char* fileName, std::int32_t length) override;
  void WakeupDevice() override;
  std::int32_t GetUsbType() override;
  std::int32_t SetUsbType(std::int32_t mode) override;
  std::int32_t GetPollingFreq() override;
  std::int32_t GetTouchChkCnt() override;
  std::int32_t ClearRxBuffer() override;
  HRESULT GetDeviceType(std::int32_t* type) override;

  // One command exchange: the packet out, its echo back. 0 on success, -1 a
  // transfer failed, -2 the echo does not match, otherwise the sensor's
  // signed status byte. reply and replyLength are written only on success
  // and only when reply is given. data may hold at most 506 bytes.
  std::int32_t SendCommand(const CommandHeader& header, const std::uint8_t* data, std::uint32_t dataLength,
                           Packet* reply, std::uint32_t* replyLength, std::uint32_t timeoutMs);
  // Reads name (16 bytes), serial number (32), version (8) and extra
  // information (8); an empty output is not filled, a shorter one receives
  // what fits.
  std::int32_t GetDeviceInfo(std::span<char> name, std::span<char> serial, std::span<char> version,
                             std::span<std::uint8_t> extra);
  // Reads an image train into image (width x height bytes, never more).
  std::int32_t ReadImage(GrayImage& image);
  // Cuts packet index of a firmware file into record. Returns the bytes left
  // after this packet (0 for the last), -1 without a record, -2 when the index
  // lies beyond the file.
  static std::int32_t PackData(const std::uint8_t* file, std::int32_t size, std::int32_t index, DataRecord* record);
  // 0 when the package holds an entry whose name begins with "KRX3", else -1.
  std::int32_t CheckFirmware(const char* fileName);
  // Sends the package to the sensor: 0 on success, -1 without a name, when
  // the start command fails or the file cannot be read, else the failing
  // step's result.
  std::int32_t UpdateFirmware(const char* fileName);
  // The header and the data packets: 0 on success, -119 when the protocol
  // query fails or names an unknown protocol, -1 when the header is refused,
  // else the failing write's result.
  std::int32_t SendFwImage(const std::uint8_t* data, std::int32_t size, std::uint16_t crc);
  // CRC-16/XMODEM (polynomial 0x1021, initial 0, MSB first).
  static std::uint16_t CalcCrc16(const std::uint8_t* data, std::size_t length);
  // The largest image the 14-bit packet index can carry.
  static constexpr std::int64_t kMaxFirmwareSize = std::int64_t{0x4000} * kPacketDataSize;
  // Starts the sensor's auto-capture and watches it: 1 once the sensor has
  // an image ready; 0 on failure, time-out, a lifted finger or cancellation.
  std::int32_t StartCapture();
  // Images whose mean grey value reaches this are blank.
  static constexpr float kBlankMean = 245.0f;
  static constexpr int kStartAttempts = 5;
  static constexpr int kAbsentReadingsBeforeAbort = 3;
  static constexpr int kStatePollsBeforeAbort = 12;
  static constexpr int kMaxBlankReads = 20;
  // Sends CMD_GET_TOUCH; value receives the sensor's touch byte.
  std::int32_t GetTouchValue(std::uint8_t* value);

  bool captureInitialised() const { return captureInitialised_; }
  GrayImage& image() { return image_; }

  // Upper bound of stale packets drained by ClearRxBuffer: a device that
  // never runs dry must not hold a request forever.
  static constexpr int kMaxDrainedPackets = 256;

 private:
  // exchange_ (the base's) also guards the identification cache below.
  GrayImage image_;
  bool captureInitialised_ = false;
  // Identification cache, NUL-padded; empty until LoadDeviceInfo succeeds.
  std::array<char, 32> name_{};
  std::array<char, 32> serial_{};
  std::array<char, 16> version_{};
  std::array<std::uint8_t, 16> extra_{};
};

}  // namespace driver

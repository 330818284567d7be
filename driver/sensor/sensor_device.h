// The sensor-family interface the device object drives. One object per
// prepared device; the operations are virtual in a fixed order, and each
// default answers what a family that lacks the operation answers.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>

#include "driver/sensor/command_bypass.h"
#include "driver/sensor/firmware_progress.h"
#include "driver/sensor/sensor_link.h"
#include "platform/hresult.h"

namespace driver {

// Text buffers of the identification getters (NUL-terminated).
using DeviceText = std::array<char, 64>;
// Extra device information of the packet family.
using ExtraInfo = std::array<std::uint8_t, 16>;

class SensorDevice {
 public:
  // link: the owning device; never changes; may be null (every transfer
  // then fails with E_FAIL and nothing counts as cancelled).
  explicit SensorDevice(SensorLink* link) : link_(link) {}
  SensorDevice(const SensorDevice&) = delete;
  SensorDevice& operator=(const SensorDevice&) = delete;

  virtual ~SensorDevice();
  // Nonzero when a usable image was captured.
  virtual std::int32_t CaptureValidFinger();
  // 0 on success.
  virtual std::int32_t StopCapture();
  // Writes width x height 8-bit pixels of the delivered image to destination.
  virtual std::int32_t GetCompFrame(std::uint8_t* destination, std::int32_t width, std::int32_t height);
  virtual void InitPreProcessor(std::int32_t unused);
  // S_OK for a live finger.
  virtual HRESULT CheckLiveness();
  virtual void InitCapturing();
  virtual void SetExposureValue(std::int32_t value);
  virtual void SetPreProcessorWindow(std::int32_t horizontalScale, std::int32_t verticalScale,
                                     std::int32_t horizontalOffset, std::int32_t verticalOffset);
  virtual std::int32_t SetIntegrationTime(std::int32_t normal, std::int32_t exposure);
  virtual std::int32_t ReadEeprom(std::int32_t address, std::uint8_t* buffer, std::int32_t length);
  virtual std::int32_t GetImageWidth();
  virtual std::int32_t GetImageHeight();
  virtual void PrepareCapturing();
  // status: at least 4 bytes of a status read.
  virtual std::int32_t IsTouchBitSet(const std::uint8_t* status);
  virtual std::int32_t Detect256kMode();
  // 1 while a finger is on the sensor.
  virtual std::int32_t IsTouchOn();
  virtual std::int32_t SetBacklight(std::int32_t on);
  virtual std::int32_t SetIndicator(std::int32_t on);
  // 1 when the identification was (re)loaded.
  virtual std::int32_t LoadDeviceInfo();
  // 1 with the text, 0 when the sensor reports none.
  virtual std::int32_t GetDeviceName(DeviceText& text);
  virtual std::int32_t GetSerialNumber(DeviceText& text);
  virtual std::int32_t GetFirmwareVersion(DeviceText& text);
  virtual std::int32_t GetExtraInfo(ExtraInfo& info);
  // 1 on success.
  virtual std::int32_t UpdateFw(const char* fileName, std::int32_t length);
  virtual void WakeupDevice();
  virtual std::int32_t GetUsbType();
  virtual std::int32_t SetUsbType(std::int32_t mode);
  // Milliseconds between touch polls.
  virtual std::int32_t GetPollingFreq();
  // Consecutive touch readings that make a touch.
  virtual std::int32_t GetTouchChkCnt();
  virtual std::int32_t ClearRxBuffer();
  virtual HRESULT GetDeviceType(std::int32_t* type);

  // One raw transfer of the vendor control unit into or out of data (its
  // whole size is moved), under the exchange lock. Returns the transfer's
  // HRESULT, -1 for an unknown command type.
  std::int32_t commandExcute(const RequestCommand& request, std::span<std::uint8_t> data);
  // The firmware update's progress (read from any thread).
  FirmwareProgress firmwareProgress() const { return progress_.Snapshot(); }

 protected:
  bool IsCancelled() const;
  HRESULT ReadBulk(void* buffer, std::uint32_t size, std::uint32_t* transferred);
  HRESULT WriteBulk(void* buffer, std::uint32_t size, std::uint32_t* transferred);
  HRESULT ReadVendor(std::uint8_t requestType, std::uint8_t request, void* buffer, std::uint16_t length);
  HRESULT WriteVendor(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                      void* buffer, std::uint16_t length);
  HRESULT ReadInterrupt(void* buffer, std::uint32_t size, std::uint32_t timeoutMs, std::uint32_t* transferred);
  HRESULT WriteInterrupt(void* buffer, std::uint32_t size, std::uint32_t* transferred);

  // The EEPROM read of both families: set-up write, then the data read.
  // Out-of-range requests return 0 without any transfer.
  std::int32_t ReadEepromWindow(std::int32_t address, std::uint8_t* buffer, std::int32_t length);
  // Writes the integration-time block; returns the transfer result.
  std::int32_t WriteIntegrationTime(std::int32_t normal, std::int32_t exposure, bool packetFamily);

  SensorLink* link() const { return link_; }

  // One exchange with the sensor at a time: the parallel request queue and
  // the capture thread share this object, and a command dialogue interleaved
  // with another (or with a raw transfer) would take the other's reply.
  mutable std::recursive_mutex exchange_;
  FirmwareProgressTracker progress_;

 private:
  SensorLink* const link_;
};

// Device types answered by GetDeviceType.
inline constexpr std::int32_t kDeviceTypeFx2 = 1013;
inline constexpr std::int32_t kDeviceTypePacket = 1014;

}  // namespace driver

/*
 * Operates the sensor through vendor control requests: it sets the sensor up, reads its
 * identification texts, touch state and EEPROM settings, and switches its lights. The constructor
 * sizes the frame buffers, InitCapturing brings the sensor to a usable state, and PrepareCapturing
 * whitens the buffers for a capture. Set-up decides the firmware generation first, because that
 * determines how the 256k mode is found, and then loads the window geometry into the preprocessor.
 * The flag initialised_ makes later InitCapturing calls skip those steps until one of them ends
 * with an error.
 */
#include "driver/sensor/fx2_sensor_device.h"

#include <array>
#include <cstring>
#include <string_view>

#include "driver/diag/log.h"
#include "driver/sensor/vendor_requests.h"
#include "platform/clock.h"

namespace driver {

namespace {

// Reads a 64-byte identification block and copies [offset, offset + size) as
// a NUL-terminated text; 1 on success.
std::int32_t CopyBlockText(HRESULT readResult, const std::array<std::uint8_t, 64>& block, std::size_t offset,
                           std::size_t size, DeviceText& text) {
  if (FAILED(readResult)) return 0;
  // There is no bounds check: offset + size must stay within the 64-byte block, and text needs
  // room for size + 1 characters. On a failed read text is left as it was.
  std::memcpy(text.data(), block.data() + offset, size);
  text[size] = '\0';
  return 1;
}

// Together with the 100 ms pause this lets a sensor that does not answer hold up set-up for about
// two seconds of waiting, plus the time of the requests.
constexpr int kVersionReadAttempts = 20;
constexpr DWORD kVersionRetryMs = 100;
// EEPROM layout: sensor setting block and normal integration value (old
// firmware preamble), sensor window offsets and scales.
constexpr std::int32_t kEepromSettings = 48, kEepromSettingsLength = 30;
constexpr std::int32_t kEepromOffsets = 0xA0, kEepromScales = 0x60;
// Used when the EEPROM bytes are all 0xFF, the state of erased memory.
constexpr std::int32_t kBlankOffsetX = 0, kBlankOffsetY = 13, kBlankScale = 312;

bool AllBlank(const std::uint8_t* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (bytes[i] != 0xFF) return false;
  return true;
}

// The result is unsigned, 0 to 65535: bytes 0x01 and 0x2C give 300. Callers that need a sign cast
// it to 16 bits themselves.
std::int32_t BigEndian16(const std::uint8_t* bytes) {
  return bytes[0] * 256 + bytes[1];
}

// Firmware texts before 1.3.1 need the setting block and the 256k probe.
bool IsOldFirmware(std::string_view version) {
  // Searches for the number anywhere in the text, so words around it do not matter.
  return version.find("1.3.0") != std::string_view::npos || version.find("1.2.") != std::string_view::npos ||
         version.find("1.1.") != std::string_view::npos;
}

}  // namespace

Fx2SensorDevice::Fx2SensorDevice(SensorLink* link) : SensorDevice(link) {
  for (GrayImage* frame : {&backgroundRaw_, &firstRaw_, &finalRaw_, &average_, &edge_})
    frame->Create(kRawWidth, kRawHeight, kRawReadSize);
  half_.Create(kHalfWidth, kHalfHeight, kHalfReadSize);
  // These take their size from the preprocessor, not from the raw constants, so that they match
  // what it puts out.
  for (GrayImage* frame : {&backgroundPre_, &firstPre_, &finalPre_})
    frame->Create(preprocessor_.outputWidth(), preprocessor_.outputHeight());
  preprocessor_.ConfigureModel("kestrel");
}
Fx2SensorDevice::~Fx2SensorDevice() = default;

void Fx2SensorDevice::InitCapturing() {
  WriteLog("[%s(%d)]IN (m_bOldFW=%d)\n", __func__, __LINE__, m_bOldFW ? 1 : 0);
  std::array<std::uint8_t, 64> b{};
  HRESULT r = S_OK;
  // The flag is determined further down, in Initialise, so this test acts on the value it had
  // before this call.
  if (m_bOldFW) {
    WriteLog("[%s(%d)]Old version\n", __func__, __LINE__);
    mode256k_ = SUCCEEDED(ReadVendor(kVendorRead, kReq256kProbe, b.data(), 1));
    // The buffer is handed on to Initialise, which takes the normal integration value from bytes 4
    // and 5. Bytes 0 to 3 are the setting sent back to the sensor.
    ReadEeprom(kEepromSettings, b.data(), kEepromSettingsLength);
    std::array<std::uint8_t, 4> setting = {b[0], b[1], b[2], b[3]};
    // An erased block would send 0xFFFF twice; the replacement is 0x0096 = 150 twice.
    if (AllBlank(setting.data(), setting.size())) setting = {0x00, 0x96, 0x00, 0x96};
    // Only this write decides r: a failed probe or EEPROM read above does not stop set-up, a
    // failed setting write does.
    r = WriteVendor(kVendorWrite, kReqSensorSetting, 1, 0, setting.data(), 4);
  }
  if (initialised_) {
    WriteLog("[%s(%d)] already initialized...\n", __func__, __LINE__);
  } else {
    r = Initialise(b.data(), r);
  }
  // Sends the exposure value for both times; normalValue_ is not used here. This runs on repeated
  // calls as well, so a value stored by SetExposureValue takes effect at the next InitCapturing.
  if (r >= 0) SetIntegrationTime(exposureValue_, exposureValue_);
  WriteLog("[%s(%d)]done (0x%x)\n", __func__, __LINE__, static_cast<unsigned>(r));
  // If a repeated call fails in the old-firmware preamble, the flag drops and the next call goes
  // through the full set-up again.
  initialised_ = r == 0;
}

// The set-up steps of InitCapturing, logged under that name.
HRESULT Fx2SensorDevice::Initialise(std::uint8_t* b, HRESULT r) {
  WriteLog("[%s(%d)]initializing...\n", "InitCapturing", __LINE__);
  if (r < 0) {
    WriteLog("[%s(%d)] FAILED\n", "InitCapturing", __LINE__);
    return r;
  }
  // Normal integration value: EEPROM bytes 52-53 as read by the old-firmware
  // preamble (still zero on a first run with new firmware).
  WriteLog("[%s(%d)]Exposure: buf[4]=%d,buf[5]=%d\n", "InitCapturing", __LINE__, b[4], b[5]);
  // Both patterns mean that no value was stored: 0xFF for erased bytes, 0 for a buffer that was
  // never filled. Otherwise 0x00 and 0x96 give 150 + 100 = 250.
  const bool unset = (b[4] == 0xFF && b[5] == 0xFF) || (b[4] == 0 && b[5] == 0);
  normalValue_ = unset ? kDefaultIntegration : BigEndian16(b + 4) + 100;

  HRESULT version = E_FAIL;
  // Cancelling ends the wait early. version starts as a failure, so a cancel before the first
  // attempt is treated like a sensor that never answered.
  for (int attempt = 0; attempt < kVersionReadAttempts && !IsCancelled(); ++attempt) {
    version = ReadVendor(kVendorRead, kReqInformation, b, kInformationSize);
    if (SUCCEEDED(version)) break;
    Sleep(kVersionRetryMs);
  }
  if (SUCCEEDED(version)) {
    // The block is read once more after the first success, and this second result goes into r. If
    // it fails, set-up ends below; if no attempt succeeded, r keeps its earlier value and set-up
    // goes on as for old firmware.
    r = ReadVendor(kVendorRead, kReqInformation, b, kInformationSize);
    version = r;
  }
  if (SUCCEEDED(version)) {
    // strlen below needs a terminator, so the byte after the version field is overwritten in the
    // buffer.
    b[kInfoBlockVersionOffset + kInfoBlockVersionSize] = 0;
    const char* text = reinterpret_cast<const char*>(b + kInfoBlockVersionOffset);
    m_bOldFW = IsOldFirmware(std::string_view(text, std::strlen(text)));
    WriteLog("[%s(%d)]Firmware version: %s\n", "InitCapturing", __LINE__, text);
  } else {
    m_bOldFW = true;
    WriteLog("[%s(%d)]Firmware version read failed\n", "InitCapturing", __LINE__);
  }
  if (r >= 0) {
    // New firmware has to be told to use the 256k mode; for old firmware the answered request
    // itself is the sign of it. In both cases a failed request also ends the set-up.
    if (!m_bOldFW) {
      std::uint8_t enable = 0x01;
      r = WriteVendor(kVendorWrite, kReq256kEnable, 1, 0, &enable, 1);
      mode256k_ = r >= 0;
      WriteLog("[%s(%d)]New firmware 256k mode: %d\n", "InitCapturing", __LINE__, mode256k_ ? 1 : 0);
    } else {
      std::uint8_t probe = 0;
      r = ReadVendor(kVendorRead, kReq256kProbe, &probe, 1);
      mode256k_ = r >= 0;
      WriteLog("[%s(%d)]Old firmware 256k mode: %d\n", "InitCapturing", __LINE__, mode256k_ ? 1 : 0);
    }
  }
  if (r < 0) {
    WriteLog("[%s(%d)]ControlTx(CMD_CIS_START_POS) FAILED\n", "InitCapturing", __LINE__);
    WriteLog("[%s(%d)] FAILED\n", "InitCapturing", __LINE__);
    return r;
  }
  return ReadSensorWindow(b);
}

HRESULT Fx2SensorDevice::ReadSensorWindow(std::uint8_t* b) {
  // b still holds the information block here; clearing it keeps those bytes from being taken for
  // offsets.
  std::memset(b, 0, 4);
  HRESULT r = ReadEeprom(kEepromOffsets, b, 4);
  WriteLog("[%s(%d)]buf[0]=%d,buf[1]=%d,buf[2]=%d,buf[3]=%d\n", __func__, __LINE__, b[0], b[1], b[2], b[3]);
  std::int32_t offsetX = kBlankOffsetX, offsetY = kBlankOffsetY;
  if (!AllBlank(b, 4)) {
    // Offsets may be negative: bytes 0xFF and 0xF6 give 65526, which as a 16-bit signed value is
    // -10. The scales below are used unsigned.
    offsetX = static_cast<std::int16_t>(BigEndian16(b));
    offsetY = static_cast<std::int16_t>(BigEndian16(b + 2));
  }
  // Takes the offsets over without rebuilding the maps; SetPreProcessorWindow sets them again with
  // the scales and then rebuilds.
  preprocessor_.SetOffsetX(offsetX);
  preprocessor_.SetOffsetY(offsetY);
  if (r < 0) {
    WriteLog("[%s(%d)] FAILED\n", __func__, __LINE__);
    return r;
  }
  std::memset(b, 0, 4);
  r = ReadEeprom(kEepromScales, b, 4);
  // A failed read leaves the scales (and the maps) as they were rather than
  // building maps from a zeroed buffer.
  if (r >= 0) {
    const bool blank = AllBlank(b, 4);
    SetPreProcessorWindow(blank ? kBlankScale : BigEndian16(b), blank ? kBlankScale : BigEndian16(b + 2), offsetX,
                          offsetY);
  }
  return r;
}

void Fx2SensorDevice::PrepareCapturing() {
  WriteLog("[%s(%d)]IN\n", __func__, __LINE__);
  GrayImage* frames[] = {&firstRaw_, &finalRaw_, &firstPre_, &finalPre_, &backgroundRaw_, &half_};
  // White is the level of an empty window, so nothing of an earlier capture remains where a new
  // one does not write.
  for (GrayImage* frame : frames) frame->Fill(255);
  // Shortened to 32 bits, which is enough for the log line but not a usable pointer on a 64-bit
  // system.
  auto address = [](const GrayImage* frame) { return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(frame)); };
  WriteLog("[%s(%d)]DONE(0x%X,0x%X,0x%X,0x%X,0x%X,0x%X)\n", __func__, __LINE__, address(frames[0]), address(frames[1]),
           address(frames[2]), address(frames[3]), address(frames[4]), address(frames[5]));
}

void Fx2SensorDevice::SetPreProcessorWindow(std::int32_t horizontalScale, std::int32_t verticalScale,
                                            std::int32_t horizontalOffset, std::int32_t verticalOffset) {
  preprocessor_.SetScaleX(static_cast<float>(horizontalScale));
  preprocessor_.SetScaleY(static_cast<float>(verticalScale));
  preprocessor_.SetOffsetX(horizontalOffset);
  preprocessor_.SetOffsetY(verticalOffset);
  // Comes last so that the maps are built from all four new values at once.
  preprocessor_.Rebuild();
}

HRESULT Fx2SensorDevice::CheckLiveness() {
  // Checked before the analysis, so a cancelled capture is reported as cancelled and not as a bad
  // one.
  if (IsCancelled()) return WINBIO_E_CANCELED;
  std::int32_t score10 = 0;
  const int live = liveness_.GetLFDResult(compensated_.data(), compensated_.width(), compensated_.height(),
                                          kLivenessLevel, &score10);
  // Only a result of exactly 1 passes; every other value becomes a bad capture. The score is not
  // consulted.
  return live == 1 ? S_OK : WINBIO_E_BAD_CAPTURE;
}

// Only stores the value; nothing is sent until the integration time is next written. Initialise
// later replaces normalValue_ but leaves exposureValue_ alone.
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
  // The mode follows from whether the request succeeds; the byte it returns is ignored. The caller
  // gets the HRESULT, so 0 means success here, unlike the text getters, where 1 does.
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
  // Shares its request with SetIndicator, and each call sends the complete light byte. Switching
  // either light off therefore sends the same kLightOff.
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
  // Name and firmware version are cut from the same information block at different offsets, each
  // with a read of its own.
  return CopyBlockText(hr, block, kInfoBlockNameOffset, kInfoBlockNameSize, text);
}

std::int32_t Fx2SensorDevice::GetSerialNumber(DeviceText& text) {
  std::array<std::uint8_t, 64> block{};
  const HRESULT hr = ReadVendor(kVendorRead, kReqSerialNumber, block.data(), kSerialBlockSize);
  // The serial number has its own request and its text starts at the beginning of the block.
  return CopyBlockText(hr, block, 0, kSerialTextSize, text);
}

std::int32_t Fx2SensorDevice::GetFirmwareVersion(DeviceText& text) {
  std::array<std::uint8_t, 64> block{};
  const HRESULT hr = ReadVendor(kVendorRead, kReqInformation, block.data(), kInformationSize);
  // Returns 1 for any successful read, even if the text is empty. UpdateFw relies on this to tell
  // whether firmware is running.
  return CopyBlockText(hr, block, kInfoBlockVersionOffset, kInfoBlockVersionSize, text);
}

std::int32_t Fx2SensorDevice::GetExtraInfo(ExtraInfo&) {
  return 0;
}
// A fixed answer, given without asking the sensor.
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
  // Reports failure every time and sends nothing, so a caller cannot take this result as a sign of
  // a broken connection.
  return E_FAIL;
}

HRESULT Fx2SensorDevice::GetDeviceType(std::int32_t* type) {
  if (type == nullptr) return E_POINTER;
  *type = kDeviceTypeFx2;
  return S_OK;
}

}  // namespace driver

#include "driver/core/capture_payload.h"

#include <cstring>

#include "driver/diag/log.h"
#include "platform/clock.h"
#include "platform/winbio_types.h"

namespace driver {

namespace {

// WINBIO_BIR, from its first byte.
constexpr std::size_t kBirHeaderBlockSize = 0, kBirHeaderBlockOffset = 4;
constexpr std::size_t kBirStandardSize = 8, kBirStandardOffset = 12;
constexpr std::size_t kBirValidFields = 32, kBirHeaderVersion = 34, kBirDataFlags = 36;
constexpr std::size_t kBirType = 40, kBirPurpose = 45, kBirQuality = 46;
constexpr std::size_t kBirCreation = 48, kBirBegin = 56, kBirEnd = 64;
constexpr std::size_t kBirFormatOwner = 72, kBirFormatType = 74;

constexpr std::uint32_t kHeaderBlockSize = 48;
constexpr std::uint32_t kHeaderBlockOffset = 32;
constexpr std::uint16_t kValidFieldsPurposeAndQuality = 0x0040;
constexpr std::uint8_t kHeaderVersion = 0x11;
constexpr std::uint8_t kRecordPurposes = 0x07;  // verify, identify, enroll
constexpr std::uint8_t kQualityUnset = 0xFF;    // -1

// Finger image record, from the start of the standard data block.
constexpr std::size_t kRecLength = 0, kRecFormat = 8, kRecVersion = 12, kRecProduct = 16;
constexpr std::size_t kRecDevice = 20, kRecLevel = 22, kRecResolutions = 24;
constexpr std::size_t kRecFingers = 32, kRecScale = 33, kRecDepth = 34;
constexpr std::size_t kRecDataLength = 40, kRecWidth = 44, kRecHeight = 46;
constexpr std::size_t kRecViews = 49, kRecView = 50, kRecQuality = 51;

constexpr std::uint32_t kFormatIdentifier = 0x46495200;  // "FIR\0" read big-endian
constexpr std::uint32_t kFormatVersion = 0x30313000;     // "010\0"
constexpr std::uint16_t kAcquisitionLevel = 31;
constexpr std::uint16_t kResolutionPpi = 500;
constexpr std::uint8_t kImageQuality = 254;

}  // namespace

CaptureSizes CaptureSizes::For(std::int32_t width, std::int32_t height) {
  CaptureSizes s;
  s.record = static_cast<std::uint32_t>(width) * static_cast<std::uint32_t>(height) + kRecordHeaderSize;
  s.bir = s.record + kBirFrameSize;
  s.required = s.bir + kCaptureHeaderSize;
  return s;
}

void StoreLe16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

void StoreLe32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void StoreLe64(std::uint8_t* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t LoadLe32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

std::uint8_t* SetDefaultBir(std::uint8_t* data, std::size_t size, std::uint32_t recordSize, std::int32_t width,
                            std::int32_t height) {
  WriteLog("[%s(%d)]IN (data=%p, size=%u)\n", __func__, __LINE__, static_cast<void*>(data),
           static_cast<unsigned>(size));
  std::memset(data, 0, size);

  StoreLe32(data + kBirHeaderBlockSize, kHeaderBlockSize);
  StoreLe32(data + kBirHeaderBlockOffset, kHeaderBlockOffset);
  StoreLe32(data + kBirStandardSize, recordSize);
  StoreLe32(data + kBirStandardOffset, kBirFrameSize);
  StoreLe16(data + kBirValidFields, kValidFieldsPurposeAndQuality);
  data[kBirHeaderVersion] = kHeaderVersion;
  data[kBirDataFlags] = WINBIO_DATA_FLAG_RAW | WINBIO_DATA_FLAG_OPTION_MASK_PRESENT;
  StoreLe32(data + kBirType, WINBIO_TYPE_FINGERPRINT);
  data[kBirPurpose] = kRecordPurposes;
  data[kBirQuality] = kQualityUnset;
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const std::uint64_t stamp = platform::FileTimeToU64(now);
  StoreLe64(data + kBirCreation, stamp);
  StoreLe64(data + kBirBegin, stamp);
  StoreLe64(data + kBirEnd, stamp);
  StoreLe16(data + kBirFormatOwner, WINBIO_ANSI_381_FORMAT_OWNER);
  StoreLe16(data + kBirFormatType, WINBIO_ANSI_381_FORMAT_TYPE);

  std::uint8_t* record = data + kBirFrameSize;
  StoreLe64(record + kRecLength, recordSize);
  StoreLe32(record + kRecFormat, kFormatIdentifier);
  StoreLe32(record + kRecVersion, kFormatVersion);
  StoreLe32(record + kRecProduct, kRecordVendorId);
  StoreLe16(record + kRecDevice, 1);
  StoreLe16(record + kRecLevel, kAcquisitionLevel);
  for (int i = 0; i < 4; ++i) StoreLe16(record + kRecResolutions + 2 * i, kResolutionPpi);
  record[kRecFingers] = 1;
  record[kRecScale] = 1;
  record[kRecDepth] = 8;
  StoreLe32(record + kRecDataLength, static_cast<std::uint32_t>(width) * static_cast<std::uint32_t>(height));
  StoreLe16(record + kRecWidth, static_cast<std::uint16_t>(width));
  StoreLe16(record + kRecHeight, static_cast<std::uint16_t>(height));
  record[kRecViews] = 1;
  record[kRecView] = 1;
  record[kRecQuality] = kImageQuality;

  WriteLog("[%s(%d)]DONE\n", __func__, __LINE__);
  return record + kFingerImageHeaderOffset;
}

}  // namespace driver

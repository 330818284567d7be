#include "platform/record_layout.h"

namespace platform {

namespace {

namespace header = bir_header;
namespace rec = finger_record;

constexpr std::uint16_t kValidFieldsPurposeAndQuality = 0x0040;
constexpr std::uint8_t kHeaderVersion = 0x11;
constexpr std::uint8_t kRecordPurposes = WINBIO_PURPOSE_VERIFY | WINBIO_PURPOSE_IDENTIFY | WINBIO_PURPOSE_ENROLL;
constexpr std::uint8_t kQualityUnset = 0xFF;  // -1: not available

constexpr std::uint32_t kFormatIdentifier = 0x46495200;  // "FIR\0" read big-endian
constexpr std::uint32_t kFormatVersion = 0x30313000;     // "010\0"
constexpr std::uint16_t kCaptureDeviceId = 1;
constexpr std::uint16_t kAcquisitionLevel = 31;
constexpr std::uint16_t kResolutionPpi = 500;
constexpr std::uint8_t kPixelDepth = 8;
constexpr std::uint8_t kImageQuality = 254;

void WriteHeaderBlock(std::uint8_t* h, std::uint64_t fileTime) {
  StoreLe16(h + header::kValidFields, kValidFieldsPurposeAndQuality);
  h[header::kHeaderVersion] = kHeaderVersion;
  h[header::kDataFlags] = WINBIO_DATA_FLAG_RAW | WINBIO_DATA_FLAG_OPTION_MASK_PRESENT;
  StoreLe32(h + header::kType, WINBIO_TYPE_FINGERPRINT);
  h[header::kPurpose] = kRecordPurposes;
  h[header::kDataQuality] = kQualityUnset;
  StoreLe64(h + header::kCreationDate, fileTime);
  StoreLe64(h + header::kBeginDate, fileTime);
  StoreLe64(h + header::kEndDate, fileTime);
  StoreLe16(h + header::kFormatOwner, WINBIO_ANSI_381_FORMAT_OWNER);
  StoreLe16(h + header::kFormatType, WINBIO_ANSI_381_FORMAT_TYPE);
}

void WriteRecordHeaders(std::uint8_t* r, const FingerRecordFrame& frame) {
  StoreLe64(r + rec::kRecordLength, frame.recordSize);
  StoreLe32(r + rec::kFormatIdentifier, kFormatIdentifier);
  StoreLe32(r + rec::kVersionNumber, kFormatVersion);
  StoreLe32(r + rec::kProductId, frame.vendorId);
  StoreLe16(r + rec::kCaptureDeviceId, kCaptureDeviceId);
  StoreLe16(r + rec::kAcquisitionLevel, kAcquisitionLevel);
  for (std::size_t i = 0; i < 4; ++i) StoreLe16(r + rec::kResolutions + 2 * i, kResolutionPpi);
  r[rec::kElementCount] = 1;  // one finger
  r[rec::kScaleUnits] = WINBIO_ANSI_381_PIXELS_PER_INCH;
  r[rec::kPixelDepth] = kPixelDepth;
  r[rec::kCompression] = WINBIO_ANSI_381_COMPRESSION_UNCOMPRESSED_NO_BIT_PACKING;
  StoreLe32(r + rec::kBlockLength, static_cast<std::uint32_t>(frame.width) * static_cast<std::uint32_t>(frame.height));
  StoreLe16(r + rec::kWidth, static_cast<std::uint16_t>(frame.width));
  StoreLe16(r + rec::kHeight, static_cast<std::uint16_t>(frame.height));
  r[rec::kPosition] = WINBIO_ANSI_381_POS_UNKNOWN;
  r[rec::kCountOfViews] = 1;
  r[rec::kViewNumber] = 1;
  r[rec::kImageQuality] = kImageQuality;
  r[rec::kImpressionType] = WINBIO_ANSI_381_IMP_TYPE_LIVE_SCAN_PLAIN;
}

}  // namespace

void WriteFingerRecordFrame(std::uint8_t* birBytes, const FingerRecordFrame& frame) {
  StoreLe32(birBytes + bir::kHeaderBlockSize, static_cast<std::uint32_t>(header::kSize));
  StoreLe32(birBytes + bir::kHeaderBlockOffset, static_cast<std::uint32_t>(bir::kHeaderBlock));
  StoreLe32(birBytes + bir::kStandardBlockSize, frame.recordSize);
  StoreLe32(birBytes + bir::kStandardBlockOffset, static_cast<std::uint32_t>(bir::kStandardBlock));
  WriteHeaderBlock(birBytes + bir::kHeaderBlock, frame.fileTime);
  WriteRecordHeaders(birBytes + bir::kStandardBlock, frame);
}

}  // namespace platform

// Where each field of the capture answer lies, counted from the start of its
// own structure: the WINBIO_CAPTURE_DATA header, the WINBIO_BIR that follows
// it with its header block, and the finger image record in the standard data
// block. The driver writes these bytes, the service checks them and the
// engine reads them; all three take the offsets from here, where they are
// derived from the structures winbio_types.h pins. Fields are read and
// written with byte_order.h: the record sits at an offset where its 64-bit
// fields are not naturally aligned.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/byte_order.h"
#include "platform/winbio_types.h"

namespace platform {

// WINBIO_CAPTURE_DATA, from the first byte of the answer.
namespace capture_data {
inline constexpr std::size_t kPayloadSize = offsetof(WINBIO_CAPTURE_DATA, PayloadSize);
inline constexpr std::size_t kWinBioHresult = offsetof(WINBIO_CAPTURE_DATA, WinBioHresult);
inline constexpr std::size_t kSensorStatus = offsetof(WINBIO_CAPTURE_DATA, SensorStatus);
inline constexpr std::size_t kRejectDetail = offsetof(WINBIO_CAPTURE_DATA, RejectDetail);
inline constexpr std::size_t kBirSize = offsetof(WINBIO_CAPTURE_DATA, CaptureData.Size);
inline constexpr std::size_t kBir = offsetof(WINBIO_CAPTURE_DATA, CaptureData.Data);
inline constexpr std::size_t kHeaderSize = sizeof(WINBIO_CAPTURE_DATA);
}  // namespace capture_data

// WINBIO_BIR, from its first byte. The header block follows the structure
// and the standard data block follows the header block.
namespace bir {
inline constexpr std::size_t kHeaderBlockSize = offsetof(WINBIO_BIR, HeaderBlock.Size);
inline constexpr std::size_t kHeaderBlockOffset = offsetof(WINBIO_BIR, HeaderBlock.Offset);
inline constexpr std::size_t kStandardBlockSize = offsetof(WINBIO_BIR, StandardDataBlock.Size);
inline constexpr std::size_t kStandardBlockOffset = offsetof(WINBIO_BIR, StandardDataBlock.Offset);
inline constexpr std::size_t kSize = sizeof(WINBIO_BIR);
inline constexpr std::size_t kHeaderBlock = sizeof(WINBIO_BIR);
inline constexpr std::size_t kStandardBlock = kHeaderBlock + sizeof(WINBIO_BIR_HEADER);
}  // namespace bir

// WINBIO_BIR_HEADER, from the start of the header block.
namespace bir_header {
inline constexpr std::size_t kValidFields = offsetof(WINBIO_BIR_HEADER, ValidFields);
inline constexpr std::size_t kHeaderVersion = offsetof(WINBIO_BIR_HEADER, HeaderVersion);
inline constexpr std::size_t kDataFlags = offsetof(WINBIO_BIR_HEADER, DataFlags);
inline constexpr std::size_t kType = offsetof(WINBIO_BIR_HEADER, Type);
inline constexpr std::size_t kPurpose = offsetof(WINBIO_BIR_HEADER, Purpose);
inline constexpr std::size_t kDataQuality = offsetof(WINBIO_BIR_HEADER, DataQuality);
inline constexpr std::size_t kCreationDate = offsetof(WINBIO_BIR_HEADER, CreationDate);
inline constexpr std::size_t kBeginDate = offsetof(WINBIO_BIR_HEADER, ValidityPeriod.BeginDate);
inline constexpr std::size_t kEndDate = offsetof(WINBIO_BIR_HEADER, ValidityPeriod.EndDate);
inline constexpr std::size_t kFormatOwner = offsetof(WINBIO_BIR_HEADER, BiometricDataFormat.Owner);
inline constexpr std::size_t kFormatType = offsetof(WINBIO_BIR_HEADER, BiometricDataFormat.Type);
inline constexpr std::size_t kSize = sizeof(WINBIO_BIR_HEADER);
}  // namespace bir_header

// The finger image record, from the start of the standard data block: the
// general header, one finger image header, then the pixels.
namespace finger_record {
inline constexpr std::size_t kRecordLength = offsetof(WINBIO_BDB_ANSI_381_HEADER, RecordLength);
inline constexpr std::size_t kFormatIdentifier = offsetof(WINBIO_BDB_ANSI_381_HEADER, FormatIdentifier);
inline constexpr std::size_t kVersionNumber = offsetof(WINBIO_BDB_ANSI_381_HEADER, VersionNumber);
inline constexpr std::size_t kProductId = offsetof(WINBIO_BDB_ANSI_381_HEADER, ProductId);
inline constexpr std::size_t kCaptureDeviceId = offsetof(WINBIO_BDB_ANSI_381_HEADER, CaptureDeviceId);
inline constexpr std::size_t kAcquisitionLevel = offsetof(WINBIO_BDB_ANSI_381_HEADER, ImageAcquisitionLevel);
// Four resolutions in a row: horizontal and vertical scan, then image.
inline constexpr std::size_t kResolutions = offsetof(WINBIO_BDB_ANSI_381_HEADER, HorizontalScanResolution);
inline constexpr std::size_t kElementCount = offsetof(WINBIO_BDB_ANSI_381_HEADER, ElementCount);
inline constexpr std::size_t kScaleUnits = offsetof(WINBIO_BDB_ANSI_381_HEADER, ScaleUnits);
inline constexpr std::size_t kPixelDepth = offsetof(WINBIO_BDB_ANSI_381_HEADER, PixelDepth);
inline constexpr std::size_t kCompression = offsetof(WINBIO_BDB_ANSI_381_HEADER, ImageCompressionAlg);

// The finger image header and its fields.
inline constexpr std::size_t kImageHeader = sizeof(WINBIO_BDB_ANSI_381_HEADER);
inline constexpr std::size_t kBlockLength = kImageHeader + offsetof(WINBIO_BDB_ANSI_381_RECORD, BlockLength);
inline constexpr std::size_t kWidth = kImageHeader + offsetof(WINBIO_BDB_ANSI_381_RECORD, HorizontalLineLength);
inline constexpr std::size_t kHeight = kImageHeader + offsetof(WINBIO_BDB_ANSI_381_RECORD, VerticalLineLength);
inline constexpr std::size_t kPosition = kImageHeader + offsetof(WINBIO_BDB_ANSI_381_RECORD, Position);
inline constexpr std::size_t kCountOfViews = kImageHeader + offsetof(WINBIO_BDB_ANSI_381_RECORD, CountOfViews);
inline constexpr std::size_t kViewNumber = kImageHeader + offsetof(WINBIO_BDB_ANSI_381_RECORD, ViewNumber);
inline constexpr std::size_t kImageQuality = kImageHeader + offsetof(WINBIO_BDB_ANSI_381_RECORD, ImageQuality);
inline constexpr std::size_t kImpressionType = kImageHeader + offsetof(WINBIO_BDB_ANSI_381_RECORD, ImpressionType);

// The pixels, width x height bytes, rows of width bytes.
inline constexpr std::size_t kPixels = kImageHeader + sizeof(WINBIO_BDB_ANSI_381_RECORD);
inline constexpr std::size_t kHeaderSize = kPixels;
}  // namespace finger_record

// The fixed fields of one capture's record frame.
struct FingerRecordFrame {
  std::uint32_t recordSize = 0;  // the finger image record, headers and pixels
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint16_t vendorId = 0;  // the product identifier; no reader interprets it
  std::uint64_t fileTime = 0;  // creation and validity dates, as a FILETIME
};

// Writes, at the first byte of a WINBIO_BIR, every field of the WINBIO_BIR, its
// header block and the finger image record's two headers that is not zero:
// the record is placed right after the header block as an uncompressed 8-bit
// image at 500 ppi. The bytes between fields are left as they are (callers
// start from zeroes); the pixels start at bir::kStandardBlock +
// finger_record::kPixels.
void WriteFingerRecordFrame(std::uint8_t* birBytes, const FingerRecordFrame& frame);

}  // namespace platform

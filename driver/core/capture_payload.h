// The capture answer: the WINBIO_CAPTURE_DATA header, the WINBIO_BIR that
// follows it and the finger image record in its standard data block.
//
// Every field is written byte by byte in little-endian order at the offsets
// of platform/record_layout.h: the record sits at output offset 100 and its
// 64-bit fields are not naturally aligned there, so no structure is overlaid
// on the buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/record_layout.h"

namespace driver {

inline constexpr std::uint32_t kCaptureHeaderSize = platform::capture_data::kHeaderSize;
// WINBIO_BIR and its header block: where the record starts.
inline constexpr std::uint32_t kBirFrameSize = platform::bir::kStandardBlock;
// The finger image record's headers: where the pixels start.
inline constexpr std::uint32_t kRecordHeaderSize = platform::finger_record::kHeaderSize;
// Where the pixels start, counted from the finger image header.
inline constexpr std::uint32_t kImageAfterFingerHeader =
    platform::finger_record::kPixels - platform::finger_record::kImageHeader;
// The product identifier stored in every record: the sensor maker's USB
// vendor identifier (a build setting; no reader interprets it).
inline constexpr std::uint16_t kRecordVendorId = 0x2F1A;

// Sizes of one capture of a width x height image.
struct CaptureSizes {
  std::uint32_t record = 0;    // S: the record, header and pixels
  std::uint32_t bir = 0;       // B: the WINBIO_BIR with the record
  std::uint32_t required = 0;  // R: the whole output buffer

  static CaptureSizes For(std::int32_t width, std::int32_t height);
};

// Writes the record frame for a width x height image into the WINBIO_BIR at
// data: zeroes size bytes, then writes every fixed field, with one reading of
// the system time in the three dates. Returns the finger image header.
std::uint8_t* SetDefaultBir(std::uint8_t* data, std::size_t size, std::uint32_t recordSize, std::int32_t width,
                            std::int32_t height);

}  // namespace driver

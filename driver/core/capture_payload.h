// The capture answer: the WINBIO_CAPTURE_DATA header, the WINBIO_BIR that
// follows it and the finger image record in its standard data block.
//
// Every field is written byte by byte in little-endian order at a fixed
// offset: the record sits at output offset 100 and its 64-bit fields are not
// naturally aligned there, so no structure is overlaid on the buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace driver {

inline constexpr std::uint32_t kCaptureHeaderSize = 24;  // WINBIO_CAPTURE_DATA
inline constexpr std::uint32_t kBirFrameSize = 80;       // WINBIO_BIR and its header block
inline constexpr std::uint32_t kRecordHeaderSize = 56;   // finger image record header
// Where the finger image header starts in the record; the pixels follow 16
// bytes later.
inline constexpr std::uint32_t kFingerImageHeaderOffset = 40;
inline constexpr std::uint32_t kImageAfterFingerHeader = 16;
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

// Little-endian stores at a byte address.
void StoreLe16(std::uint8_t* at, std::uint16_t value);
void StoreLe32(std::uint8_t* at, std::uint32_t value);
void StoreLe64(std::uint8_t* at, std::uint64_t value);
std::uint32_t LoadLe32(const std::uint8_t* at);

}  // namespace driver

#include "host/service/sample_builder.h"

#include <chrono>
#include <cstring>

#include "platform/winbio_types.h"

namespace host {
namespace {

static_assert(kBirHeaderOffset == sizeof(WINBIO_BIR));
static_assert(kBirHeaderSize == sizeof(WINBIO_BIR_HEADER));
static_assert(kStandardDataOffset == sizeof(WINBIO_BIR) + sizeof(WINBIO_BIR_HEADER));
static_assert(kRecordHeaderSize == sizeof(WINBIO_BDB_ANSI_381_HEADER) + sizeof(WINBIO_BDB_ANSI_381_RECORD));
static_assert(kRecordCompressionOffset == offsetof(WINBIO_BDB_ANSI_381_HEADER, ImageCompressionAlg));
static_assert(kRecordWidthOffset ==
              sizeof(WINBIO_BDB_ANSI_381_HEADER) + offsetof(WINBIO_BDB_ANSI_381_RECORD, HorizontalLineLength));
static_assert(kRecordHeightOffset ==
              sizeof(WINBIO_BDB_ANSI_381_HEADER) + offsetof(WINBIO_BDB_ANSI_381_RECORD, VerticalLineLength));

// Little-endian writer over a byte vector, independent of the host byte order.
class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  void u8(std::size_t at, std::uint8_t v) { bytes_[at] = v; }
  void u16(std::size_t at, std::uint16_t v) { put(at, v, 2); }
  void u32(std::size_t at, std::uint32_t v) { put(at, v, 4); }
  void u64(std::size_t at, std::uint64_t v) { put(at, v, 8); }

 private:
  void put(std::size_t at, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) bytes_[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  std::vector<std::uint8_t>& bytes_;
};

void WriteBirHeader(Writer& w, std::uint32_t recordSize, std::uint64_t fileTime) {
  w.u32(0, static_cast<std::uint32_t>(kBirHeaderSize));
  w.u32(4, static_cast<std::uint32_t>(kBirHeaderOffset));
  w.u32(8, recordSize);
  w.u32(12, static_cast<std::uint32_t>(kStandardDataOffset));
  w.u16(32, 0x0040);  // valid fields: the data format is present
  w.u8(34, 0x11);     // header version
  w.u8(36, WINBIO_DATA_FLAG_RAW | WINBIO_DATA_FLAG_OPTION_MASK_PRESENT);
  w.u32(40, WINBIO_TYPE_FINGERPRINT);
  w.u8(45, WINBIO_PURPOSE_VERIFY | WINBIO_PURPOSE_IDENTIFY | WINBIO_PURPOSE_ENROLL);
  w.u8(46, 0xFF);  // quality not available
  w.u64(48, fileTime);
  w.u64(56, fileTime);
  w.u64(64, fileTime);
  w.u16(72, WINBIO_ANSI_381_FORMAT_OWNER);
  w.u16(74, WINBIO_ANSI_381_FORMAT_TYPE);
}

void WriteRecordHeader(Writer& w, std::size_t base, std::uint32_t recordSize, int width, int height,
                       std::uint16_t vendorId) {
  w.u64(base + 0, recordSize);
  w.u32(base + 8, 0x46495200);   // "FIR\0"
  w.u32(base + 12, 0x30313000);  // "010\0"
  w.u32(base + 16, vendorId);
  w.u16(base + 20, 1);                                                 // capture device id
  w.u16(base + 22, 31);                                                // image acquisition level
  for (std::size_t at = 24; at <= 30; at += 2) w.u16(base + at, 500);  // scan and image resolution
  w.u8(base + 32, 1);                                                  // number of fingers
  w.u8(base + 33, WINBIO_ANSI_381_PIXELS_PER_INCH);
  w.u8(base + 34, 8);  // pixel depth
  w.u8(base + 35, WINBIO_ANSI_381_COMPRESSION_UNCOMPRESSED_NO_BIT_PACKING);
  w.u32(base + 40, static_cast<std::uint32_t>(width) * static_cast<std::uint32_t>(height));
  w.u16(base + 44, static_cast<std::uint16_t>(width));
  w.u16(base + 46, static_cast<std::uint16_t>(height));
  w.u8(base + 48, WINBIO_ANSI_381_POS_UNKNOWN);
  w.u8(base + 49, 1);    // count of views
  w.u8(base + 50, 1);    // view number
  w.u8(base + 51, 254);  // finger image quality
  w.u8(base + 52, WINBIO_ANSI_381_IMP_TYPE_LIVE_SCAN_PLAIN);
}

}  // namespace

std::uint64_t FileTimeNow() {
  // 100 ns intervals between 1601-01-01 and 1970-01-01.
  constexpr std::uint64_t kUnixEpochAsFileTime = 116444736000000000ULL;
  const auto sinceUnix = std::chrono::system_clock::now().time_since_epoch();
  const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceUnix).count() / 100;
  return kUnixEpochAsFileTime + static_cast<std::uint64_t>(ticks);
}

std::vector<std::uint8_t> BuildSample(const std::uint8_t* pixels, std::size_t pixelCount, int width, int height,
                                      const SampleOptions& options) {
  if (width <= 0 || height <= 0 || width > 0xFFFF || height > 0xFFFF) return {};
  const std::size_t imageBytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  if (pixels == nullptr || pixelCount != imageBytes) return {};
  const std::size_t recordSize = imageBytes + kRecordHeaderSize;
  if (recordSize + kStandardDataOffset > 0xFFFFFFFFu) return {};

  std::vector<std::uint8_t> bytes(kStandardDataOffset + recordSize, 0);
  Writer w(bytes);
  const std::uint64_t fileTime = options.fileTime != 0 ? options.fileTime : FileTimeNow();
  WriteBirHeader(w, static_cast<std::uint32_t>(recordSize), fileTime);
  WriteRecordHeader(w, kStandardDataOffset, static_cast<std::uint32_t>(recordSize), width, height, options.vendorId);
  std::memcpy(bytes.data() + kStandardDataOffset + kRecordHeaderSize, pixels, imageBytes);
  return bytes;
}

}  // namespace host

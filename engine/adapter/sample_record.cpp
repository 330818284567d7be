#include "engine/adapter/sample_record.h"

#include "platform/winbio_types.h"

namespace engine {
namespace {

constexpr std::size_t kBirSize = sizeof(WINBIO_BIR);
constexpr std::size_t kHeaderTypeOffset = offsetof(WINBIO_BIR_HEADER, Type);
constexpr std::size_t kHeaderFormatOffset = offsetof(WINBIO_BIR_HEADER, BiometricDataFormat);
constexpr std::size_t kHeaderBytesRead = kHeaderFormatOffset + sizeof(WINBIO_REGISTERED_FORMAT);
constexpr std::size_t kRecordHeaderSize = sizeof(WINBIO_BDB_ANSI_381_HEADER) + sizeof(WINBIO_BDB_ANSI_381_RECORD);
constexpr std::size_t kCompressionOffset = offsetof(WINBIO_BDB_ANSI_381_HEADER, ImageCompressionAlg);
constexpr std::size_t kWidthOffset =
    sizeof(WINBIO_BDB_ANSI_381_HEADER) + offsetof(WINBIO_BDB_ANSI_381_RECORD, HorizontalLineLength);
constexpr std::size_t kHeightOffset =
    sizeof(WINBIO_BDB_ANSI_381_HEADER) + offsetof(WINBIO_BDB_ANSI_381_RECORD, VerticalLineLength);

std::uint32_t Le16(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0] | (p[1] << 8));
}
std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Whether [offset, offset + length) lies inside size bytes (no wrap-around).
bool Inside(std::uint64_t offset, std::uint64_t length, std::size_t size) {
  return offset <= size && length <= size - offset;
}

}  // namespace

HRESULT ReadSampleRecord(const std::uint8_t* sample, std::size_t sampleSize, SampleRecord& record) {
  record = SampleRecord{};
  if (sample == nullptr || sampleSize < kBirSize) return E_INVALIDARG;
  const std::uint32_t headerOffset = Le32(sample + offsetof(WINBIO_BIR, HeaderBlock.Offset));
  if (!Inside(headerOffset, kHeaderBytesRead, sampleSize)) return E_INVALIDARG;
  const std::uint8_t* header = sample + headerOffset;

  if (Le16(header + kHeaderFormatOffset) != WINBIO_ANSI_381_FORMAT_OWNER ||
      Le16(header + kHeaderFormatOffset + 2) != WINBIO_ANSI_381_FORMAT_TYPE) {
    return E_INVALIDARG;
  }
  if (Le32(header + kHeaderTypeOffset) != WINBIO_TYPE_FINGERPRINT) return WINBIO_E_UNSUPPORTED_DATA_FORMAT;

  const std::uint32_t dataSize = Le32(sample + offsetof(WINBIO_BIR, StandardDataBlock.Size));
  const std::uint32_t dataOffset = Le32(sample + offsetof(WINBIO_BIR, StandardDataBlock.Offset));
  if (!Inside(dataOffset, dataSize, sampleSize) || dataSize < kRecordHeaderSize) return E_INVALIDARG;
  const std::uint8_t* data = sample + dataOffset;
  if (data[kCompressionOffset] != WINBIO_ANSI_381_COMPRESSION_UNCOMPRESSED_NO_BIT_PACKING) {
    return WINBIO_E_UNSUPPORTED_DATA_FORMAT;
  }
  const std::uint32_t width = Le16(data + kWidthOffset);
  const std::uint32_t height = Le16(data + kHeightOffset);
  const std::uint64_t pixelCount = static_cast<std::uint64_t>(width) * height;
  if (pixelCount > dataSize - kRecordHeaderSize) return E_INVALIDARG;

  record.pixels = data + kRecordHeaderSize;
  record.width = static_cast<int>(width);
  record.height = static_cast<int>(height);
  record.recordLength = static_cast<std::size_t>(dataOffset) + dataSize;
  return S_OK;
}

}  // namespace engine

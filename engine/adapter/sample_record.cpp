#include "engine/adapter/sample_record.h"

#include "platform/record_layout.h"

namespace engine {
namespace {

namespace header = platform::bir_header;
namespace rec = platform::finger_record;

constexpr std::size_t kBirSize = platform::bir::kSize;
constexpr std::size_t kHeaderTypeOffset = header::kType;
constexpr std::size_t kHeaderFormatOffset = header::kFormatOwner;
constexpr std::size_t kHeaderBytesRead = header::kFormatType + sizeof(USHORT);
constexpr std::size_t kRecordHeaderSize = rec::kHeaderSize;
constexpr std::size_t kCompressionOffset = rec::kCompression;
constexpr std::size_t kWidthOffset = rec::kWidth;
constexpr std::size_t kHeightOffset = rec::kHeight;

constexpr auto& Le16 = platform::LoadLe16;
constexpr auto& Le32 = platform::LoadLe32;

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

#include "host/service/sample_builder.h"

#include <chrono>
#include <cstring>

#include "platform/record_layout.h"

namespace host {
namespace {

namespace bir = platform::bir;
namespace rec = platform::finger_record;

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
  const std::size_t recordSize = imageBytes + rec::kHeaderSize;
  if (recordSize + bir::kStandardBlock > 0xFFFFFFFFu) return {};

  std::vector<std::uint8_t> bytes(bir::kStandardBlock + recordSize, 0);
  platform::FingerRecordFrame frame;
  frame.recordSize = static_cast<std::uint32_t>(recordSize);
  frame.width = width;
  frame.height = height;
  frame.vendorId = options.vendorId;
  frame.fileTime = options.fileTime != 0 ? options.fileTime : FileTimeNow();
  platform::WriteFingerRecordFrame(bytes.data(), frame);
  std::memcpy(bytes.data() + bir::kStandardBlock + rec::kPixels, pixels, imageBytes);
  return bytes;
}

}  // namespace host

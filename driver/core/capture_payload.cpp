/*
 * Computes the sizes of a capture answer and lays down the record frame that the image is later
 * written into.
 */
#include "driver/core/capture_payload.h"

#include <cstring>

#include "driver/diag/log.h"
#include "platform/clock.h"

namespace driver {

CaptureSizes CaptureSizes::For(std::int32_t width, std::int32_t height) {
  CaptureSizes s;
  // One byte per pixel: 100 x 100 takes 10000 bytes plus the record headers, 0 x 0 the headers
  // alone.
  s.record = static_cast<std::uint32_t>(width) * static_cast<std::uint32_t>(height) + kRecordHeaderSize;
  s.bir = s.record + kBirFrameSize;
  s.required = s.bir + kCaptureHeaderSize;
  return s;
}

std::uint8_t* SetDefaultBir(std::uint8_t* data, std::size_t size, std::uint32_t recordSize, std::int32_t width,
                            std::int32_t height) {
  WriteLog("[%s(%d)]IN (data=%p, size=%u)\n", __func__, __LINE__, static_cast<void*>(data),
           static_cast<unsigned>(size));
  // Must precede the frame fields, which it would otherwise erase.
  std::memset(data, 0, size);

  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  platform::FingerRecordFrame frame;
  frame.recordSize = recordSize;
  frame.width = width;
  frame.height = height;
  frame.vendorId = kRecordVendorId;
  // One reading of the system time in the three dates.
  frame.fileTime = platform::FileTimeToU64(now);
  platform::WriteFingerRecordFrame(data, frame);

  WriteLog("[%s(%d)]DONE\n", __func__, __LINE__);
  // CaptureRun adds kImageAfterFingerHeader to this pointer to reach the pixels, so both must
  // count from the image header.
  return data + platform::bir::kStandardBlock + platform::finger_record::kImageHeader;
}

}  // namespace driver

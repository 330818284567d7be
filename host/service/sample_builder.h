// Turns a grey image into a WINBIO_BIR sample laid out byte for byte as the sensor
// driver's capture payload delivers it: the record header block, the finger image
// record header of 56 bytes and the pixels, all little-endian, at the offsets of
// platform/record_layout.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace host {

struct SampleOptions {
  // Product identifier written into the finger image record (the sensor maker's USB
  // vendor id); no reader interprets it.
  std::uint16_t vendorId = 0;
  // Creation time as a FILETIME (100 ns units since 1601-01-01 UTC); 0 takes the
  // current system time.
  std::uint64_t fileTime = 0;
};

// Record size S = width x height + 56; the sample is S + 80 bytes. An empty result
// means the image cannot be expressed (a side of 0 or above 65535, or a pixel count
// that does not match width x height).
std::vector<std::uint8_t> BuildSample(const std::uint8_t* pixels, std::size_t pixelCount, int width, int height,
                                      const SampleOptions& options = {});
inline std::vector<std::uint8_t> BuildSample(const std::vector<std::uint8_t>& pixels, int width, int height,
                                             const SampleOptions& options = {}) {
  return BuildSample(pixels.data(), pixels.size(), width, height, options);
}

// The current system time as a FILETIME.
std::uint64_t FileTimeNow();

}  // namespace host

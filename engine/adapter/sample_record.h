// Reading an accepted sample: the WINBIO_BIR with its header block and the finger image
// record in its standard data block. Every field is read inside the SampleSize bytes handed
// over; block offsets, sizes, image dimensions and the pixel count are checked against them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/hresult.h"

namespace engine {

struct SampleRecord {
  const std::uint8_t* pixels = nullptr;  // width x height bytes, rows of width bytes
  int width = 0;
  int height = 0;
  // Bytes from the start of the sample to the end of its standard data block.
  std::size_t recordLength = 0;
};

// Checks, in this order: the header block lies inside the sample and names the finger
// image format (owner 0x001B, type 0x0401), else E_INVALIDARG; its type is fingerprint,
// else WINBIO_E_UNSUPPORTED_DATA_FORMAT; the standard data block and the record header lie
// inside the sample, else E_INVALIDARG; the image is uncompressed, else
// WINBIO_E_UNSUPPORTED_DATA_FORMAT; the pixels fit in the standard data block, else
// E_INVALIDARG.
HRESULT ReadSampleRecord(const std::uint8_t* sample, std::size_t sampleSize, SampleRecord& record);

}  // namespace engine

// Inside the image reader: the size checks every decoder makes before it allocates pixels,
// and the decoders that live in files of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/imageio/imageio.h"

namespace imageio::detail {

// Both sides 1..kMaxImageSide and at most kMaxImagePixels; false with a reason otherwise.
bool CheckSize(long long w, long long h, std::string& error);
// CheckSize, and the declared pixels must fit the compressed bytes of the file.
bool CheckCompressedSize(long long w, long long h, std::size_t fileBytes, std::string& error);

// JPEG files start with the start-of-image marker FF D8 followed by another marker.
bool IsJpeg(const std::uint8_t* data, std::size_t size);
// Baseline and progressive JPEG, grey or colour (read as grey).
bool DecodeJpeg(const std::uint8_t* data, std::size_t size, GreyImage& image, std::string& error);

// Wavelet-compressed fingerprint files start with their own start-of-image marker FF A0.
bool IsWsq(const std::uint8_t* data, std::size_t size);

}  // namespace imageio::detail

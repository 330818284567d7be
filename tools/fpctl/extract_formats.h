// The files `fpctl extract` writes for one image, for the folder form of the command: the
// compact template and the minutiae as records, text or JSON, in the input image's pixels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/fpctl/image_intake.h"
#include "tools/fpctl/support_extract.h"
#include "tools/imageio/imageio.h"

namespace fpctl {

enum class ExtractFormat { kTemplate, kIso, kAnsi, kXyt, kJson };

// "tpl", "iso", "ansi", "xyt", "json": the format's name, also the extension of its files.
const char* ExtractFormatName(ExtractFormat format);
bool ParseExtractFormat(const std::string& name, ExtractFormat& format);

// Writes one image's features to `path` in `format`; `original` is the image as read, of
// `ppi` pixels per inch, `box` the part of it that was extracted, `compactTemplate` the encoded
// template (used by kTemplate only).
bool WriteExtractOutput(const std::string& path, ExtractFormat format, const ExtractedFeatures& features,
                        const std::vector<std::uint8_t>& compactTemplate, const imageio::GreyImage& original, int ppi,
                        const CropBox& box, std::string& error);

}  // namespace fpctl

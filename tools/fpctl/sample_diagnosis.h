// Why the engine refused a sample, in words. The engine answers every refusal of an image
// with one reject detail; fpctl retraces the engine's steps on the image the engine saw (its
// 500 ppi pixels resampled to 550 ppi, the contrast test, the extraction) and names the
// first step that failed, with its figure: "low contrast: 86 % of the pixels are one grey
// level". The engine's own tests are called as they are, never re-implemented.
#pragma once

#include <cstdint>
#include <string>

#include "platform/winbio_types.h"
#include "tools/imageio/imageio.h"

namespace fpctl {

// The figures behind the contrast test on a working image: the share of its pixels that
// have the most common grey value, and how many grey values occur more than 10 times.
struct ContrastFigures {
  double peakShare = 0;
  int commonLevels = 0;
};
ContrastFigures MeasureContrast(const std::uint8_t* const* rows, int width, int height);

// "low contrast: 86 % of the pixels are one grey level" or "low contrast: only 3 grey levels
// occur more than 10 times (5 needed)".
std::string LowContrastWords(const ContrastFigures& figures);

// The reason the engine refuses `image` (a sample's pixels at `ppi`, 500 for samples), or
// empty when every step passes (the refusal then came from elsewhere).
std::string WhyRefused(const imageio::GreyImage& image, int ppi = 500);

// The words for a refused sample: WhyRefused on its image when the engine refused it and a
// step fails there, the reject detail's words otherwise (with its code under --verbose when
// `explain`). `image` may be empty (nothing to retrace).
std::string RefusalWords(WINBIO_REJECT_DETAIL detail, const imageio::GreyImage& image, bool explain);

}  // namespace fpctl

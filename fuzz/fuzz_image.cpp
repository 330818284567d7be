// Image files of any bytes into the image readers (PNG, TIFF, BMP, PGM, told
// apart by their first bytes). A read either fails with a reason or yields an
// image whose pixel count matches its size.
#include <cstdio>
#include <cstdlib>

#include "tools/imageio/imageio.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  imageio::GreyImage image;
  std::string error;
  if (imageio::DecodeImage(data, size, image, error)) {
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height)) {
      std::fprintf(stderr, "decoded %d x %d with %zu pixels\n", image.width, image.height, image.pixels.size());
      std::abort();
    }
  } else if (error.empty()) {
    std::fprintf(stderr, "a failed read gave no reason\n");
    std::abort();
  }
  return 0;
}

// Test fixtures: JPEG bytes of a grey image, written with libjpeg (grey or as a colour file,
// baseline or progressive).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

#include "tools/imageio/imageio.h"

namespace imageio_test {

// Any libjpeg error ends the test program, since the standard error handler exits.
inline std::vector<std::uint8_t> EncodeJpeg(const imageio::GreyImage& image, bool colour = false,
                                            bool progressive = false, int quality = 95) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  // The error handler is set first, because creating the compressor can already report errors
  // through it.
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Starting from a null buffer and size 0, libjpeg allocates the memory and grows it as needed;
  // the caller must free it.
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(image.width);
  info.image_height = static_cast<JDIMENSION>(image.height);
  info.input_components = colour ? 3 : 1;
  info.in_color_space = colour ? JCS_RGB : JCS_GRAYSCALE;
  // The defaults depend on the input colour space, so that is set before; quality and progression
  // come after, or they would be overwritten.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  if (progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(image.width) * (colour ? 3 : 1));
  while (info.next_scanline < info.image_height) {
    for (int x = 0; x < image.width; ++x) {
      const std::uint8_t v = image.at(x, static_cast<int>(info.next_scanline));
      if (colour) {
        // Equal red, green and blue keep the grey value, as the luma weights add up to 1.
        row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = v;
      } else {
        row[x] = v;
      }
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  // The size is final only after finishing, and destroying the compressor leaves the buffer for
  // free().
  std::vector<std::uint8_t> bytes(buffer, buffer + size);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  return bytes;
}

}  // namespace imageio_test

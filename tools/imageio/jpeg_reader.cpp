// JPEG input through libjpeg, with the same care as the other readers: the declared size is
// checked before the decompressor allocates anything, errors come back as a reason instead
// of the library's exit(), and the library prints nothing.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <jerror.h>

#include "tools/imageio/image_formats.h"

namespace imageio::detail {
namespace {

// Every 8 x 8 block of the luminance plane costs at least one bit of entropy-coded data (its
// DC code), so no honest JPEG holds more than 512 pixels per byte of file.
constexpr unsigned long long kMaxJpegPixelsPerByte = 512;
// Progressive files may repeat scans without end, each one a pass over the whole image; real
// encoders write about ten.
constexpr int kMaxProgressiveScans = 100;
// The decompressor's own working memory (coefficient buffers of a progressive image).
constexpr long kMaxDecoderMemory = 256L << 20;

struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void OnError(j_common_ptr info) {
  auto* errors = reinterpret_cast<ErrorManager*>(info->err);
  (*info->err->format_message)(info, errors->message);
  std::longjmp(errors->jump, 1);
}

// Traces and warnings are not printed: the library must not write to standard error. A file
// that ends early is a warning to the library, which would fill the missing rows with grey;
// here it is an error, so that half a picture never reaches the matcher.
void OnMessage(j_common_ptr info, int level) {
  if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) {
    auto* errors = reinterpret_cast<ErrorManager*>(info->err);
    std::snprintf(errors->message, JMSG_LENGTH_MAX, "the file ends inside the image");
    std::longjmp(errors->jump, 1);
  }
}
void OnOutput(j_common_ptr) {}

struct ScanLimit {
  jpeg_progress_mgr base;
};

void OnProgress(j_common_ptr info) {
  auto* d = reinterpret_cast<j_decompress_ptr>(info);
  if (d->progressive_mode && d->input_scan_number > kMaxProgressiveScans) {
    std::snprintf(reinterpret_cast<ErrorManager*>(info->err)->message, JMSG_LENGTH_MAX,
                  "more than %d progressive scans", kMaxProgressiveScans);
    std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
  }
}

}  // namespace

bool IsJpeg(const std::uint8_t* data, std::size_t size) {
  return size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

bool IsWsq(const std::uint8_t* data, std::size_t size) {
  return size >= 3 && data[0] == 0xFF && data[1] == 0xA0 && data[2] == 0xFF;
}

bool DecodeJpeg(const std::uint8_t* data, std::size_t size, GreyImage& image, std::string& error) {
  jpeg_decompress_struct info{};
  ErrorManager errors{};
  info.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = OnError;
  errors.base.emit_message = OnMessage;
  errors.base.output_message = OnOutput;
  ScanLimit progress{};
  progress.base.progress_monitor = OnProgress;
  // Set before the jump point: the buffers below must outlive a jump back to it.
  std::vector<std::uint8_t> pixels;
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&info);
    error = std::string("corrupt JPEG (") + errors.message + ")";
    return false;
  }
  jpeg_create_decompress(&info);
  info.mem->max_memory_to_use = kMaxDecoderMemory;
  info.progress = &progress.base;
  jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
  jpeg_read_header(&info, TRUE);
  const long long w = info.image_width, h = info.image_height;
  if (!CheckSize(w, h, error)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  if (static_cast<unsigned long long>(w) * static_cast<unsigned long long>(h) > kMaxJpegPixelsPerByte * size) {
    error = "a " + std::to_string(size) + "-byte file cannot hold a " + std::to_string(w) + "x" + std::to_string(h) +
            " JPEG image";
    jpeg_destroy_decompress(&info);
    return false;
  }
  if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK) {
    jpeg_destroy_decompress(&info);
    error = "unsupported JPEG (CMYK)";
    return false;
  }
  // Grey out of a colour file is the luminance plane (ITU-R BT.601, as for the other formats).
  info.out_color_space = JCS_GRAYSCALE;
  jpeg_start_decompress(&info);
  if (info.output_components != 1 || info.output_width != static_cast<JDIMENSION>(w) ||
      info.output_height != static_cast<JDIMENSION>(h)) {
    jpeg_destroy_decompress(&info);
    error = "unsupported JPEG pixel layout";
    return false;
  }
  pixels.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = pixels.data() + static_cast<std::size_t>(info.output_scanline) * static_cast<std::size_t>(w);
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  image.width = static_cast<int>(w);
  image.height = static_cast<int>(h);
  image.pixels = std::move(pixels);
  return true;
}

}  // namespace imageio::detail

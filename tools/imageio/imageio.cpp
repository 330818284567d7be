/*
 * Turns the bytes of an image file into one grey byte per pixel, writes PNG and PGM files, and
 * draws simple shapes into colour pictures. ReadImage loads the file with ReadFileBytes and hands
 * the bytes to DecodeImage, which picks a decoder by the leading signature. The decoders here
 * share CheckSize, directly or through CheckCompressedSize, and run it before allocating their
 * pixel buffers; colour goes through Luma or, for PNG, through libpng's own conversion. Failures
 * come back as false with a reason in error, and image is meaningful only after true. The drawing
 * helpers all end in RgbImage::set, which does the clipping.
 */
#include "tools/imageio/imageio.h"

#include "tools/imageio/image_formats.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

namespace imageio {

namespace detail {

// Compressed formats cannot hold more pixels per byte of file than their best case: deflate
// packs at most about 1032 bytes into one, a 1-bit image eight pixels into a byte. A header
// that declares more pixels than that lies, and is refused before anything is allocated.
constexpr unsigned long long kMaxPixelsPerFileByte = 8 * 1032 + 64;

bool CheckSize(long long w, long long h, std::string& error) {
  // The sign and side tests come first, so the product is taken from two values of at most 16384
  // and cannot overflow. A 16384x1024 image is exactly at the pixel limit and passes; 16384x1025
  // is refused.
  if (w < 1 || h < 1 || w > kMaxImageSide || h > kMaxImageSide ||
      static_cast<unsigned long long>(w) * static_cast<unsigned long long>(h) > kMaxImagePixels) {
    error = "unsupported image size " + std::to_string(w) + "x" + std::to_string(h) + " (at most " +
            std::to_string(kMaxImagePixels) + " pixels)";
    return false;
  }
  return true;
}

// CheckSize, and the declared pixels must fit the compressed bytes of the file.
bool CheckCompressedSize(long long w, long long h, std::size_t fileBytes, std::string& error) {
  if (!CheckSize(w, h, error)) return false;
  // With 8320 pixels allowed per byte, a 100-byte file may declare up to 832000 pixels: 900x900
  // passes, 1000x1000 does not.
  if (static_cast<unsigned long long>(w) * static_cast<unsigned long long>(h) >
      kMaxPixelsPerFileByte * static_cast<unsigned long long>(fileBytes)) {
    error = "a " + std::to_string(fileBytes) + "-byte file cannot hold a " + std::to_string(w) + "x" +
            std::to_string(h) + " image";
    return false;
  }
  return true;
}

}  // namespace detail

namespace {

using detail::CheckCompressedSize;
using detail::CheckSize;

std::uint8_t Luma(unsigned r, unsigned g, unsigned b) {
  // The weights add up to 1000 and the 500 rounds to nearest, so white stays 255 and the result
  // never leaves a byte. Pure red gives (299 * 255 + 500) / 1000 = 76.
  return static_cast<std::uint8_t>((299 * r + 587 * g + 114 * b + 500) / 1000);
}

// ---- PNG ----
struct PngReadState {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
};

// libpng calls this for each piece of input it wants. It must deliver exactly n bytes or not
// return, so a short buffer leaves through png_error.
void PngRead(png_structp png, png_bytep out, png_size_t n) {
  auto* s = static_cast<PngReadState*>(png_get_io_ptr(png));
  // pos moves only after this test and so never passes size, which keeps the subtraction from
  // wrapping.
  if (n > s->size - s->pos) png_error(png, "truncated PNG");
  std::memcpy(out, s->data + s->pos, n);
  s->pos += n;
}

// libpng reports through these instead of printing its own lines: an error keeps the first
// message for the caller and leaves through the library's long jump; warnings are dropped.
struct PngMessages {
  std::string error;
};

// libpng requires an error handler that does not return. The jump lands at the setjmp of the
// DecodePng or EncodePng call that created the png struct.
[[noreturn]] void PngError(png_structp png, png_const_charp message) {
  auto* messages = static_cast<PngMessages*>(png_get_error_ptr(png));
  if (messages != nullptr && messages->error.empty()) messages->error = message != nullptr ? message : "";
  png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

// Lets libpng convert every accepted layout to 8-bit grey, then reads the rows straight into one
// contiguous buffer. Errors inside libpng jump back to the setjmp; this function's own checks must
// destroy the structs themselves before returning.
bool DecodePng(const std::uint8_t* data, std::size_t size, GreyImage& image, std::string& error) {
  PngMessages messages;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &messages, PngError, PngWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_read_struct(&png, &info, nullptr);
    error = "out of memory";
    return false;
  }
  // These three are built before the jump point on purpose: a long jump runs no destructors, so
  // anything with one must already exist at setjmp and be released by the ordinary return.
  PngReadState state{data, size, 0};
  std::vector<png_bytep> rows;
  std::vector<std::uint8_t> buffer;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    error = messages.error.empty() ? "corrupt PNG" : "corrupt PNG (" + messages.error + ")";
    return false;
  }
  png_set_read_fn(png, &state, PngRead);
  // Has to precede png_read_info, which parses the header and applies the side limits; the next
  // call caps the memory a single chunk may take at 8 MiB.
  png_set_user_limits(png, kMaxImageSide, kMaxImageSide);
  png_set_chunk_malloc_max(png, 8u << 20);
  png_read_info(png, info);
  png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  // libpng's limits cover each side only. The total pixel count and its relation to the file
  // length are tested here, before the buffer is assigned.
  if (!CheckCompressedSize(w, h, size, error)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  // Expansion turns palettes into RGB, widens grey below 8 bits and makes transparency an alpha
  // channel, which the later calls drop along with the low byte of 16-bit samples. The 1 asks for
  // a silent grey conversion, and the negative weights select libpng's defaults.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_strip_alpha(png);
  png_set_rgb_to_gray_fixed(png, 1, -1, -1);
  // Interlaced images are read whole: png_read_image runs every pass.
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  std::size_t rowBytes = png_get_rowbytes(png, info);
  // The row pointers below are spaced w bytes apart, so libpng must write exactly one byte per
  // pixel; a wider row would run into the next one and past the end of the buffer.
  if (rowBytes != w) {
    png_destroy_read_struct(&png, &info, nullptr);
    error = "unsupported PNG pixel layout";
    return false;
  }
  buffer.assign(static_cast<std::size_t>(w) * h, 0);
  rows.resize(h);
  for (png_uint_32 y = 0; y < h; ++y) rows[y] = buffer.data() + static_cast<std::size_t>(y) * w;
  png_read_image(png, rows.data());
  png_destroy_read_struct(&png, &info, nullptr);
  // The output is touched only from here on, so a PNG that fails leaves image as the caller passed
  // it.
  image.width = static_cast<int>(w);
  image.height = static_cast<int>(h);
  image.pixels = std::move(buffer);
  return true;
}

// Writes 8-bit rows from a tightly packed buffer. pixels must hold w * h * channels bytes, and
// channels must agree with colourType: 1 for grey, 3 for RGB.
bool EncodePng(const std::string& path, int w, int h, int colourType, const std::uint8_t* pixels, int channels,
               std::string& error) {
  // Opening for writing empties an existing file before anything is encoded.
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  PngMessages messages;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &messages, PngError, PngWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // An error in any later libpng call comes back to this line with a nonzero value, so creation
  // failures and encoding failures share one cleanup.
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    error = "cannot encode PNG " + path;
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, w, h, 8, colourType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < h; ++y) {
    png_write_row(png, const_cast<png_bytep>(pixels + static_cast<std::size_t>(y) * w * channels));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // stdio may hold back the last bytes until the close, so a full disk can show up only here.
  if (std::fclose(f) != 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// ---- TIFF (through libtiff's memory client) ----
struct TiffMem {
  const std::uint8_t* data;
  toff_t size;
  toff_t pos;
};
// Copies what is left, up to n bytes. A seek may have put pos beyond the end; left is then 0 and
// the read returns 0 instead of wrapping.
tsize_t TiffRead(thandle_t h, tdata_t buf, tsize_t n) {
  auto* m = static_cast<TiffMem*>(h);
  toff_t left = m->pos < m->size ? m->size - m->pos : 0;
  toff_t take = std::min<toff_t>(left, static_cast<toff_t>(n));
  std::memcpy(buf, m->data + m->pos, take);
  m->pos += take;
  return static_cast<tsize_t>(take);
}
// The client interface wants a write callback, but the file is opened for reading, so every write
// is reported as failed.
tsize_t TiffWrite(thandle_t, tdata_t, tsize_t) {
  return -1;
}
// off is unsigned, so a negative offset arrives as a huge value and the wrapping addition still
// gives the intended position. The result is not limited to the buffer; TiffRead deals with that.
toff_t TiffSeek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<TiffMem*>(h);
  toff_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->pos : m->size;
  m->pos = base + off;
  return m->pos;
}
int TiffClose(thandle_t) {
  return 0;
}
toff_t TiffSize(thandle_t h) {
  return static_cast<TiffMem*>(h)->size;
}
// Zero says that no mapping is available, so libtiff fetches its data through TiffRead.
int TiffMap(thandle_t, tdata_t*, toff_t*) {
  return 0;
}
void TiffUnmap(thandle_t, tdata_t, toff_t) {}

bool DecodeTiff(const std::uint8_t* data, std::size_t size, GreyImage& image, std::string& error) {
  // These handlers are global to the process, so libtiff stays silent for other users of the
  // library too once a TIFF has been decoded.
  TIFFSetWarningHandler(nullptr);
  TIFFSetErrorHandler(nullptr);
  TiffMem mem{data, size, 0};
  TIFF* tif =
      TIFFClientOpen("memory", "rm", &mem, TiffRead, TiffWrite, TiffSeek, TiffClose, TiffSize, TiffMap, TiffUnmap);
  if (!tif) {
    error = "corrupt TIFF";
    return false;
  }
  // A missing tag leaves its zero in place, and CheckCompressedSize then refuses the image.
  std::uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  if (!CheckCompressedSize(w, h, size, error)) {
    TIFFClose(tif);
    return false;
  }
  std::vector<std::uint32_t> rgba(static_cast<std::size_t>(w) * h);
  // libtiff unpacks any layout it supports into 32-bit pixels. The requested orientation puts the
  // top row first, the order GreyImage uses.
  if (!TIFFReadRGBAImageOriented(tif, w, h, rgba.data(), ORIENTATION_TOPLEFT, 0)) {
    TIFFClose(tif);
    error = "unsupported or corrupt TIFF";
    return false;
  }
  TIFFClose(tif);
  image.width = static_cast<int>(w);
  image.height = static_cast<int>(h);
  image.pixels.resize(rgba.size());
  for (std::size_t i = 0; i < rgba.size(); ++i) {
    image.pixels[i] = Luma(TIFFGetR(rgba[i]), TIFFGetG(rgba[i]), TIFFGetB(rgba[i]));
  }
  return true;
}

// ---- BMP (uncompressed 8, 24 and 32 bits) ----
std::uint32_t Le32(const std::uint8_t* p) {
  // The top byte is widened to unsigned before the shift, because 24 places could push it into the
  // sign bit of an int.
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t Le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// Reads the fixed header fields, proves that all rows lie inside the file, and only then converts
// them. The 54 bytes demanded first cover every fixed offset read below.
bool DecodeBmp(const std::uint8_t* data, std::size_t size, GreyImage& image, std::string& error) {
  if (size < 54) {
    error = "truncated BMP";
    return false;
  }
  std::uint32_t pixelOffset = Le32(data + 10), headerSize = Le32(data + 14);
  std::int32_t w = static_cast<std::int32_t>(Le32(data + 18)), hRaw = static_cast<std::int32_t>(Le32(data + 22));
  std::uint16_t bits = Le16(data + 28);
  std::uint32_t compression = Le32(data + 30);
  bool bottomUp = hRaw > 0;
  // Widened before the sign change, since the smallest 32-bit value has no positive counterpart in
  // 32 bits. A zero height stays zero and fails CheckSize.
  long long h = hRaw < 0 ? -static_cast<long long>(hRaw) : hRaw;
  if (compression != 0 || (bits != 8 && bits != 24 && bits != 32)) {
    error = "unsupported BMP (only uncompressed 8, 24 and 32-bit)";
    return false;
  }
  if (!CheckSize(w, h, error)) return false;
  // BMP rows are padded to a multiple of four bytes: 5 pixels of 24 bits take 15 bytes and a
  // stride of 16.
  std::size_t stride = (static_cast<std::size_t>(w) * bits / 8 + 3) & ~static_cast<std::size_t>(3);
  // The offset is compared first so that size - pixelOffset cannot wrap. Once this passes, the row
  // loop needs no further bounds tests.
  if (pixelOffset > size || stride * static_cast<std::size_t>(h) > size - pixelOffset) {
    error = "truncated BMP";
    return false;
  }
  std::uint8_t palette[256];
  // Starts as the identity, so an index without a palette entry of its own keeps its value as the
  // grey level.
  for (int i = 0; i < 256; ++i) palette[i] = static_cast<std::uint8_t>(i);
  if (bits == 8) {
    std::size_t palStart = 14 + static_cast<std::size_t>(headerSize);
    std::uint32_t colours = Le32(data + 46);
    // A count of 0 means the full 256 entries in this format; a larger count is cut to the size of
    // the table. The loop also stops where the pixels or the file end.
    if (colours == 0 || colours > 256) colours = 256;
    for (std::uint32_t i = 0; i < colours && palStart + 4 * i + 3 <= pixelOffset && palStart + 4 * i + 3 < size; ++i) {
      const std::uint8_t* e = data + palStart + 4 * i;
      // Entries are stored blue, green, red, and so are the 24 and 32-bit pixels below; hence the
      // reversed indexes.
      palette[i] = Luma(e[2], e[1], e[0]);
    }
  }
  image.width = w;
  image.height = static_cast<int>(h);
  image.pixels.resize(static_cast<std::size_t>(w) * h);
  for (long long y = 0; y < h; ++y) {
    // A positive height stores the bottom row first, so output row 0 then comes from stored row h
    // - 1.
    const std::uint8_t* row = data + pixelOffset + stride * static_cast<std::size_t>(bottomUp ? h - 1 - y : y);
    std::uint8_t* out = image.pixels.data() + static_cast<std::size_t>(y) * w;
    for (int x = 0; x < w; ++x) {
      if (bits == 8) {
        out[x] = palette[row[x]];
      } else {
        const std::uint8_t* p = row + static_cast<std::size_t>(x) * (bits / 8);
        out[x] = Luma(p[2], p[1], p[0]);
      }
    }
  }
  return true;
}

// ---- PGM (P5 binary, P2 text) ----
bool DecodePgm(const std::uint8_t* data, std::size_t size, GreyImage& image, std::string& error) {
  // Starts after the two signature bytes that DecodeImage has already matched. Both lambdas below
  // advance this one position.
  std::size_t pos = 2;
  auto skip = [&] {
    while (pos < size) {
      if (data[pos] == '#') {
        while (pos < size && data[pos] != '\n') ++pos;
      } else if (std::isspace(data[pos])) {
        ++pos;
      } else {
        break;
      }
    }
  };
  // Reads one decimal number after blanks and comments. Growth stops once the value reaches
  // 1000000000, which prevents overflow and is still far above every limit it is compared with.
  auto number = [&](long long& out) {
    skip();
    if (pos >= size || !std::isdigit(data[pos])) return false;
    out = 0;
    while (pos < size && std::isdigit(data[pos]) && out < 1000000000) out = out * 10 + (data[pos++] - '0');
    return true;
  };
  long long w = 0, h = 0, maxval = 0;
  if (!number(w) || !number(h) || !number(maxval) || maxval < 1 || maxval > 65535) {
    error = "corrupt PGM header";
    return false;
  }
  if (!CheckSize(w, h, error)) return false;
  const std::size_t count = static_cast<std::size_t>(w) * h;
  const bool binary = data[1] == '5';
  if (binary) ++pos;  // one whitespace byte ends the header
  // Every pixel takes at least one byte (two in text: a digit and a separator), so the
  // pixels must fit what is left of the file before their buffer is allocated.
  const std::size_t bytesPer = binary ? (maxval > 255 ? 2 : 1) : 2;
  // When the header runs to the last byte, the step over the separator leaves pos at size + 1, so
  // left must not be computed blindly. Text gets one byte of allowance because its last number
  // needs no separator.
  const std::size_t left = pos <= size ? size - pos : 0;
  if (pos > size || count * bytesPer > left + (binary ? 0 : 1)) {
    error = "truncated PGM";
    return false;
  }
  image.width = static_cast<int>(w);
  image.height = static_cast<int>(h);
  image.pixels.resize(count);
  if (binary) {
    for (std::size_t i = 0; i < count; ++i) {
      // Two-byte samples are stored high byte first.
      unsigned v = bytesPer == 2 ? (data[pos + 2 * i] << 8 | data[pos + 2 * i + 1]) : data[pos + i];
      // Stretches 0..maxval to 0..255, rounding down: with maxval 15, a 7 becomes 7 * 255 / 15 =
      // 119.
      image.pixels[i] = static_cast<std::uint8_t>(v * 255 / maxval);
    }
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      long long v = 0;
      // By now image has its new size and some of its pixels, so a caller must not use it after a
      // false.
      if (!number(v) || v > maxval) {
        error = "corrupt PGM pixels";
        return false;
      }
      image.pixels[i] = static_cast<std::uint8_t>(v * 255 / maxval);
    }
  }
  return true;
}

}  // namespace

// Repeats each grey value in all three channels. The delegated constructor sizes the buffer from
// width and height, so grey.pixels must hold no more than width * height values.
RgbImage::RgbImage(const GreyImage& grey) : RgbImage(grey.width, grey.height) {
  for (std::size_t i = 0; i < grey.pixels.size(); ++i) {
    pixels[3 * i] = pixels[3 * i + 1] = pixels[3 * i + 2] = grey.pixels[i];
  }
}

void RgbImage::set(int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  if (x < 0 || y < 0 || x >= width || y >= height) return;
  std::uint8_t* p = pixels.data() + (static_cast<std::size_t>(y) * width + x) * 3;
  p[0] = r;
  p[1] = g;
  p[2] = b;
}

// Each test checks the length before looking at the bytes, so an empty buffer falls through to the
// last message. The signatures exclude one another, so their order does not affect the choice.
bool DecodeImage(const std::uint8_t* data, std::size_t size, GreyImage& image, std::string& error) {
  if (size >= 8 && std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0) return DecodePng(data, size, image, error);
  if (size >= 4 && (std::memcmp(data, "II*\0", 4) == 0 || std::memcmp(data, "MM\0*", 4) == 0))
    return DecodeTiff(data, size, image, error);
  if (size >= 2 && data[0] == 'B' && data[1] == 'M') return DecodeBmp(data, size, image, error);
  if (size >= 2 && data[0] == 'P' && (data[1] == '5' || data[1] == '2')) return DecodePgm(data, size, image, error);
  if (detail::IsJpeg(data, size)) return detail::DecodeJpeg(data, size, image, error);
  if (detail::IsWsq(data, size)) {
    error = "WSQ images are not supported (convert them to PNG, TIFF, BMP, JPEG or PGM)";
    return false;
  }
  error = "unsupported image format (PNG, TIFF, BMP, JPEG or PGM expected)";
  return false;
}

bool ReadFileBytes(const std::string& path, std::vector<std::uint8_t>& bytes, std::string& error) {
  // Only a regular file of plausible length is read: a folder, a device such as /dev/zero
  // or a pipe would fail late or never end.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  // Closes the descriptor on every return below, early or not.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    error = path + " is a folder, not an image";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = path + " is not a regular file";
    return false;
  }
  // The cast also turns a negative length into a huge one, which is refused here. The limit shown
  // in the message works out to 65 MiB.
  if (static_cast<unsigned long long>(st.st_size) > kMaxImageFileBytes) {
    error = path + " is larger than any image read here (" + std::to_string(kMaxImageFileBytes >> 20) + " MiB)";
    return false;
  }
  bytes.assign(static_cast<std::size_t>(st.st_size), 0);
  std::size_t got = 0;
  while (got < bytes.size()) {
    // A read may deliver less than asked, so the loop continues from got; an interrupted call is
    // simply repeated.
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "cannot read " + path + ": " + std::strerror(errno);
      return false;
    }
    if (n == 0) break;  // the file shrank while being read
    got += static_cast<std::size_t>(n);
  }
  // Drops the zero bytes that were reserved but never filled, so the decoders see the true length.
  bytes.resize(got);
  return true;
}

bool ReadImage(const std::string& path, GreyImage& image, std::string& error) {
  std::vector<std::uint8_t> bytes;
  if (!ReadFileBytes(path, bytes, error)) return false;
  if (!DecodeImage(bytes.data(), bytes.size(), image, error)) {
    // The decoders know nothing of the path, so it is added here; the messages of ReadFileBytes
    // already name it.
    error = path + ": " + error;
    return false;
  }
  return true;
}

bool WritePng(const std::string& path, const GreyImage& image, std::string& error) {
  return EncodePng(path, image.width, image.height, PNG_COLOR_TYPE_GRAY, image.pixels.data(), 1, error);
}

bool WritePng(const std::string& path, const RgbImage& image, std::string& error) {
  return EncodePng(path, image.width, image.height, PNG_COLOR_TYPE_RGB, image.pixels.data(), 3, error);
}

bool WritePgm(const std::string& path, const GreyImage& image, std::string& error) {
  std::ofstream out(path, std::ios::binary);
  // A stream that failed to open ignores these writes and stays failed, so the open needs no test
  // of its own.
  out << "P5\n" << image.width << ' ' << image.height << "\n255\n";
  out.write(reinterpret_cast<const char*>(image.pixels.data()), static_cast<std::streamsize>(image.pixels.size()));
  if (!out) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

// Bresenham's line in integers, both end points included; equal end points give one pixel. From
// (0,0) to (3,1) it sets (0,0), (1,0), (2,1) and (3,1).
void DrawLine(RgbImage& image, int x0, int y0, int x1, int y1, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  int dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
  int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1, err = dx + dy;
  for (;;) {
    image.set(x0, y0, r, g, b);
    if (x0 == x1 && y0 == y1) break;
    // Taken once per step, because both tests below must see the error from before either of them
    // changes it. When both hold, the step is diagonal.
    int e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x0 += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y0 += sy;
    }
  }
}

void DrawCircle(RgbImage& image, int cx, int cy, int radius, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  // Eight steps per pixel of radius exceed the circumference of about 6.28 radii, so neighbouring
  // points lie less than a pixel apart: radius 10 gives 80 steps. The minimum of 16 serves tiny
  // circles.
  int steps = std::max(16, radius * 8);
  for (int i = 0; i < steps; ++i) {
    double t = 2 * M_PI * i / steps;
    image.set(cx + static_cast<int>(std::lround(radius * std::cos(t))),
              cy + static_cast<int>(std::lround(radius * std::sin(t))), r, g, b);
  }
}

// Draws four edges, each starting at the corner where the last one ended. The outline is 2 * half
// + 1 pixels wide, so half 2 gives 5.
void DrawSquare(RgbImage& image, int cx, int cy, int half, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  DrawLine(image, cx - half, cy - half, cx + half, cy - half, r, g, b);
  DrawLine(image, cx + half, cy - half, cx + half, cy + half, r, g, b);
  DrawLine(image, cx + half, cy + half, cx - half, cy + half, r, g, b);
  DrawLine(image, cx - half, cy + half, cx - half, cy - half, r, g, b);
}

}  // namespace imageio

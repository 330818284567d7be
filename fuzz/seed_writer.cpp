// Writes the small seed corpus of every fuzz target: fuzz_seed_writer DIR
// fills DIR/<target>/ with a few inputs that take each target down its main
// roads. The committed corpus under fuzz/corpus/ was made by this program.
#include <tiffio.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/byte_reader.h"
#include "fuzz/engine_support.h"
#include "fuzz/family_a_script.h"
#include "fuzz/family_b_script.h"
#include "fuzz/request_stream.h"
#include "host/service/sample_builder.h"
#include "sim/fingers/synth.h"
#include "sim/sensors/packet_protocol.h"
#include "testsupport/package_files.h"
#include "tools/imageio/imageio.h"

namespace {

namespace fs = std::filesystem;
using fuzzing::Bytes;
using fuzzing::ByteWriter;

// main sets this before the first seed function runs; Write puts target and file name below it, so
// while it is empty the seeds would land in the current directory.
fs::path root;

// The stream is a temporary that is flushed and closed at the end of the statement. A second run
// overwrites files of the same name, and empty bytes leave an empty file, which the two device
// targets use as a seed.
void Write(const std::string& target, const std::string& name, const Bytes& bytes) {
  fs::create_directories(root / target);
  std::ofstream(root / target / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The empty braces build the end-of-stream iterator. A file that cannot be opened gives empty
// bytes, not an error.
Bytes ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A code missing from kWbdiCodes falls back to index 0, the attributes request, without a message,
// so add a code to that list before using it in a seed.
std::size_t CodeIndex(std::uint32_t code) {
  for (std::size_t i = 0; i < fuzzing::kWbdiCodes.size(); ++i)
    if (fuzzing::kWbdiCodes[i] == code) return i;
  return 0;
}

// The index is stored as a pick of 16 or more that NextRequest reduces modulo the number of codes:
// with 14 codes, index 0 becomes 28 and index 2 becomes 16. Adding codes therefore changes what
// saved inputs mean. Keep the input within 1024 bytes, since the reader takes its length modulo
// 1025.
void Request(ByteWriter& w, std::uint32_t code, std::uint8_t kind, std::uint16_t value, const Bytes& input = {}) {
  fuzzing::WriteRequest(w, CodeIndex(code), fuzzing::kWbdiCodes.size(), kind, value, input);
}

// The target stops after four requests per input, so a fifth in one seed would not be run.
void WbdiSeeds() {
  using namespace fuzzing;
  ByteWriter simple;
  Request(simple, IOCTL_BIOMETRIC_GET_ATTRIBUTES, kSmall, 4096);
  Request(simple, IOCTL_BIOMETRIC_GET_SENSOR_STATUS, kSmall, 64);
  Request(simple, IOCTL_BIOMETRIC_GET_INDICATOR, kTiny, 4);
  Request(simple, IOCTL_BIOMETRIC_SET_INDICATOR, kTiny, 8, {1, 0, 0, 0});
  Write("fuzz_wbdi_request", "simple_requests", simple.bytes);
  ByteWriter capture;
  // The capture is asked for twice: first with room for 4 bytes, then with exactly the 200160
  // bytes of a whole family B answer (kJustOver plus 0).
  Request(capture, IOCTL_BIOMETRIC_CAPTURE_DATA, kTiny, 4, CaptureParameters(WINBIO_PURPOSE_ENROLL));
  Request(capture, IOCTL_BIOMETRIC_CAPTURE_DATA, kJustOver, 0, CaptureParameters(WINBIO_PURPOSE_VERIFY));
  Request(capture, IOCTL_BIOMETRIC_RESET, kSmall, 64);
  Write("fuzz_wbdi_request", "capture", capture.bytes);
  ByteWriter odd;
  // kJustUnder with 1 gives 200159 bytes, one short of the full answer.
  Request(odd, IOCTL_BIOMETRIC_CAPTURE_DATA, kJustUnder, 1, CaptureParameters(0x40));
  Request(odd, IOCTL_BIOMETRIC_UPDATE_FIRMWARE, kSmall, 16, Bytes(40, 0x5A));
  Request(odd, IOCTL_BIOMETRIC_GET_SUPPORTED_ALGORITHMS, kSmall, 3);
  Request(odd, IOCTL_BIOMETRIC_VENDOR, kSmall, 192, {5, 0, 0, 0});
  Write("fuzz_wbdi_request", "odd_requests", odd.bytes);
}

void VendorSeeds() {
  // u16 code bits, u16 output size, then type, length and payload.
  const std::vector<std::pair<std::string, Bytes>> packets = {
      {"wakeup", {1, 0, 0, 0}},
      {"set_usb_type", {3, 0, 1, 0, 2}},
      {"get_usb_type", {4, 0, 0, 0}},
      {"device_information", {5, 0, 0, 0}},
      {"bypass_control_in", {6, 0, 16, 0, 0xC6, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0, 0, 100, 0, 0, 0}},
  };
  for (const auto& [name, packet] : packets) {
    // The target ORs the code bits into 0x00442000, so 4 gives 0x00442004; the 192 is below 1025
    // and stays the output size.
    Write("fuzz_vendor_packet", name, ByteWriter().U16(0x0004).U16(192).Append(packet).bytes);
  }
}

void FamilyBSeeds() {
  using namespace fuzzing;
  Write("fuzz_family_b_device", "plain_echoes", {});
  ByteWriter finger;
  // Each step is kind, status, reply length and then that many bytes; a length that disagrees with
  // the bytes appended would shift all later steps.
  for (int i = 0; i < 12; ++i) finger.U8(kEcho).U8(0).U16(4).Append({0x64, 1, 0x64, 1});
  // The damaged packet's index is 0xFFFF modulo the packet count plus 2. A 400 x 500 image takes
  // 396 packets, so 65535 % 398 = 263: packet 263 is replaced by the zero bytes that the last U16
  // asks for, and the others are filled with grey 60.
  finger.U8(kImage).U16(0xFFFF).U8(60).U16(0);
  Write("fuzz_family_b_device", "finger_and_image", finger.bytes);
  ByteWriter hostile;
  // Status 0xEF is read as signed, -17. 700 is the longest raw reply, as the length is taken
  // modulo 701, and the final odd byte makes the failed write a stall, not a time-out.
  hostile.U8(kEcho).U8(0xEF).U16(0).U8(kRaw).U16(700).Append(Bytes(700, 'X')).U8(kSilence).U8(kFailedWrite).U8(1);
  Write("fuzz_family_b_device", "refusals_and_noise", hostile.bytes);
}

void FamilyASeeds() {
  using namespace fuzzing;
  Write("fuzz_family_a_device", "plain_sensor", {});
  // Identification answered with noise, a stalled status read, then frames cut,
  // patched and lost while the finger is captured.
  ByteWriter replies;
  // The length 24 is taken modulo the request's buffer size plus 1, so a buffer of 8 takes only 24
  // % 9 = 6 bytes and the rest of the 0xFF bytes are read as later steps.
  replies.U8(kAnswer).U8(kOtherBytes).U16(24).Append(Bytes(24, 0xFF)).U8(kStall).U8(kAnswer).U8(kTimeout);
  Write("fuzz_family_a_device", "odd_replies", replies.bytes);
  ByteWriter frames;
  // The frame byte is used only if the answer queued a packet; otherwise the next control request
  // reads it as its own kind.
  for (int i = 0; i < 40; ++i) frames.U8(kAnswer).U8(kKeep);
  frames.U8(kAnswer).U8(kCut).U32(1000).U8(kAnswer).U8(kOverwrite).U32(5000).U16(64).Append(Bytes(64, 0));
  frames.U8(kAnswer).U8(kDrop).U8(kVanish);
  Write("fuzz_family_a_device", "damaged_frames", frames.bytes);
}

void FirmwarePackageSeeds() {
  const vendortest::TempDir dir;
  const std::string path = dir.File("package.zip");
  // The KRX3 prefix is what the target looks for when it checks that a delivered update announced
  // a firmware type. If the package cannot be written, this target gets no seeds and the others
  // still do.
  if (!vendortest::WritePackage(path, {"KRX3_A01.bin", "vWork_1.0.5", "C:\\fw\\..\\notes.txt"}, 200)) return;
  const Bytes package = vendortest::ReadBytes(path);
  Write("fuzz_firmware_package", "package", package);
  // Cut inside the central directory, and a file that is no archive at all.
  Write("fuzz_firmware_package", "cut_directory", Bytes(package.begin(), package.end() - 40));
  Write("fuzz_firmware_package", "not_an_archive", Bytes(300, 0x5A));
}

Bytes FingerSample(int finger, int width, int height) {
  sim::ImpressionOptions options;
  options.width = width;
  options.height = height;
  const sim::Impression im = sim::MakeImpression(sim::MakeMaster(2024, finger), 1, options);
  return host::BuildSample(im.image.pixels, im.image.width, im.image.height);
}

void SampleSeeds() {
  const Bytes finger = FingerSample(1, 200, 250);
  // Bit 0 of the first byte asks for a capture header, bit 1 reports the whole answer as received
  // instead of half. So 3 is framed and whole, 2 below is bare and whole, and 1 is framed but half
  // reported.
  Bytes framed{3};
  framed.insert(framed.end(), finger.begin(), finger.end());
  Write("fuzz_sample", "framed_finger", framed);
  Bytes bare{2};
  const Bytes small = FingerSample(2, 64, 64);
  bare.insert(bare.end(), small.begin(), small.end());
  Write("fuzz_sample", "small_finger", bare);
  Bytes tiny{1};
  const Bytes one = host::BuildSample(Bytes{128}, 1, 1);
  tiny.insert(tiny.end(), one.begin(), one.end());
  Write("fuzz_sample", "one_pixel", tiny);
}

void TemplateSeeds() {
  // 0 % 3 == 0 makes finger 21 the probe, which is in this template and in the sound one stored
  // beside it.
  Bytes same{0};
  const Bytes two = fuzzing::Template({21, 22});
  same.insert(same.end(), two.begin(), two.end());
  Write("fuzz_enrollment_template", "matching_template", same);
  // 1 % 3 is not 0, so the probe is 30 + 1 = 31, a finger in neither stored template.
  Bytes other{1};
  const Bytes three = fuzzing::Template({5, 6, 7});
  other.insert(other.end(), three.begin(), three.end());
  Write("fuzz_enrollment_template", "other_finger", other);
  Write("fuzz_compact_template", "thirty_minutiae", fuzzing::Entry(3));
  Write("fuzz_compact_template", "many_minutiae", fuzzing::Entry(4, 120));
  Write("fuzz_compact_template", "few_minutiae", fuzzing::Entry(5, 5));
}

Bytes TiffBytes(const imageio::GreyImage& image) {
  const fs::path path = fs::temp_directory_path() / "fuzz_seed.tif";
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, image.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, image.height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // One strip holds the whole image.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, image.height);
  for (int y = 0; y < image.height; ++y) {
    TIFFWriteScanline(tif, const_cast<std::uint8_t*>(image.pixels.data()) + y * image.width, y, 0);
  }
  // Closing writes out the pending data and the directory, so it must come before the file is read
  // back.
  TIFFClose(tif);
  Bytes b = ReadFile(path);
  fs::remove(path);
  return b;
}

Bytes BmpBytes(const imageio::GreyImage& image) {
  // BMP rows are padded to a multiple of 4 bytes: 24 pixels need 72 and no padding, 5 pixels need
  // 15 and get 16.
  const std::uint32_t stride = (static_cast<std::uint32_t>(image.width) * 3 + 3) & ~3u;
  const std::uint32_t pixels = stride * static_cast<std::uint32_t>(image.height);
  ByteWriter w;
  // 54 is the 14-byte file header plus the 40-byte info header, and also the offset of the pixels.
  w.U8('B').U8('M').U32(54 + pixels).U32(0).U32(54);
  w.U32(40).U32(static_cast<std::uint32_t>(image.width)).U32(static_cast<std::uint32_t>(image.height));
  w.U16(1).U16(24).U32(0).U32(pixels).U32(2835).U32(2835).U32(0).U32(0);
  // A positive height in the header means the bottom row comes first.
  for (int y = image.height - 1; y >= 0; --y) {
    for (int x = 0; x < image.width; ++x) w.U8(image.at(x, y)).U8(image.at(x, y)).U8(image.at(x, y));
    for (std::uint32_t pad = static_cast<std::uint32_t>(image.width) * 3; pad < stride; ++pad) w.U8(0);
  }
  return w.bytes;
}

void ImageSeeds() {
  imageio::GreyImage image;
  image.width = 24;
  image.height = 16;
  // Rows go in one after another, giving 24 * 16 = 384 pixels to match the size set above.
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) image.pixels.push_back(static_cast<std::uint8_t>((x * 37 + y * 11) & 0xFF));
  std::string error;
  const fs::path png = fs::temp_directory_path() / "fuzz_seed.png";
  const fs::path pgm = fs::temp_directory_path() / "fuzz_seed.pgm";
  imageio::WritePng(png.string(), image, error);
  imageio::WritePgm(pgm.string(), image, error);
  Write("fuzz_image", "grey.png", ReadFile(png));
  Write("fuzz_image", "grey.pgm", ReadFile(pgm));
  fs::remove(png);
  fs::remove(pgm);
  Write("fuzz_image", "grey.tif", TiffBytes(image));
  Write("fuzz_image", "colour.bmp", BmpBytes(image));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seed_writer DIR\n");
    return 2;
  }
  root = argv[1];
  WbdiSeeds();
  VendorSeeds();
  FamilyBSeeds();
  FamilyASeeds();
  FirmwarePackageSeeds();
  SampleSeeds();
  TemplateSeeds();
  ImageSeeds();
  return 0;
}

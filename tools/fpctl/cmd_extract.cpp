// fpctl extract: the minutiae, quality, ridge density and singular points the engine finds in
// one image, with optional overlay, stage pictures and compact template.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/template/compact_template.h"
#include "tools/fpctl/batch_commands.h"
#include "tools/fpctl/cli.h"
#include "tools/fpctl/extract_formats.h"
#include "tools/fpctl/image_intake.h"
#include "tools/fpctl/json.h"
#include "tools/fpctl/minutia_quality.h"
#include "tools/fpctl/support_batch.h"
#include "tools/fpctl/support_extract.h"
#include "tools/imageio/imageio.h"
#include "tools/interchange/minutiae_record.h"

namespace {

const char* kName = "extract";
constexpr std::size_t kTemplateLimit = 1024;

// Covers the form with one image only; the registration at the end appends kExtractBatchUsage for
// the folder form.
const char* kUsage =
    "usage: fpctl extract IMAGE [--ppi N] [--template FILE] [--overlay FILE.png] [--stages DIR]\n"
    "                     [--iso FILE] [--ansi FILE] [--xyt FILE] [--json[=FILE]] [--no-crop]\n"
    "\n"
    "Extracts the features of one fingerprint image (PNG, TIFF, BMP, JPEG or PGM) the way the match\n"
    "engine does: the image is resampled from its resolution to 550 ppi, then minutiae, quality,\n"
    "ridge density and singular points are found. Coordinates are pixels of the 550 ppi image.\n"
    "A frame that is mostly even background is first cut to the finger area with a margin\n"
    "(the 550 ppi image is then that part; --no-crop keeps the frame whole). A minutia's quality\n"
    "(1..100) is the regularity of the ridge flow around it.\n"
    "\n"
    "  --ppi N            resolution of the image (default 500; 550 uses it as it is)\n"
    "  --template FILE    write the compact template (at most 1024 bytes)\n"
    "  --overlay FILE     write a PNG of the 550 ppi image with the minutiae (endings red\n"
    "                     circles, bifurcations blue squares, lines along their directions)\n"
    "                     and the singular points (core red circle, delta green triangle)\n"
    "  --stages DIR       write one picture per extraction stage into DIR (created if needed)\n"
    "  --iso FILE         write the minutiae as an international finger minutiae record (2005\n"
    "                     layout), in pixels of IMAGE at its own resolution\n"
    "  --ansi FILE        the same in the American record layout (2004)\n"
    "  --xyt FILE         the minutiae as text, one \"x y theta quality\" line each: pixels of IMAGE\n"
    "                     (origin top-left, y down), theta in degrees counter-clockwise from +x\n"
    "  --json[=FILE]      one JSON object instead of the text (or into FILE): minutiae (count),\n"
    "                     minutia_list (x, y and angle in IMAGE's pixels and degrees, kind,\n"
    "                     quality), quality (0..100), ridge_density (0..255), singular_points\n"
    "                     (x and y in IMAGE's pixels, direction, kind: 1 core, -1 delta),\n"
    "                     crop ([left, top, width, height] of IMAGE extracted), ms\n"
    "  --no-crop          keep the frame whole\n";

// Names the kind for the text report. Any value other than 1 and -1 reads as "whorl"; the JSON
// output gives the number itself instead.
const char* KindName(int kind) {
  switch (kind) {
    case 1:
      return "core";
    case -1:
      return "delta";
    default:
      return "whorl";
  }
}

// A 550 ppi coordinate in pixels of the input image at its own resolution, rounded.
int ToInput(int working, int ppi) {
  // Adding 275, half of 550, rounds to the nearest pixel for coordinates from 0 up. At 500 ppi a
  // working coordinate of 101 gives (50500 + 275) / 550 = 92, the exact value being 91.8. At 550
  // ppi the coordinate comes back unchanged.
  return (working * ppi + 275) / 550;
}

// The minutiae in pixels of the input image (`box` is the part of it that was extracted), for
// the interchange formats.
std::vector<interchange::Minutia> InputMinutiae(const fpctl::ExtractedFeatures& f, int ppi, const fpctl::CropBox& box) {
  // Keeps the order and count of f.minutiae, which Json relies on when it reads both lists with
  // one index.
  std::vector<interchange::Minutia> list;
  for (const auto& m : f.minutiae) {
    interchange::Minutia out;
    // The box is measured in input pixels, so its corner is added after the scaling. With box.left
    // 40 and 500 ppi, a working x of 110 gives 40 + 100 = 140. The lower bound of 0 matters
    // because the cast would turn -1 into 65535.
    out.x = static_cast<std::uint16_t>(std::max(0, box.left + ToInput(m.x, ppi)));
    out.y = static_cast<std::uint16_t>(std::max(0, box.top + ToInput(m.y, ppi)));
    // The remainder of a negative number is negative in C++, hence the added turn and the second
    // remainder: -90 becomes 270, and 360 becomes 0.
    out.angleDegrees = static_cast<std::uint16_t>(((m.angle % 360) + 360) % 360);
    // Kind 0 is a ridge ending and every other value counts as a bifurcation; Json and the text
    // report split them the same way.
    out.type = m.kind == 0 ? interchange::MinutiaType::kRidgeEnding : interchange::MinutiaType::kBifurcation;
    out.quality = static_cast<std::uint8_t>(fpctl::MinutiaQuality(m.spread));
    list.push_back(out);
  }
  return list;
}

// Replaces the whole file. The path is put into error here, so callers pass the message on as it
// is.
bool WriteBytes(const std::string& path, const std::string& bytes, std::string& error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing before the check flushes the buffer, so a full disk shows up in the stream state. A
  // file that could not be opened ends here too, since writing to a failed stream does nothing and
  // leaves the failure set.
  out.close();
  if (!out) error = path + ": cannot write";
  return static_cast<bool>(out);
}

// Builds a record with a single finger view and writes it in the asked format. Nothing is written
// when the encoding fails; error then carries the encoder's message.
bool WriteRecord(const std::string& path, interchange::RecordFormat format, const fpctl::ExtractedFeatures& f,
                 const imageio::GreyImage& original, int ppi, const fpctl::CropBox& box, std::string& error) {
  interchange::MinutiaeRecord record;
  // The size is that of the uncropped input, because the minutiae are given in its coordinates.
  // The size of the crop would leave points outside the stated area.
  record.width = static_cast<std::uint16_t>(original.width);
  record.height = static_cast<std::uint16_t>(original.height);
  // The record counts pixels per centimetre, not per inch: 500 ppi is about 196.9.
  record.xResolution = record.yResolution = interchange::PixelsPerCentimetre(ppi);
  interchange::FingerView view;
  view.quality = static_cast<std::uint8_t>(std::clamp(f.quality, 0, 100));
  view.minutiae = InputMinutiae(f, ppi, box);
  // Both layouts hold the minutia count of a view in one byte. Of 300 minutiae the first 255 in
  // extraction order stay and 45 are lost; the text and JSON outputs have no such limit.
  if (view.minutiae.size() > 255) view.minutiae.resize(255);
  record.views.push_back(std::move(view));
  std::vector<std::uint8_t> bytes;
  if (!interchange::EncodeMinutiaeRecord(record, format, bytes, error)) return false;
  return WriteBytes(path, std::string(bytes.begin(), bytes.end()), error);
}

// Puts the object together by hand. It holds only numbers and fixed words, so no string needs
// escaping. Empty lists come out as []. No line end is added; WriteExtractOutput adds one itself.
std::string Json(const fpctl::ExtractedFeatures& f, int ppi, const fpctl::CropBox& box) {
  std::ostringstream j;
  j << "{\"minutiae\": " << f.minutiae.size() << ", \"resolution\": " << ppi << ", \"minutia_list\": [";
  const auto list = InputMinutiae(f, ppi, box);
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The quality is an 8-bit value, which a stream would print as a character; int{} makes it a
    // number.
    j << (i ? ", " : "") << "{\"x\": " << list[i].x << ", \"y\": " << list[i].y
      << ", \"angle\": " << list[i].angleDegrees << ", \"kind\": \""
      << (f.minutiae[i].kind == 0 ? "ending" : "bifurcation") << "\", \"quality\": " << int{list[i].quality} << "}";
  }
  j << "], \"quality\": " << f.quality << ", \"ridge_density\": " << f.ridgeDensity << ", \"singular_points\": [";
  for (std::size_t i = 0; i < f.points.size(); ++i) {
    const auto& p = f.points[i];
    // In IMAGE's pixels, as the minutiae.
    j << (i ? ", " : "") << "{\"x\": " << std::max(0, box.left + ToInput(p.x, ppi))
      << ", \"y\": " << std::max(0, box.top + ToInput(p.y, ppi)) << ", \"direction\": " << p.direction
      << ", \"kind\": " << static_cast<int>(p.kind) << "}";
  }
  // Fixed notation with three decimals keeps the stream from choosing its own precision or an
  // exponent.
  char ms[32];
  std::snprintf(ms, sizeof ms, "%.3f", f.milliseconds);
  j << "], \"crop\": [" << box.left << ", " << box.top << ", " << box.width << ", " << box.height << "], \"ms\": " << ms
    << "}";
  return j.str();
}

int Run(std::vector<std::string> argv) {
  // Has to come before the parsing below, which does not list "out" among its options. The batch
  // command gets the arguments untouched and parses them itself.
  if (fpctl::HasOption(argv, "out")) return fpctl::RunExtractBatch(std::move(argv));
  // The last list holds options whose value may be left out: --json alone is valid, and so is
  // --json=FILE.
  fpctl::Args args(std::move(argv), {"ppi", "template", "overlay", "stages", "iso", "ansi", "xyt"},
                   {fpctl::kNoCropFlag}, {"json"});
  if (!args.ok()) return fpctl::UsageError(kName, args.error());
  const long long ppi = args.getInt("ppi", 500, 100, 2000);
  if (!args.ok()) return fpctl::UsageError(kName, args.error());
  if (args.positional().size() != 1) return fpctl::UsageError(kName, "expects exactly one IMAGE");
  const std::string path = args.positional()[0];
  std::string error;
  const auto target = fpctl::JsonTarget(args);
  // Output paths are checked before any work is done. A bare --json has an empty value and names
  // no file, so it is let through. The comparison goes through std::string because == on two char
  // pointers would compare addresses. The --stages folder is missing from the list, as it is
  // created further down.
  for (const char* option : {"template", "overlay", "iso", "ansi", "xyt", "json"})
    if (auto file = args.get(option);
        file && !(option == std::string("json") && file->empty()) && !fpctl::CheckOutputPath(*file, error))
      return fpctl::UsageError(kName, "--" + std::string(option) + ": " + error);

  imageio::GreyImage original;
  // The reader names the file in its message.
  if (!imageio::ReadImage(path, original, error))
    return fpctl::Fail(kName, fpctl::kExitBadInput, fpctl::Printable(error));
  // TakeImage fills the box with the part it kept, in pixels of the original. Every later output
  // in input coordinates needs this box together with the ppi.
  fpctl::CropBox box;
  // Cropping comes before resampling, so the size limits below apply to the finger area and not to
  // the whole frame.
  const imageio::GreyImage image = fpctl::ToWorkingResolution(
      fpctl::TakeImage(original, static_cast<int>(ppi), args.has(fpctl::kNoCropFlag), &box), static_cast<int>(ppi));
  // The limits hold for the resampled image: a part 1000 pixels wide at 500 ppi grows to about
  // 1100 and is refused. The message spells the limits out as 34..1024, so it has to change along
  // with the constants.
  if (image.width < engine::kMinimumImageSide || image.height < engine::kMinimumImageSide ||
      image.width > engine::kMaximumImageSide || image.height > engine::kMaximumImageSide)
    return fpctl::Fail(kName, fpctl::kExitBadInput,
                       fpctl::Printable(path) + ": image of " + std::to_string(image.width) + " x " +
                           std::to_string(image.height) + " pixels at 550 ppi is outside 34..1024");
  // Low contrast is only a warning here, so that a poor image can still be examined. It goes to
  // standard error and does not mix with JSON on standard output.
  if (!fpctl::PassesContrastTest(image))
    std::fprintf(stderr, "fpctl extract: warning: %s: %s (the engine would reject it)\n",
                 fpctl::Printable(path).c_str(), fpctl::ContrastWords(image).c_str());

  std::string stages;
  if (auto dir = args.get("stages")) {
    std::error_code ec;
    // A folder that already exists is no error. An empty stages string, as left without the
    // option, means that no folder was named.
    std::filesystem::create_directories(*dir, ec);
    if (ec) return fpctl::Failure(kName, *dir + ": " + ec.message());
    stages = *dir;
  }
  fpctl::ExtractedFeatures features;
  std::vector<std::string> written;
  std::vector<std::uint8_t> templateBytes;
  // The template is asked for only with --template; otherwise a null pointer is passed and
  // templateBytes stays empty. The list in written holds the names that the report prints at its
  // end.
  if (!fpctl::ExtractWorkingImage(image, features, stages, written, error,
                                  args.has("template") ? &templateBytes : nullptr))
    return fpctl::Failure(kName, error);

  // The overlay is drawn on the 550 ppi image, the one the feature coordinates belong to, so it
  // shows the crop and not the full frame.
  if (auto overlay = args.get("overlay")) {
    if (!imageio::WritePng(*overlay, fpctl::MinutiaeOverlay(image, features), error))
      return fpctl::Failure(kName, *overlay + ": " + error);
  }
  if (auto file = args.get("template")) {
    // The command ends here with an error; the overlay and stage pictures are already on disk,
    // while the outputs below are not produced.
    if (templateBytes.empty()) return fpctl::Fail(kName, fpctl::kExitBadInput, "no minutiae, no template written");
    std::ofstream out(*file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(templateBytes.data()), static_cast<std::streamsize>(templateBytes.size()));
    if (!out) return fpctl::Failure(kName, *file + ": cannot write");
  }

  const int resolution = static_cast<int>(ppi);
  if (auto file = args.get("iso");
      file && !WriteRecord(*file, interchange::RecordFormat::kIso, features, original, resolution, box, error))
    return fpctl::Failure(kName, error);
  if (auto file = args.get("ansi");
      file && !WriteRecord(*file, interchange::RecordFormat::kAnsi, features, original, resolution, box, error))
    return fpctl::Failure(kName, error);
  if (auto file = args.get("xyt");
      file && !WriteBytes(*file, interchange::FormatMinutiaeText(InputMinutiae(features, resolution, box)), error))
    return fpctl::Failure(kName, error);
  if (target && !fpctl::WriteJson(*target, Json(features, resolution, box), error)) return fpctl::Failure(kName, error);
  // Only JSON on standard output replaces the text. With --json=FILE the report is still printed.
  if (!fpctl::JsonToStdout(target)) {
    std::printf("%s: %d x %d at 550 ppi%s\n", fpctl::Printable(path).c_str(), image.width, image.height,
                features.accepted ? "" : " (too few minutiae: the engine would reject it)");
    int endings = 0;
    for (const auto& m : features.minutiae) endings += m.kind == 0 ? 1 : 0;
    std::printf("minutiae        %zu (%d endings, %d bifurcations)\n", features.minutiae.size(), endings,
                static_cast<int>(features.minutiae.size()) - endings);
    std::printf("quality         %d\n", features.quality);
    std::printf("ridge density   %d\n", features.ridgeDensity);
    std::printf("singular points %zu\n", features.points.size());
    // These positions are pixels of the 550 ppi image, unlike those in the JSON object. At 500 ppi
    // without a crop, a point at x 110 is printed as 110 here and as 100 there.
    for (const auto& p : features.points)
      std::printf("  %-5s at (%d, %d), direction %d\n", KindName(p.kind), p.x, p.y, p.direction);
    std::printf("time            %.2f ms\n", features.milliseconds);
    if (!templateBytes.empty()) std::printf("template        %zu bytes\n", templateBytes.size());
    for (const auto& w : written) std::printf("wrote %s\n", w.c_str());
  }
  return 0;
}

const fpctl::Registration reg{{kName, "extract minutiae, quality and singular points from an image",
                               std::string(kUsage) + fpctl::kExtractBatchUsage, &Run}};

}  // namespace

// The same writers for the folder form of the command (extract_batch.cpp).
namespace fpctl {

// Gives the short name of a format. ParseExtractFormat compares against the same names, so both
// directions stay in step. The switch has no default, which lets a compiler warn about a new
// enumerator without a case; "?" is left for values outside the enumeration.
const char* ExtractFormatName(ExtractFormat format) {
  switch (format) {
    case ExtractFormat::kTemplate:
      return "tpl";
    case ExtractFormat::kIso:
      return "iso";
    case ExtractFormat::kAnsi:
      return "ansi";
    case ExtractFormat::kXyt:
      return "xyt";
    case ExtractFormat::kJson:
      return "json";
  }
  return "?";
}

// Needs an exact match in lower case: "iso" is accepted, "ISO" is not. On false, format keeps its
// old value. A new format must be added to this list too, or its name is never recognised.
bool ParseExtractFormat(const std::string& name, ExtractFormat& format) {
  for (auto f :
       {ExtractFormat::kTemplate, ExtractFormat::kIso, ExtractFormat::kAnsi, ExtractFormat::kXyt, ExtractFormat::kJson})
    if (name == ExtractFormatName(f)) {
      format = f;
      return true;
    }
  return false;
}

// Writes one output of an image that has already been extracted. ppi and box must be those the
// features were made with, or the coordinates come out shifted or scaled. Only kTemplate reads
// compactTemplate, and it writes the bytes as they are, so the caller has to have filled it.
bool WriteExtractOutput(const std::string& path, ExtractFormat format, const ExtractedFeatures& features,
                        const std::vector<std::uint8_t>& compactTemplate, const imageio::GreyImage& original, int ppi,
                        const CropBox& box, std::string& error) {
  switch (format) {
    case ExtractFormat::kTemplate:
      return WriteBytes(path, std::string(compactTemplate.begin(), compactTemplate.end()), error);
    case ExtractFormat::kIso:
      return WriteRecord(path, interchange::RecordFormat::kIso, features, original, ppi, box, error);
    case ExtractFormat::kAnsi:
      return WriteRecord(path, interchange::RecordFormat::kAnsi, features, original, ppi, box, error);
    case ExtractFormat::kXyt:
      return WriteBytes(path, interchange::FormatMinutiaeText(InputMinutiae(features, ppi, box)), error);
    case ExtractFormat::kJson:
      return WriteBytes(path, Json(features, ppi, box) + "\n", error);
  }
  // Reached only with a value outside the enumeration; error is not set in that case.
  return false;
}

}  // namespace fpctl

/*
 * Runs the engine's feature extraction on a grey image and returns the result in that image's own
 * coordinates. An image is first brought to the engine's working resolution, may be tested for
 * contrast, and then goes through ExtractWorkingImage. During extraction the engine calls a
 * CropRecorder, which notes the crop offset and passes the intermediate results on to a
 * StagePictures when pictures are wanted. MinutiaeOverlay finally draws the features on the image
 * they came from.
 */
#include "tools/fpctl/support_extract.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>

#include "engine/adapter/sample_image.h"
#include "engine/extract/budget.h"
#include "engine/template/compact_template.h"
#include "tools/extract_render/extract_render.h"
#include "tools/fpctl/sample_diagnosis.h"

namespace fpctl {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Serves both as the budget given to ExtractFeatures and as the size in bytes of the buffer a
// compact template is encoded into.
constexpr int kBudget = 1024;

// The rows point into pixels, which must outlive the table and must not be resized while it is in
// use. With a width of 300, row 2 starts at byte 600.
std::vector<std::uint8_t*> RowTable(std::vector<std::uint8_t>& pixels, int width, int height) {
  std::vector<std::uint8_t*> rows(static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) rows[y] = pixels.data() + static_cast<std::size_t>(y) * width;
  return rows;
}

void DrawDirection(imageio::RgbImage& canvas, int x, int y, int angle, int length, std::uint8_t r, std::uint8_t g,
                   std::uint8_t b) {
  // Angles are degrees, counter-clockwise from the right. Image rows count downwards, so the sine
  // is subtracted: 90 degrees and length 12 from (50, 50) end at (50, 38).
  const double a = angle * kPi / 180.0;
  imageio::DrawLine(canvas, x, y, static_cast<int>(std::lround(x + length * std::cos(a))),
                    static_cast<int>(std::lround(y - length * std::sin(a))), r, g, b);
}

// Shape and colour both tell the kind: a blue square for a bifurcation, a red circle otherwise.
// Grey replaces the colour of a rejected one, so only its shape still shows the kind.
void DrawMinutia(imageio::RgbImage& canvas, int x, int y, int angle, int kind, bool rejected) {
  std::uint8_t r = 230, g = 0, b = 0;
  if (kind == engine::kBifurcation) r = 0, g = 90, b = 255;
  if (rejected) r = 150, g = 150, b = 150;
  if (kind == engine::kBifurcation)
    imageio::DrawSquare(canvas, x, y, 3, r, g, b);
  else
    imageio::DrawCircle(canvas, x, y, 4, r, g, b);
  // A negative angle is no direction but the mark of a rejected candidate, as OnCandidates reads
  // it, so no line is drawn.
  if (angle >= 0) DrawDirection(canvas, x, y, angle, 12, r, g, b);
}

// Writes the stage pictures as the pipeline hands its intermediate results over.
class StagePictures : public engine::StageSink {
 public:
  // input and written are kept as references and must outlive this object.
  StagePictures(const imageio::GreyImage& input, std::string directory, std::vector<std::string>& written)
      : input_(input), directory_(std::move(directory)), written_(written) {}

  void OnImage(std::string_view stage, engine::ImageView image) override {
    // This one stage yields two pictures, since the same image supplies both the directions and
    // the foreground mask.
    if (stage == "orientation") {
      imageio::RgbImage field = extract_render::Canvas(input_view());
      extract_render::DrawPixelOrientation(field, image);
      Write("orientation", field);
      imageio::RgbImage mask = extract_render::Canvas(input_view());
      extract_render::DrawForeground(mask, image);
      Write("foreground", mask);
      return;
    }
    if (stage == "repaired") {
      // Kept as the background for the candidate pictures that follow.
      skeleton_ = extract_render::ToGrey(image);
    }
    Write(std::string(stage), extract_render::ToGrey(image));
  }

  void OnBlockMap(engine::ImageView blocks) override {
    imageio::RgbImage canvas = extract_render::Canvas(input_view());
    extract_render::DrawBlockOrientation(canvas, blocks);
    Write("block-orientation", canvas);
  }

  void OnCandidates(std::string_view stage, const engine::ExtractionResult& result) override {
    // Until the "repaired" stage has arrived, skeleton_ has width 0 and the input image is the
    // background.
    imageio::RgbImage canvas(skeleton_.width ? skeleton_ : input_);
    for (int i = 0; i < result.count; ++i)
      DrawMinutia(canvas, result.x[i], result.y[i], result.angle[i], result.kind[i], result.angle[i] < 0);
    Write("minutiae-" + std::string(stage), canvas);
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  engine::ImageView input_view() {
    // ImageView takes writable rows while input_ is const, so a copy is made on first use and kept
    // as a member, because the view only points into it.
    if (inputRows_.empty()) {
      inputPixels_ = input_.pixels;
      inputRows_ = RowTable(inputPixels_, input_.width, input_.height);
    }
    return engine::ImageView{input_.width, input_.height, inputRows_.data()};
  }

  template <typename Picture>
  void Write(const std::string& name, const Picture& picture) {
    char prefix[16];
    // The number rises even if the write then fails, so the prefixes 01-, 02- and so on still
    // follow the order of the stages.
    std::snprintf(prefix, sizeof prefix, "%02d-", ++index_);
    const std::string path = directory_ + "/" + prefix + name + ".png";
    std::string error;
    if (!imageio::WritePng(path, picture, error)) {
      // Only the first failure is kept. Later pictures are still tried, and extraction itself goes
      // on.
      if (error_.empty()) error_ = error;
      return;
    }
    written_.push_back(path);
  }

  const imageio::GreyImage& input_;
  std::string directory_;
  std::vector<std::string>& written_;
  std::vector<std::uint8_t> inputPixels_;
  std::vector<std::uint8_t*> inputRows_;
  imageio::GreyImage skeleton_;
  int index_ = 0;
  std::string error_;
};

// Records the crop of the features; forwards everything else.
class CropRecorder : public engine::StageSink {
 public:
  // next may be null, in which case only the crop is recorded.
  explicit CropRecorder(engine::StageSink* next) : next_(next) {}
  void OnImage(std::string_view stage, engine::ImageView image) override {
    if (next_) next_->OnImage(stage, image);
  }
  void OnBlockMap(engine::ImageView blocks) override {
    if (next_) next_->OnBlockMap(blocks);
  }
  void OnCandidates(std::string_view stage, const engine::ExtractionResult& result) override {
    if (next_) next_->OnCandidates(stage, result);
  }
  void OnCrop(int left, int top) override {
    this->left = left;
    this->top = top;
  }
  // Both stay 0 when the engine reports no crop, which makes adding them to coordinates harmless.
  int left = 0, top = 0;

 private:
  engine::StageSink* next_;
};

}  // namespace

imageio::GreyImage ToWorkingResolution(const imageio::GreyImage& image, int ppi) {
  if (ppi == engine::kWorkingResolution) return image;
  imageio::GreyImage out;
  // The buffer is sized with the engine's own length rule, and the same two lengths are passed to
  // ResampleImage, so its output fits the rows exactly.
  out.width = engine::ResampledLength(image.width, ppi, engine::kWorkingResolution);
  out.height = engine::ResampledLength(image.height, ppi, engine::kWorkingResolution);
  out.pixels.assign(static_cast<std::size_t>(out.width) * out.height, 0);
  std::vector<std::uint8_t*> rows = RowTable(out.pixels, out.width, out.height);
  engine::ResampleImage(image.pixels.data(), image.width, image.height, ppi, rows.data(), out.width, out.height,
                        engine::kWorkingResolution);
  return out;
}

bool PassesContrastTest(const imageio::GreyImage& image) {
  // The engine's functions take writable rows, so they get a copy and the caller's image stays
  // unchanged.
  std::vector<std::uint8_t> pixels = image.pixels;
  std::vector<std::uint8_t*> rows = RowTable(pixels, image.width, image.height);
  return engine::_AdapterCheckImageContrast(rows.data(), image.width, image.height);
}

std::string ContrastWords(const imageio::GreyImage& image) {
  std::vector<std::uint8_t> pixels = image.pixels;
  std::vector<std::uint8_t*> rows = RowTable(pixels, image.width, image.height);
  return LowContrastWords(MeasureContrast(rows.data(), image.width, image.height));
}

// Returns true even when the engine rejects the image, so callers must look at features.accepted.
// False means that memory ran out or a stage picture could not be written; in the second case
// features is filled all the same.
bool ExtractWorkingImage(const imageio::GreyImage& image, ExtractedFeatures& features,
                         const std::string& stagesDirectory, std::vector<std::string>& written, std::string& error,
                         std::vector<std::uint8_t>* compactTemplate) {
  std::vector<std::uint8_t> pixels = image.pixels;
  std::vector<std::uint8_t*> rows = RowTable(pixels, image.width, image.height);
  engine::FeatureSet* set = nullptr;
  engine::GlobalFeatures* global = nullptr;
  engine::AllocateFeatureSet(&set, &global);
  if (!set || !global) {
    error = "out of memory";
    return false;
  }
  std::unique_ptr<StagePictures> pictures;
  if (!stagesDirectory.empty()) pictures = std::make_unique<StagePictures>(image, stagesDirectory, written);
  CropRecorder crop(pictures.get());

  // Cleared because the loops below append; a reused object would otherwise keep its old minutiae.
  features = ExtractedFeatures{};
  const auto start = std::chrono::steady_clock::now();
  features.accepted = engine::ExtractFeatures(features.state, image.width, image.height, rows.data(), 100, set, global,
                                              kBudget, engine::kQualityMode, &crop);
  // The time includes drawing and writing the stage pictures when a directory was given.
  features.milliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  features.width = image.width;
  features.height = image.height;
  features.cropLeft = crop.left;
  features.cropTop = crop.top;
  // The engine's positions count from the corner of the crop. With a crop starting at x = 40, a
  // minutia at 25 lies at 65 in the input image.
  for (int i = 0; i < set->count; ++i)
    features.minutiae.push_back(
        {set->x[i] + crop.left, set->y[i] + crop.top, set->angle[i], set->kind[i], set->spread[i]});
  for (int i = 0; i < global->pointCount; ++i)
    features.points.push_back(
        {global->pointX[i] + crop.left, global->pointY[i] + crop.top, global->pointDirection[i], global->pointKind[i]});
  // With no minutiae the caller's template is left as it was. The encoder gets the set itself, so
  // the template's positions stay relative to the crop.
  if (compactTemplate != nullptr && set->count > 0) {
    compactTemplate->assign(kBudget, 0);
    const std::size_t length = engine::EncodeCompactTemplate(features.state, *set, global->ridgeDensity,
                                                             compactTemplate->data(), compactTemplate->size());
    // Cut from the full buffer down to the bytes the encoder used.
    compactTemplate->resize(length);
  }
  features.quality = global->quality;
  features.ridgeDensity = global->ridgeDensity;
  // quality and ridgeDensity are copied out above because global is gone after this call.
  engine::FreeFeatureSet(set, global);
  if (pictures && !pictures->ok()) {
    error = pictures->error();
    return false;
  }
  return true;
}

// The image must be the one the features were extracted from: their positions already include the
// crop offset and are drawn without further change.
imageio::RgbImage MinutiaeOverlay(const imageio::GreyImage& image, const ExtractedFeatures& features) {
  imageio::RgbImage canvas(image);
  for (const auto& m : features.minutiae) DrawMinutia(canvas, m.x, m.y, m.angle, m.kind, false);
  extract_render::DrawSingularPoints(canvas, features.points);
  return canvas;
}

}  // namespace fpctl

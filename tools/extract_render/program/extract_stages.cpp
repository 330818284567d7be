// Writes the pictures of the extractor's front stages for each image given.
//   extract-stages IMAGE... OUTDIR
#include <cstdio>
#include <filesystem>
#include <string>

#include "tools/extract_render/extract_render.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: extract-stages IMAGE... OUTDIR\n"
                 "Writes one PNG per extraction stage of every image into OUTDIR.\n");
    return 2;
  }
  // The last argument is the folder, so the images are argv[1] to argv[argc - 2]: for "a.png b.png
  // out" argc is 4 and the loop takes 1 and 2.
  const std::string out = argv[argc - 1];
  std::error_code ec;
  std::filesystem::create_directories(out, ec);
  int failures = 0;
  for (int i = 1; i < argc - 1; ++i) {
    std::string error;
    imageio::GreyImage grey;
    engine::Image image;
    extract_render::FrontStages stages;
    std::vector<std::string> written;
    // Prefix for the picture names: "scans/left.png" gives "left-".
    const std::string stem = std::filesystem::path(argv[i]).stem().string() + "-";
    // The order matters: each step reads what the one before it filled in, and || stops at the
    // first failure.
    if (!imageio::ReadImage(argv[i], grey, error) || !extract_render::FromGrey(grey, image) ||
        !extract_render::RunFrontStages(image, stages, error) ||
        !extract_render::WriteFrontStagePictures(stages, out, stem, written, error)) {
      std::fprintf(stderr, "extract-stages: %s: %s\n", argv[i], error.c_str());
      // A failed image is counted and passed over, so the remaining ones are still processed and
      // the exit code becomes 1 at the end.
      ++failures;
      continue;
    }
    std::printf("%s: %zu singular points, mean foreground confidence %d\n", argv[i], stages.points.size(),
                stages.meanConfidence);
    for (const auto& p : stages.points)
      std::printf("  kind %+d at (%d, %d) direction %d\n", p.kind, p.x, p.y, p.direction);
  }
  return failures ? 1 : 0;
}

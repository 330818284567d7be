// fpctl extract DIR --out DIR: every image of a folder extracted on all cores, one output file
// per image, with a summary of what was refused and why.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/extract/extract.h"
#include "tools/fpctl/batch_commands.h"
#include "tools/fpctl/cli.h"
#include "tools/fpctl/extract_formats.h"
#include "tools/fpctl/image_intake.h"
#include "tools/fpctl/json.h"
#include "tools/fpctl/parallel.h"
#include "tools/fpctl/support_batch.h"
#include "tools/fpctl/support_extract.h"
#include "tools/fpctl/support_features.h"
#include "tools/imageio/imageio.h"

namespace fpctl {

// Extracts fingerprint features from every image in a folder on several threads and writes one
// output file per image. RunExtractBatch lists the images, prepares the output folder, turns each
// image into a Job and lets PlanOutputs fix the file names before any thread starts. Workers then
// run ExtractOne, and each writes its result only into its own Job, so the list needs no lock.
// After the workers are done, one thread counts the refusals and prints the summary or writes it
// as JSON.
const char* const kExtractBatchUsage =
    "\n"
    "usage: fpctl extract DIR --out DIR [--format tpl|iso|ansi|xyt|json] [--ppi N] [-j N] [--force]\n"
    "                     [--json[=FILE]]\n"
    "\n"
    "Extracts every image of DIR (PNG, TIFF, BMP, PGM, JPEG; not its subfolders) on all cores\n"
    "into one file per image, NAME.FORMAT in the output folder: tpl the compact template, iso\n"
    "and ansi the finger minutiae records, xyt the text lines, json the object of --json above.\n"
    "An image is refused as the engine refuses a sample (unreadable, size, contrast test, fewer\n"
    "than 12 minutiae); the summary counts the refusals by reason and names the files. An output\n"
    "folder that is not empty is refused without --force. Exit code 0 when at least one image\n"
    "was extracted, 2 when none was, 4 when an output could not be written.\n"
    "\n"
    "  --format F     tpl (default), iso, ansi, xyt or json\n"
    "  -j N           worker threads (default: all cores)\n"
    "  --force        write into a folder that holds files already (replacing files of the\n"
    "                 same names)\n"
    "  --json[=FILE]  the summary as one JSON object: images, extracted, refused, reasons,\n"
    "                 seconds, images_per_second\n";

namespace {

namespace fs = std::filesystem;
const char* kName = "extract";

// One image on its way through the batch. An empty refused means extracted or still to do; a job
// that PlanOutputs refuses has no output path and must not reach ExtractOne.
struct Job {
  FolderEntry input;
  std::string output;
  std::string refused;  // the reason, as counted; empty when extracted
  std::string detail;   // more about it, for the file's own line
  // Set along with refused when the output could not be written. It marks a problem with the
  // folder, not the image, and makes the whole command fail.
  bool writeFailed = false;
};

// The output names, NAME.FORMAT; a second image of the same NAME (a.png beside a.tif) would
// overwrite the first one's output, so it is refused instead.
void PlanOutputs(std::vector<Job>& jobs, const std::string& outDir, ExtractFormat format) {
  // Maps each output name to the input that took it first, so the refusal can name that input.
  std::map<std::string, std::string> taken;
  for (auto& job : jobs) {
    // stem() removes only the last extension: "scan.1.png" gives "scan.1" and, for the template
    // format, "scan.1.tpl".
    const std::string stem = fs::path(job.input.name).stem().string();
    const std::string name = stem + "." + ExtractFormatName(format);
    // emplace leaves an existing entry alone and returns it, so the earlier image in the list
    // keeps the name.
    if (auto [it, fresh] = taken.emplace(name, job.input.name); !fresh) {
      job.refused = "same name as " + it->second;
      continue;
    }
    job.output = (fs::path(outDir) / name).string();
  }
}

// One image the way the single-image command takes it, refused where the engine would refuse it.
void ExtractOne(Job& job, int ppi, ExtractFormat format, bool keepWhole) {
  imageio::GreyImage original;
  std::string error;
  if (!imageio::ReadImage(job.input.path, original, error)) {
    job.refused = StatusText(SampleStatus::kUnreadable);
    job.detail = error;
    return;
  }
  CropBox box;
  // The size and contrast tests and the extraction all work on this cropped and rescaled image.
  // The original and the crop box are kept because the writer needs them at the end.
  const imageio::GreyImage image = ToWorkingResolution(TakeImage(original, ppi, keepWhole, &box), ppi);
  // Measured after cropping and rescaling, so a large file can still be refused as too small.
  if (image.width < engine::kMinimumImageSide || image.height < engine::kMinimumImageSide ||
      image.width > engine::kMaximumImageSide || image.height > engine::kMaximumImageSide) {
    job.refused = StatusText(SampleStatus::kBadSize);
    return;
  }
  if (!PassesContrastTest(image)) {
    job.refused = StatusText(SampleStatus::kLowContrast);
    return;
  }
  ExtractedFeatures features;
  std::vector<std::string> written;
  std::vector<std::uint8_t> compact;
  // The compact template is asked for only when it is the output format; the other formats pass
  // null.
  if (!ExtractWorkingImage(image, features, "", written, error,
                           format == ExtractFormat::kTemplate ? &compact : nullptr)) {
    // Here the error text itself becomes the reason, so images that fail with the same text are
    // counted together.
    job.refused = error;
    return;
  }
  // For the template format an empty template is refused too, since there would be nothing to
  // write.
  if (!features.accepted || (format == ExtractFormat::kTemplate && compact.empty())) {
    job.refused = StatusText(SampleStatus::kTooFewMinutiae);
    return;
  }
  if (!WriteExtractOutput(job.output, format, features, compact, original, ppi, box, error)) {
    job.refused = "not written";
    job.detail = error;
    job.writeFailed = true;
  }
}

// The output folder: created when missing; one that holds files needs --force.
bool PrepareOutput(const std::string& dir, bool force, int& code, std::string& error) {
  // All filesystem calls here take ec and so report through it instead of throwing.
  std::error_code ec;
  // A plain file at this path is caught first, which gives a clearer message than a failed
  // create_directories would.
  if (fs::exists(dir, ec) && !fs::is_directory(dir, ec)) {
    code = kExitBadInput;
    error = Printable(dir) + " is not a folder";
    return false;
  }
  if (fs::is_directory(dir, ec) && !fs::is_empty(dir, ec) && !force) {
    code = kExitBadInput;
    error = Printable(dir) + " is not empty; choose an empty folder, or give --force to write into it";
    return false;
  }
  fs::create_directories(dir, ec);
  // An existing folder may still be read-only, so a file is created in it to find out before the
  // images are processed.
  const fs::path probe = fs::path(dir) / ".fpctl-write-test";
  if (!ec) {
    std::ofstream file(probe);
    // A stream gives no error code, so permission_denied stands for any reason the file could not
    // be opened. The stream closes at the end of this block, ahead of the removal below.
    if (!file) ec = std::make_error_code(std::errc::permission_denied);
  }
  if (ec) {
    code = kExitDeviceError;
    error = "cannot write into folder " + Printable(dir) + ": " + ec.message();
    return false;
  }
  // A failure to remove the test file is ignored; the folder has already proved writable.
  fs::remove(probe, ec);
  return true;
}

}  // namespace

int RunExtractBatch(std::vector<std::string> argv) {
  Args args(std::move(argv), {"out", "format", "ppi", "j"}, {"force", kNoCropFlag}, {"json"});
  if (!args.ok()) return UsageError(kName, args.error());
  const int ppi = static_cast<int>(args.getInt("ppi", 500, 100, 2000));
  const bool keepWhole = args.has(kNoCropFlag);
  // The default 0 lies outside the allowed 1 to 256, so it can only mean that -j was not given;
  // DefaultThreads then chooses the number.
  const long long threadOption = args.getInt("j", 0, 1, 256);
  if (!args.ok()) return UsageError(kName, args.error());
  if (args.positional().size() != 1) return UsageError(kName, "expects exactly one DIR with --out");
  const std::string inDir = args.positional()[0];
  const std::string outDir = args.get("out", "");
  if (outDir.empty()) return UsageError(kName, "--out DIR is required");
  ExtractFormat format = ExtractFormat::kTemplate;
  if (!ParseExtractFormat(args.get("format", "tpl"), format))
    return UsageError(kName,
                      "unknown --format '" + Printable(args.get("format", "")) + "' (tpl, iso, ansi, xyt, json)");
  std::string error;
  const auto target = JsonTarget(args);
  if (target && !CheckOutputPath(*target, error)) return UsageError(kName, "--json: " + error);

  std::vector<FolderEntry> inputs;
  // Listed before the output folder is touched: a wrong or empty input folder leaves no new folder
  // behind.
  if (!ListFolder(kName, inDir, &IsImageName, inputs, error)) return Fail(kName, kExitBadInput, error);
  if (inputs.empty()) return Fail(kName, kExitBadInput, Printable(inDir) + ": no images (png, tif, bmp, pgm, jpg)");
  int code = kExitOk;
  if (!PrepareOutput(outDir, args.has("force"), code, error)) return Fail(kName, static_cast<ExitCode>(code), error);

  std::vector<Job> jobs;
  // The values follow the order of Job's members. The entries are moved out, so inputs must not be
  // used after this.
  for (auto& input : inputs) jobs.push_back({std::move(input), "", "", "", false});
  // Runs before the workers start, so which of two equal names wins depends on the list order and
  // not on thread timing.
  PlanOutputs(jobs, outDir, format);
  const unsigned threads = threadOption ? static_cast<unsigned>(threadOption) : DefaultThreads(jobs.size());
  std::atomic<bool> writeFailed{false};
  // The time covers only the parallel work, not the listing before it or the reports after it.
  const auto start = std::chrono::steady_clock::now();
  {
    Progress progress("extracting", jobs.size());
    ParallelFor(jobs.size(), threads, [&](unsigned, std::size_t i) {
      // Jobs already refused by PlanOutputs are skipped but still advance the progress, so that it
      // reaches the full count.
      if (jobs[i].refused.empty()) ExtractOne(jobs[i], ppi, format, keepWhole);
      progress.advance();
      // A folder that cannot be written stops the run at once, not after every image.
      if (jobs[i].writeFailed) writeFailed = true;
      return !jobs[i].writeFailed;
    });
    progress.finish();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // Comes before any counting: after a write failure the run may have stopped early, and jobs not
  // yet started would look like extracted ones because their refused is empty.
  for (const auto& job : jobs)
    if (job.writeFailed) return Failure(kName, Printable(job.detail));
  ReasonCount reasons;
  for (const auto& job : jobs)
    if (!job.refused.empty()) reasons.add(job.refused);
  // Each refused job adds one reason, so 10 images with 2 of a bad size and 1 of low contrast
  // leave 7 extracted.
  const std::size_t extracted = jobs.size() - reasons.total();
  if (target) {
    JsonArray reasonsJson;
    for (const auto& [reason, count] : reasons.counts())
      reasonsJson.raw(JsonObject().text("reason", reason).number("count", count).str());
    JsonObject j;
    j.number("images", jobs.size()).number("extracted", extracted).number("refused", reasons.total());
    j.raw("reasons", reasonsJson.str()).real("seconds", seconds);
    // Rate returns finished text, which goes in raw so that it appears as a number and not as a
    // quoted string.
    j.raw("images_per_second", Rate(extracted, seconds));
    if (!WriteJson(*target, j.str(), error)) return Failure(kName, error);
  }
  // With the JSON on standard output the text is left out, so the output stays a single object;
  // with a JSON file both are produced.
  if (!JsonToStdout(target)) {
    std::printf("%s: %zu images, %zu extracted into %s (%s)%s%s\n", Printable(inDir).c_str(), jobs.size(), extracted,
                Printable(outDir).c_str(), ExtractFormatName(format), reasons.total() ? ", " : "",
                reasons.summary().c_str());
    for (const auto& job : jobs)
      if (!job.refused.empty())
        std::printf("  refused: %s (%s%s%s)\n", Printable(job.input.name).c_str(), Printable(job.refused).c_str(),
                    job.detail.empty() ? "" : ": ", Printable(job.detail).c_str());
    std::printf("%.2f s, %s images per second (%u thread%s)\n", seconds, Rate(extracted, seconds).c_str(), threads,
                threads == 1 ? "" : "s");
  }
  // Some refusals still count as success; only a run in which no image was extracted returns the
  // bad-input code.
  return extracted > 0 ? kExitOk : kExitBadInput;
}

}  // namespace fpctl

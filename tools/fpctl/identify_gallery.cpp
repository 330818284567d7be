// fpctl identify PROBE --gallery DIR: one fingerprint against a folder of images or templates
// (1:N without a database), the best candidates with their scores.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tools/fpctl/batch_commands.h"
#include "tools/fpctl/cli.h"
#include "tools/fpctl/image_intake.h"
#include "tools/fpctl/json.h"
#include "tools/fpctl/parallel.h"
#include "tools/fpctl/support_batch.h"
#include "tools/fpctl/support_features.h"

namespace fpctl {

const char* const kIdentifyGalleryUsage =
    "\n"
    "usage: fpctl identify PROBE --gallery DIR [--top N] [--json[=FILE]] [--ppi N] [-j N]\n"
    "\n"
    "Searches a folder instead of the database: PROBE (an image or a template) against every\n"
    "image and template (NAME.tpl) of DIR on all cores, each gallery image encoded as a compact\n"
    "template first, as storage would keep it; scores as 'fpctl match' computes them. Prints\n"
    "the best candidates, highest score first. Exit code 0 when the best one reaches the\n"
    "threshold 325, 1 when none does, 2 when the probe or the folder cannot be used.\n"
    "\n"
    "  --top N        candidates shown (default 5)\n"
    "  --json[=FILE]  one JSON object: outcome (identified or no_match), probe, gallery,\n"
    "                 refused, threshold, candidates (name, score, match)\n"
    "  -j N           worker threads (default: all cores)\n";

namespace {

const char* kName = "identify";

// Holds a position in files rather than a name, so the sort moves two numbers and the name is
// looked up there when needed.
struct Candidate {
  std::size_t index;
  int score;
};

}  // namespace

int RunIdentifyGallery(std::vector<std::string> argv) {
  Args args(std::move(argv), {"gallery", "top", "ppi", "j"}, {kNoCropFlag}, {"json"});
  if (!args.ok()) return UsageError(kName, args.error());
  const int ppi = static_cast<int>(args.getInt("ppi", 500, 100, 2000));
  const auto top = static_cast<std::size_t>(args.getInt("top", 5, 1, 1000000));
  // The default 0 lies outside the accepted 1 to 256, so it can only mean that -j was not given;
  // DefaultThreads then picks the count.
  const long long threadOption = args.getInt("j", 0, 1, 256);
  if (!args.ok()) return UsageError(kName, args.error());
  if (args.positional().size() != 1) return UsageError(kName, "give exactly one PROBE with --gallery DIR");
  const std::string probePath = args.positional()[0], dir = args.get("gallery", "");
  std::string error;
  const auto target = JsonTarget(args);
  // The output path is checked before a print is loaded, so that a bad one does not cost a whole
  // search first.
  if (target && !CheckOutputPath(*target, error)) return UsageError(kName, "--json: " + error);

  LoadedPrint probe;
  // The probe is loaded for its probe side only and the gallery files, below, for their gallery
  // side only; BestScore takes one of each.
  LoadPrint(probePath, ppi, true, false, probe, args.has(kNoCropFlag));
  if (!probe.usable()) return Fail(kName, kExitBadInput, Printable(probePath) + ": " + Printable(probe.reason()));
  std::vector<FolderEntry> files;
  if (!ListFolder(
          kName, dir, [](std::string_view n) { return IsImageName(n) || IsTemplateName(n); }, files, error))
    return Fail(kName, kExitBadInput, error);
  if (files.empty()) return Fail(kName, kExitBadInput, Printable(dir) + ": no images or templates");

  const unsigned threads = threadOption ? static_cast<unsigned>(threadOption) : DefaultThreads(files.size());
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Comparer>> comparers;
  // One comparer per worker: a job picks its own by worker id, so no two threads share one.
  if (!MakeComparers(threads, comparers)) return Failure(kName, "out of memory");
  // -1 stays where a file could not be used; 0 is a score and still makes a candidate.
  std::vector<int> scores(files.size(), -1);
  // refused holds the status text, under which refusals are counted together; why holds the reason
  // printed for the single file.
  std::vector<std::string> refused(files.size()), why(files.size());
  {
    Progress progress("searching", files.size());
    // Job i writes only slot i of these vectors, so no lock is needed and the result does not
    // depend on which thread finishes first.
    ParallelFor(files.size(), threads, [&](unsigned id, std::size_t i) {
      // Each gallery print is dropped once compared: a large folder needs no more memory.
      LoadedPrint print;
      LoadPrint(files[i].path, ppi, false, true, print, args.has(kNoCropFlag));
      if (print.usable()) {
        scores[i] = BestScore(*comparers[id], probe.probe, print.gallery);
      } else {
        refused[i] = StatusText(print.status);
        why[i] = print.reason();
      }
      progress.advance();
      return true;
    });
    progress.finish();
  }
  std::vector<Candidate> candidates;
  ReasonCount reasons;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (scores[i] >= 0) candidates.push_back({i, scores[i]});
    if (!refused[i].empty()) reasons.add(refused[i]);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Ties go by name, because std::sort may leave equal elements in any order: b.png 410, c.png 512
  // and a.png 410 come out as c.png, a.png, b.png.
  std::sort(candidates.begin(), candidates.end(), [&](const Candidate& a, const Candidate& b) {
    return a.score != b.score ? a.score > b.score : files[a.index].name < files[b.index].name;
  });
  // Cut after the sort, so the best remain. --top is at least 1, so the front candidate survives
  // and the verdict below does not depend on how many are shown.
  if (candidates.size() > top) candidates.resize(top);
  // The emptiness test comes first, as front() on an empty vector is undefined; when every file
  // was refused the outcome is no_match.
  const bool identified = !candidates.empty() && candidates.front().score >= kVerificationThreshold;

  if (target) {
    JsonArray list;
    for (const auto& c : candidates)
      list.raw(JsonObject()
                   .text("name", files[c.index].name)
                   .number("score", c.score)
                   .flag("match", c.score >= kVerificationThreshold)
                   .str());
    JsonObject j;
    j.text("outcome", identified ? "identified" : "no_match").text("probe", probePath);
    // gallery counts the refused files too: 10 files with 2 refused give gallery 10 and refused 2.
    j.number("gallery", files.size()).number("refused", reasons.total()).number("threshold", kVerificationThreshold);
    j.raw("candidates", list.str());
    if (!WriteJson(*target, j.str(), error)) return Failure(kName, error);
  }
  // With JSON on standard output the text is left out, so that the stream holds one JSON object
  // and nothing else; with a JSON file both are given.
  if (!JsonToStdout(target)) {
    std::printf("%s against %zu fingerprints of %s%s%s (%.2f s)\n", Printable(probePath).c_str(), files.size(),
                Printable(dir).c_str(), reasons.total() ? ", " : "", reasons.summary().c_str(), seconds);
    for (std::size_t i = 0; i < files.size(); ++i)
      if (!why[i].empty())
        std::printf("  refused: %s (%s)\n", Printable(files[i].name).c_str(), Printable(why[i]).c_str());
    for (std::size_t i = 0; i < candidates.size(); ++i)
      std::printf("%3zu. %-24s score %5d%s\n", i + 1, PadRight(Printable(files[candidates[i].index].name), 24).c_str(),
                  candidates[i].score, candidates[i].score >= kVerificationThreshold ? "  match" : "");
    if (identified)
      std::printf("identified as %s\n", Printable(files[candidates.front().index].name).c_str());
    else
      std::printf("no match at threshold %d\n", kVerificationThreshold);
  }
  return identified ? kExitOk : kExitNoMatch;
}

}  // namespace fpctl

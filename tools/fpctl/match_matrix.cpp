// fpctl match --matrix DIR: every fingerprint of a folder against every other on all cores, as
// a square table of scores; with F_I names, the genuine and impostor scores summed up.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tools/evaluation/error_rates.h"
#include "tools/fpctl/batch_commands.h"
#include "tools/fpctl/cli.h"
#include "tools/fpctl/image_intake.h"
#include "tools/fpctl/json.h"
#include "tools/fpctl/parallel.h"
#include "tools/fpctl/support_batch.h"
#include "tools/fpctl/support_features.h"

namespace fpctl {

const char* const kMatchMatrixUsage =
    "\n"
    "usage: fpctl match --matrix DIR [--csv FILE] [--json[=FILE]] [--ppi N] [-j N]\n"
    "\n"
    "Compares every fingerprint of DIR (images, and templates named NAME.tpl) with every other\n"
    "on all cores, each as probe against each as gallery, scored as above. --csv writes the\n"
    "square table: a header row of names, then one row per probe with its scores against\n"
    "every gallery (empty on the diagonal and for a file that could not be used). When every\n"
    "name is F_I.ext (finger F, impression I, as eval reads them), the summary tells the\n"
    "genuine (same finger) and impostor comparisons: EER and the rates at the threshold.\n"
    "\n"
    "  --csv FILE     the table as CSV (FILE - for standard output)\n"
    "  --json[=FILE]  one JSON object: names, scores (rows of the table, null where empty),\n"
    "                 refused, comparisons, genuine, impostor, eer, fmr_at_threshold,\n"
    "                 fnmr_at_threshold\n"
    "  -j N           worker threads (default: all cores)\n";

namespace {

const char* kName = "match";
// Marks a table cell without a score: the diagonal, and the row and column of a file that could
// not be used. 0 is a real score and must stay distinct from it.
constexpr int kNone = -1;

// Whether every file has an F_I name; the fingers then.
bool FingersOf(const std::vector<FolderEntry>& files, std::vector<int>& fingers) {
  fingers.assign(files.size(), 0);
  for (std::size_t i = 0; i < files.size(); ++i) {
    int impression = 0;
    // The first name that does not fit ends the loop with fingers only partly filled, so the
    // caller may use them only after true.
    if (!FingerImpression(files[i].name, fingers[i], impression)) return false;
  }
  return true;
}

// Quotes a field only when it holds a comma, a quote or a line break, and doubles the quotes
// inside: a"b.png becomes "a""b.png", while 1_1.png stays as it is.
std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// The scores lie row after row, probe p against gallery g at p * n + g: with three files, probe 1
// against gallery 2 is cell 5. An empty cell still gets its comma, which keeps the columns under
// their names.
std::string Csv(const std::vector<FolderEntry>& files, const std::vector<int>& scores) {
  const std::size_t n = files.size();
  std::ostringstream out;
  out << "name";
  for (const auto& f : files) out << ',' << CsvField(f.name);
  out << '\n';
  for (std::size_t p = 0; p < n; ++p) {
    out << CsvField(files[p].name);
    for (std::size_t g = 0; g < n; ++g) {
      out << ',';
      if (scores[p * n + g] != kNone) out << scores[p * n + g];
    }
    out << '\n';
  }
  return out.str();
}

bool WriteText(const std::string& target, const std::string& text, std::string& error) {
  if (target == "-") {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return true;
  }
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so the test after it also catches a disk that filled up at the
  // end.
  out.close();
  if (!out) error = Printable(target) + ": cannot write";
  return static_cast<bool>(out);
}

// Takes the rate as a share of 1: 0.0123 becomes "1.23 %".
std::string Percent(double rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f %%", 100 * rate);
  return text;
}

}  // namespace

// Loads every print once, fills the square table in parallel, and derives everything else from
// that table on the calling thread: the count of comparisons, the genuine and impostor lists, the
// CSV, the JSON and the summary. Both output paths are checked before the loading starts, since
// the work grows with the square of the number of files.
int RunMatchMatrix(std::vector<std::string> argv) {
  Args args(std::move(argv), {"matrix", "csv", "ppi", "j"}, {kNoCropFlag}, {"json"});
  if (!args.ok()) return UsageError(kName, args.error());
  const int ppi = static_cast<int>(args.getInt("ppi", 500, 100, 2000));
  const long long threadOption = args.getInt("j", 0, 1, 256);
  if (!args.ok()) return UsageError(kName, args.error());
  if (!args.positional().empty()) return UsageError(kName, "--matrix DIR takes no other fingerprints");
  const std::string dir = args.get("matrix", "");
  std::string error;
  const auto target = JsonTarget(args);
  const auto csv = args.get("csv");
  if (target && !CheckOutputPath(*target, error)) return UsageError(kName, "--json: " + error);
  if (csv && !CheckOutputPath(*csv, error)) return UsageError(kName, "--csv: " + error);
  // The table and the JSON object would run together in one stream and neither could be parsed;
  // with one of them in a file the pair is allowed.
  if (csv && *csv == "-" && JsonToStdout(target))
    return UsageError(kName, "--csv - and --json both on standard output");

  std::vector<FolderEntry> files;
  if (!ListFolder(
          kName, dir, [](std::string_view n) { return IsImageName(n) || IsTemplateName(n); }, files, error))
    return Fail(kName, kExitBadInput, error);
  // A single file would give nothing but the empty diagonal.
  if (files.size() < 2) return Fail(kName, kExitBadInput, Printable(dir) + ": fewer than two images or templates");
  const std::size_t n = files.size();
  const unsigned threads = threadOption ? static_cast<unsigned>(threadOption) : DefaultThreads(n * n);

  const auto start = std::chrono::steady_clock::now();
  // Both sides of each print are loaded and kept, because a file serves as probe in its own row
  // and as gallery in all the others.
  const std::vector<LoadedPrint> prints = LoadPrints(files, ppi, true, true, threads, "loading", args.has(kNoCropFlag));
  // One row of the table (a probe against every gallery) per job.
  std::vector<int> scores(n * n, kNone);
  {
    std::vector<std::unique_ptr<Comparer>> comparers;
    if (!MakeComparers(threads, comparers)) return Failure(kName, "out of memory");
    Progress progress("matching", n);
    // Job p writes only the cells p * n to p * n + n - 1 and uses its worker's own comparer, so
    // the rows need no lock.
    ParallelFor(n, threads, [&](unsigned id, std::size_t p) {
      // Both orders of a pair are scored, each in its own cell: four usable files give 12
      // comparisons, not 6.
      for (std::size_t g = 0; g < n; ++g)
        if (p != g && prints[p].usable() && prints[g].usable())
          scores[p * n + g] = BestScore(*comparers[id], prints[p].probe, prints[g].gallery);
      progress.advance();
      return true;
    });
    progress.finish();
  }
  std::size_t comparisons = 0;
  for (int score : scores) comparisons += score != kNone ? 1 : 0;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  ReasonCount reasons;
  for (const auto& print : prints)
    if (!print.usable()) reasons.add(StatusText(print.status));
  std::vector<int> fingers, genuine, impostor;
  const bool named = FingersOf(files, fingers);
  // Without F_I names both lists stay empty. With 1_1, 1_2 and 2_1 the six comparisons split into
  // 2 genuine (1_1 and 1_2, both ways round) and 4 impostor.
  if (named)
    for (std::size_t p = 0; p < n; ++p)
      for (std::size_t g = 0; g < n; ++g)
        if (scores[p * n + g] != kNone) (fingers[p] == fingers[g] ? genuine : impostor).push_back(scores[p * n + g]);
  const auto rates = evaluation::ComputeErrorRates(genuine, impostor, kVerificationThreshold);

  // The CSV is written first, and a failure there ends the command before the JSON is written.
  if (csv && !WriteText(*csv, Csv(files, scores), error)) return Failure(kName, error);
  if (target) {
    JsonArray names, rows, refused;
    for (std::size_t p = 0; p < n; ++p) {
      names.text(files[p].name);
      JsonArray row;
      // null holds the place of a missing score, so that each row has n entries in the order of
      // names.
      for (std::size_t g = 0; g < n; ++g) scores[p * n + g] == kNone ? row.raw("null") : row.number(scores[p * n + g]);
      rows.raw(row.str());
      if (!prints[p].usable())
        refused.raw(JsonObject().text("name", files[p].name).text("reason", prints[p].reason()).str());
    }
    JsonObject j;
    j.raw("names", names.str()).raw("scores", rows.str()).raw("refused", refused.str());
    j.number("comparisons", comparisons).number("genuine", genuine.size()).number("impostor", impostor.size());
    rates.valid ? j.real("eer", rates.eer, 6) : j.null("eer");
    // FMR needs impostor scores and FNMR genuine ones; null tells a rate without comparisons from
    // a measured 0. One impression per finger, for example, gives an FMR but no FNMR.
    impostor.empty() ? j.null("fmr_at_threshold") : j.real("fmr_at_threshold", rates.fmrAtThreshold, 6);
    genuine.empty() ? j.null("fnmr_at_threshold") : j.real("fnmr_at_threshold", rates.fnmrAtThreshold, 6);
    if (!WriteJson(*target, j.str(), error)) return Failure(kName, error);
  }
  // The summary goes where the table does not.
  FILE* text = (csv && *csv == "-") || JsonToStdout(target) ? stderr : stdout;
  std::fprintf(text, "%s: %zu fingerprints%s%s, %zu comparisons in %.2f s (%s per second, %u thread%s)\n",
               Printable(dir).c_str(), n, reasons.total() ? ", " : "", reasons.summary().c_str(), comparisons, seconds,
               Rate(comparisons, seconds).c_str(), threads, threads == 1 ? "" : "s");
  for (std::size_t i = 0; i < n; ++i)
    if (!prints[i].usable())
      std::fprintf(text, "  refused: %s (%s)\n", Printable(files[i].name).c_str(),
                   Printable(prints[i].reason()).c_str());
  if (!named) {
    std::fprintf(text, "names are not all F_I.ext: no genuine and impostor summary\n");
  } else {
    std::fprintf(text, "genuine %zu, impostor %zu", genuine.size(), impostor.size());
    if (rates.valid) std::fprintf(text, "; EER %s", Percent(rates.eer).c_str());
    // Left out when there are no scores at all, for example when every file was refused; with only
    // one kind, the other rate shows as "-".
    if (!genuine.empty() || !impostor.empty())
      std::fprintf(text, "; at threshold %d: FMR %s, FNMR %s", kVerificationThreshold,
                   impostor.empty() ? "-" : Percent(rates.fmrAtThreshold).c_str(),
                   genuine.empty() ? "-" : Percent(rates.fnmrAtThreshold).c_str());
    std::fprintf(text, "\n");
  }
  // A table has no verdict, so low scores or refused files do not change the exit code.
  return kExitOk;
}

}  // namespace fpctl

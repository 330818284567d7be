// What the folder commands share (extract DIR --out DIR, match --matrix DIR, identify
// --gallery DIR): the files of a folder that are fingerprints, finger and impression from an
// F_I name, and one fingerprint file loaded as the matcher's probe and gallery features.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/fpctl/cli.h"
#include "tools/fpctl/support_features.h"

namespace fpctl {

// Whether the command line names the option ("--name", "--name=VALUE"; before a lone "--").
bool HasOption(const std::vector<std::string>& argv, std::string_view name);

// Image files of a folder: lower-case or upper-case .png .tif .tiff .bmp .pgm .jpg .jpeg.
bool IsImageName(std::string_view fileName);
// Files written by extract --template or extract DIR --out DIR: .tpl.
bool IsTemplateName(std::string_view fileName);

struct FolderEntry {
  std::string path;  // the folder joined with the name
  std::string name;  // the file name alone
};
// The regular files of `dir` (not its subfolders) whose names `accept` takes, sorted by name;
// links that lead nowhere are skipped with a note on standard error. False with a reason when
// the folder cannot be read.
bool ListFolder(const std::string& command, const std::string& dir, bool (*accept)(std::string_view),
                std::vector<FolderEntry>& entries, std::string& error);

// "F_I.ext", an image or a template (finger F, impression I, both numbers that fit an int): true with both filled.
bool FingerImpression(std::string_view fileName, int& finger, int& impression);

// One fingerprint as the matcher takes it: an image goes the way a sample goes through the
// engine (probe: as extracted; gallery: through the compact template, as storage hands it
// back); a template file gives its entries as both.
struct LoadedPrint {
  SampleStatus status = SampleStatus::kUnreadable;
  std::string detail;  // why it cannot be used
  bool isTemplate = false;
  std::vector<FeaturePair> probe, gallery;  // one per entry; empty when not usable
  bool usable() const { return status == SampleStatus::kOk && !(probe.empty() && gallery.empty()); }
  // The reason as one phrase: "fails the contrast test", "unreadable: ...".
  std::string reason() const;
};
// `wantProbe` / `wantGallery` say which of the two sides the caller needs.
// Images are cut to the finger area unless `keepWhole`.
void LoadPrint(const std::string& path, int ppi, bool wantProbe, bool wantGallery, LoadedPrint& out,
               bool keepWhole = false);

// Every file of the list loaded on `threads` threads with a progress bar labelled `label`.
std::vector<LoadedPrint> LoadPrints(const std::vector<FolderEntry>& files, int ppi, bool wantProbe, bool wantGallery,
                                    unsigned threads, const std::string& label, bool keepWhole = false);

// One comparer per worker thread; false when memory ran out.
bool MakeComparers(unsigned threads, std::vector<std::unique_ptr<Comparer>>& comparers);

// The best score of any probe entry against any gallery entry (0 when either side is empty).
int BestScore(Comparer& comparer, const std::vector<FeaturePair>& probe, const std::vector<FeaturePair>& gallery);

// Refusal reasons with how often each occurred, in the order first met.
class ReasonCount {
 public:
  void add(const std::string& reason);
  // "3 refused: 2 fails the contrast test, 1 unreadable" (empty when nothing was refused).
  std::string summary() const;
  std::size_t total() const { return total_; }
  const std::vector<std::pair<std::string, std::size_t>>& counts() const { return counts_; }

 private:
  std::vector<std::pair<std::string, std::size_t>> counts_;
  std::size_t total_ = 0;
};

// Images per second, rounded to a tenth ("12.3").
std::string Rate(std::size_t items, double seconds);

}  // namespace fpctl

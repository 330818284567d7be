/*
 * Enrolls and identifies fingers from minutiae records by calling the engine's template functions
 * directly and the session's database for storage. Both commands load views through ReadRecord and
 * rate stored templates with BestScore against kVerificationThreshold. Enrollment also turns each
 * view into a compact entry, gathers the entries into one template, and adds it only after the
 * duplicate search finds nothing. Identification stops at the first stored record that reaches the
 * threshold, so the answer depends on the order in which the database returns records.
 */
#include "tools/fpctl/record_commands.h"

#include <cstdio>

#include "engine/extract/budget.h"
#include "engine/template/compact_template.h"
#include "engine/template/enrollment_template.h"
#include "tools/fpctl/json.h"
#include "tools/fpctl/record_features.h"
#include "tools/fpctl/support_features.h"
#include "tools/imageio/imageio.h"

namespace fpctl {
namespace {

// The fewest minutiae an extraction keeps a sample for; a record view with fewer is refused
// as the engine refuses such an image.
const int kFewestMinutiae = engine::ExtractorState{}.minimumMinutiae;

// On success `views` holds at least one view with minutiae, because FeaturesFromRecord drops empty
// views and fails when none remain. Each error carries the path, so callers can print it as it is.
bool ReadRecord(const std::string& path, std::vector<FeaturePair>& views, std::string& error) {
  std::vector<std::uint8_t> bytes;
  if (!imageio::ReadFileBytes(path, bytes, error)) return false;
  if (!LooksLikeMinutiaeRecord(bytes)) {
    error = path + ": not a finger minutiae record";
    return false;
  }
  if (!FeaturesFromRecord(bytes, views, error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

// The compact template entry of one view, fitted to the budget as extraction fits it; empty
// when the view keeps too few minutiae.
std::vector<std::uint8_t> EncodeView(FeaturePair& view) {
  engine::ExtractorState state;
  engine::FitTemplateBudget(state, view.set(), &view.global(), kTemplateBudget);
  // The count is checked after the budget fit, since fitting can leave fewer minutiae than the
  // view came with.
  if (view.set().count < kFewestMinutiae) return {};
  // The buffer starts at the largest template size and is then cut to the length the encoder
  // returns.
  std::vector<std::uint8_t> entry(engine::kMaxTemplateSize);
  entry.resize(
      engine::EncodeCompactTemplate(state, view.set(), view.global().ridgeDensity, entry.data(), entry.size()));
  if (!engine::ValidateCompactTemplate(entry.data(), entry.size())) return {};
  return entry;
}

// The best comparison of any of `probes` with any entry of a stored template; -1 when the
// template cannot be decoded.
int BestScore(Comparer& comparer, const std::vector<FeaturePair>& probes, const std::vector<std::uint8_t>& stored) {
  std::vector<FeaturePair> entries;
  std::string ignored;
  if (!DecodeTemplate(stored, entries, ignored)) return -1;
  // Starting at 0 keeps a template that decodes but resembles nothing apart from the -1 of one
  // that does not decode. Every probe meets every entry, so 2 probes and 8 entries cost 16
  // comparisons.
  int best = 0;
  for (const auto& probe : probes)
    for (const auto& entry : entries) best = std::max(best, comparer.Compare(probe.set(), entry.set()).score);
  return best;
}

}  // namespace

bool GivenMinutiaeRecords(const std::vector<std::string>& paths, std::string& error) {
  std::size_t records = 0;
  for (const auto& path : paths) {
    std::vector<std::uint8_t> bytes;
    std::string ignored;
    if (imageio::ReadFileBytes(path, bytes, ignored) && LooksLikeMinutiaeRecord(bytes)) ++records;
  }
  // Both a mix and a set of images return false, so the caller must look at `error` to tell them
  // apart: 2 records among 3 paths set it, while 0 among 3 leave it untouched.
  if (records != 0 && records != paths.size()) {
    error = "give images or minutiae records, not both";
    return false;
  }
  return records != 0;
}

// Add is the one call here that stores anything, and it comes last, so an unreadable file, a
// failed query or a duplicate ends the command with nothing enrolled. An unusable view is merely
// skipped, whereas a file that ReadRecord rejects fails the whole command.
int EnrollRecords(const std::string& command, const std::optional<std::string>& jsonTarget,
                  const std::vector<std::string>& paths, const std::string& name, WINBIO_BIOMETRIC_SUBTYPE finger,
                  ServiceSession& session) {
  JsonObject json;
  json.text("identity", name).number("finger", finger).text("finger_name", FingerName(finger));
  const std::string who = Subject(name, finger);
  std::vector<std::uint8_t> stored;
  std::vector<FeaturePair> kept;  // the views as stored, for the duplicate check
  JsonArray refused;
  // Counts views rather than files: two records with 2 and 1 non-empty views make 3, which is
  // reported as "images".
  std::size_t offered = 0;
  for (const auto& path : paths) {
    std::vector<FeaturePair> views;
    std::string error;
    if (!ReadRecord(path, views, error)) return Fail(command, kExitBadInput, Printable(error));
    for (std::size_t v = 0; v < views.size(); ++v) {
      ++offered;
      const std::string label = path + (views.size() > 1 ? " view " + std::to_string(v + 1) : "");
      // Taken before EncodeView, which fits the view in place and may lower its count; the refusal
      // message reports the number found.
      const int count = views[v].set().count;
      const std::vector<std::uint8_t> entry = EncodeView(views[v]);
      // The empty test must come first: it keeps an empty entry from being appended, and it tells
      // the two refusal reasons apart below.
      if (entry.empty() || !engine::AppendEnrollmentEntry(stored, entry.data(), entry.size())) {
        const std::string reason = entry.empty() ? "too few minutiae: " + std::to_string(count) + " found, " +
                                                       std::to_string(kFewestMinutiae) + " needed"
                                                 : "the template is full";
        std::fprintf(stderr, "  %s: not used: %s\n", Printable(label).c_str(), reason.c_str());
        refused.raw(JsonObject().text("image", label).text("reason", reason).str());
        continue;
      }
      // The entry is decoded back from its bytes so that the duplicate check compares what will be
      // stored, not the view as it was before encoding.
      FeaturePair decoded;
      if (decoded.ok() && engine::DecodeCompactTemplate(decoded.set(), decoded.global(), entry.data(), entry.size()))
        kept.push_back(std::move(decoded));
    }
  }
  json.number("images", offered).raw("refused", refused.str());
  if (stored.empty())
    return ReportOutcome(command, jsonTarget, json, "no_usable_sample", "no record gave usable minutiae for " + who,
                         WINBIO_E_BAD_CAPTURE);

  // The finger must not be enrolled already, under any name.
  std::vector<host::StoredRecord> records;
  HRESULT hr = session.database->QueryByContent(WINBIO_SUBTYPE_ANY, records);
  // An empty database answers with NO_RESULTS, which is no failure here: the loop below has
  // nothing to walk and enrollment goes on.
  if (FAILED(hr) && hr != WINBIO_E_DATABASE_NO_RESULTS)
    return Fail(command, ExitCodeOf(hr), "cannot read the template database: " + Explain(hr));
  Comparer comparer;
  if (!comparer.ok()) return Failure(command, "out of memory");
  for (const auto& record : records) {
    // The query spans all subtypes, so the same person's other fingers are checked too; the first
    // record at the threshold ends the search.
    if (BestScore(comparer, kept, record.templateBlob) < kVerificationThreshold) continue;
    const std::string other = DisplayName(record.identity, record.payloadBlob);
    json.raw("duplicate_of", JsonObject().text("identity", other).number("finger", record.subFactor).str());
    return ReportOutcome(command, jsonTarget, json, "duplicate",
                         "this finger is enrolled already as " + Subject(other, record.subFactor),
                         WINBIO_E_DUPLICATE_ENROLLMENT);
  }
  const WINBIO_IDENTITY identity = IdentityFromName(name);
  // The name's bytes are stored as the payload beside the identity derived from them; DisplayName
  // is later given both to show whose record it is.
  hr = session.database->Add(identity, finger, stored.data(), stored.size(),
                             reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
  if (FAILED(hr))
    return ReportOutcome(command, jsonTarget, json, "error", "could not enroll " + who + ": " + Words(hr), hr);
  // Counted from the finished template, so refused views are left out: 3 offered with 1 refused
  // reads "2 of 3 finger views stored".
  const int parts = engine::EnrollmentEntryCount(stored.data(), stored.size());
  json.number("stored", parts).number("usable", parts);
  return ReportOutcome(
      command, jsonTarget, json, "enrolled",
      "enrolled " + who + ": " + std::to_string(parts) + " of " + std::to_string(offered) + " finger views stored",
      S_OK);
}

int IdentifyRecord(const std::string& command, const std::optional<std::string>& jsonTarget, const std::string& path,
                   ServiceSession& session) {
  std::vector<FeaturePair> probes;
  std::string error;
  if (!ReadRecord(path, probes, error)) return Fail(command, kExitBadInput, Printable(error));
  std::vector<host::StoredRecord> records;
  const HRESULT hr = session.database->QueryByContent(WINBIO_SUBTYPE_ANY, records);
  if (FAILED(hr) && hr != WINBIO_E_DATABASE_NO_RESULTS)
    return Fail(command, ExitCodeOf(hr), "cannot read the template database: " + Explain(hr));
  Comparer comparer;
  if (!comparer.ok()) return Failure(command, "out of memory");
  JsonObject json;
  long long skipped = 0;
  for (const auto& record : records) {
    const int score = BestScore(comparer, probes, record.templateBlob);
    // Only a score of -1, an undecodable template, counts as skipped; a low score is an ordinary
    // mismatch.
    skipped += score < 0 ? 1 : 0;
    if (score < kVerificationThreshold) continue;
    const std::string name = DisplayName(record.identity, record.payloadBlob);
    // On a match, the count covers only the records walked before it, as the rest are never
    // compared.
    json.number("skipped_records", skipped).text("identity", name).number("finger", record.subFactor);
    json.text("finger_name", FingerName(record.subFactor)).number("score", score);
    return ReportOutcome(command, jsonTarget, json, "identified", "identified " + Subject(name, record.subFactor),
                         S_OK);
  }
  // Without a match, a skipped record might have been the finger sought, so the count goes to
  // standard error as well as into the JSON.
  if (skipped != 0)
    std::fprintf(stderr, "fpctl %s: %lld stored record(s) could not be used and were skipped\n", command.c_str(),
                 skipped);
  json.number("skipped_records", skipped);
  return ReportOutcome(command, jsonTarget, json, "unknown", "no match: this finger is not enrolled",
                       WINBIO_E_UNKNOWN_ID);
}

}  // namespace fpctl

// fpctl identify: finds whose enrolled finger an image or a capture shows.
#include <iostream>
#include <string>
#include <vector>

#include "tools/fpctl/batch_commands.h"
#include "tools/fpctl/cli.h"
#include "tools/fpctl/image_intake.h"
#include "tools/fpctl/json.h"
#include "tools/fpctl/record_commands.h"
#include "tools/fpctl/sample_diagnosis.h"
#include "tools/fpctl/support_batch.h"
#include "tools/fpctl/support_capture.h"
#include "tools/fpctl/support_features.h"
#include "tools/fpctl/support_service.h"

namespace {

// Searches the enrolled fingers for the one that matches a single sample. RunIdentify passes
// gallery runs on to RunIdentifyGallery; otherwise it opens a service session and stops early when
// nobody is enrolled. A minutiae record goes to IdentifyRecord, while an image or a sensor capture
// is gathered as one sample and goes through the session's pipeline. The pipeline's result code
// then picks the outcome key and message that the finish lambda reports.
const char* kName = "identify";

int RunIdentify(std::vector<std::string> argv) {
  // Tested on the raw words before parsing, because the option list below does not include
  // "gallery".
  if (fpctl::HasOption(argv, "gallery")) return fpctl::RunIdentifyGallery(std::move(argv));
  fpctl::Args args(std::move(argv), fpctl::WithCaptureOptions({"db", "engine"}), {fpctl::kNoCropFlag}, {"json"});
  if (!args.ok()) return fpctl::UsageError(kName, args.error());
  if (!fpctl::UsesSensor(args) && args.positional().size() != 1) {
    return fpctl::UsageError(kName, "give exactly one IMAGE (or --sensor)");
  }
  std::string error;
  const auto target = fpctl::JsonTarget(args);
  // Checked before the database is opened or a finger is captured, so a bad output path costs the
  // user nothing.
  if (target && !fpctl::CheckOutputPath(*target, error)) return fpctl::UsageError(kName, "--json: " + error);
  fpctl::ServiceSession session;
  HRESULT hr = fpctl::OpenSession(args, false, true, session, error);
  if (FAILED(hr)) return fpctl::Fail(kName, fpctl::ExitCodeOf(hr), error);

  fpctl::JsonObject json;
  // Holds json by reference, so fields added after this point are still in the report, provided
  // they are added before finish is called.
  auto finish = [&](HRESULT outcome, const char* key, const std::string& message) {
    return fpctl::ReportOutcome(kName, target, json, key, message, outcome);
  };
  std::size_t enrolled = 0;
  // The shortcut needs a successful count of 0. When Count itself fails, the command goes on and
  // the search decides.
  if (SUCCEEDED(session.database->Count(enrolled)) && enrolled == 0)
    return finish(WINBIO_E_DATABASE_NO_SUCH_RECORD, "not_enrolled", "nobody is enrolled");

  if (!fpctl::UsesSensor(args)) {
    const bool record = fpctl::GivenMinutiaeRecords(args.positional(), error);
    if (record) return fpctl::IdentifyRecord(kName, target, args.positional().front(), session);
  }
  fpctl::Gathered gathered;
  // Asks for one sample. The code below takes front() of both samples and images, so success has
  // to mean that neither list is empty.
  if (!fpctl::GatherSamples(args, kName, WINBIO_PURPOSE_IDENTIFY, 1, gathered))
    return fpctl::Fail(kName, gathered.code, gathered.error);
  host::IdentifyOutcome outcome;
  hr = session.pipeline->Identify(gathered.samples.front(), outcome);
  if (outcome.skippedRecords != 0) {
    // Goes to standard error, so that a JSON object on standard output can still be parsed.
    std::cerr << "fpctl identify: " << outcome.skippedRecords
              << " stored record(s) could not be used and were skipped\n";
  }
  json.number("skipped_records", static_cast<long long>(outcome.skippedRecords));
  if (hr == S_OK) {
    const std::string name = fpctl::DisplayName(outcome.identity, outcome.payload);
    json.text("identity", name).number("finger", outcome.subFactor);
    json.text("finger_name", fpctl::FingerName(outcome.subFactor));
    std::vector<host::StoredRecord> records;
    // The score is worked out separately, from the image against the first record stored for this
    // person and finger. It is an extra: when the lookup or the scoring fails, the field is left
    // out and the identification stands.
    if (SUCCEEDED(session.database->QueryBySubject(outcome.identity, outcome.subFactor, records)) && !records.empty())
      if (auto score = fpctl::ScoreAgainstTemplate(gathered.images.front(), records.front().templateBlob))
        json.number("score", *score);
    return finish(hr, "identified", "identified " + fpctl::Subject(name, outcome.subFactor));
  }
  // A finger that matches nobody is a regular outcome with its own key, kept apart from the errors
  // further down.
  if (hr == WINBIO_E_UNKNOWN_ID) return finish(hr, "unknown", "no match: this finger is not enrolled");
  if (hr == WINBIO_E_BAD_CAPTURE) {
    // The refusal is worded twice from the same reject detail, once for the JSON field and once
    // for the message, told apart by the last argument.
    json.text("reject", fpctl::RefusalWords(outcome.rejectDetail, gathered.images.front(), false));
    return finish(hr, "no_usable_sample",
                  "the sample gave no usable fingerprint: " +
                      fpctl::RefusalWords(outcome.rejectDetail, gathered.images.front(), true));
  }
  return finish(hr, "error", "could not identify: " + fpctl::Words(hr));
}

const fpctl::Registration reg{
    {kName, "find whose enrolled finger an image or a capture shows",
     std::string("usage: fpctl identify [--db FILE] [--json[=FILE]] IMAGE\n"
                 "       fpctl identify [--db FILE] [--json[=FILE]] --sensor sim-a|sim-b|usb [capture options]\n\n"
                 "Searches every enrolled finger. IMAGE may also be a finger minutiae record\n"
                 "(international 2005 or American 2004 layout, told by its content; every finger\n"
                 "view is tried). Exit code 0 when one matches, 1 when none does,\n"
                 "3 when nobody is enrolled.\n\n") +
         fpctl::kDatabaseHelp + fpctl::kEngineHelp +
         "  --json[=FILE]    one JSON object (outcome, identity, finger, score) on standard\n"
         "                   output, or into FILE\n" +
         fpctl::kNoCropHelp + fpctl::kSensorHelp + fpctl::kCaptureHelp + fpctl::kIdentifyGalleryUsage,
     &RunIdentify}};

}  // namespace

// fpctl verify: checks one image or capture against the enrolled fingers of a person: the
// finger given, or every finger of that person.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/fpctl/cli.h"
#include "tools/fpctl/image_intake.h"
#include "tools/fpctl/json.h"
#include "tools/fpctl/sample_diagnosis.h"
#include "tools/fpctl/support_capture.h"
#include "tools/fpctl/support_features.h"
#include "tools/fpctl/support_service.h"

namespace {

// Compares one sample with a person's stored fingers and reports the outcome as text or JSON, with
// a matching exit code. The order is deliberate: options first, then the database lookup, then the
// sample, then one comparison per stored finger until a match or an error. The JSON object is
// filled along the way, and the finish lambda turns it, the message and the result code into the
// report. Failures before the database has been read, or while the sample is gathered, go through
// Fail instead and produce no JSON report.
const char* kName = "verify";

// Gives the fixed word used in the JSON, both for the whole run and for each finger tried. Codes
// without a word of their own become "error".
const char* OutcomeKey(HRESULT hr) {
  switch (hr) {
    case S_OK:
      return "match";
    case WINBIO_E_NO_MATCH:
      return "no_match";
    case WINBIO_E_DATABASE_NO_SUCH_RECORD:
      return "not_enrolled";
    case WINBIO_E_BAD_CAPTURE:
      return "no_usable_sample";
    default:
      return "error";
  }
}

int RunVerify(std::vector<std::string> argv) {
  fpctl::Args args(std::move(argv), fpctl::WithCaptureOptions({"db", "engine", "identity", "finger"}),
                   {fpctl::kNoCropFlag}, {"json"});
  if (!args.ok()) return fpctl::UsageError(kName, args.error());
  const auto name = args.get("identity");
  if (!name || name->empty()) return fpctl::UsageError(kName, "--identity NAME is required");
  // Stays at this value when --finger is not given, and the code below tests for it to choose
  // between one finger and all of them.
  WINBIO_BIOMETRIC_SUBTYPE finger = WINBIO_SUBTYPE_ANY;
  std::string error;
  if (!fpctl::FingerOption(args, false, finger, error)) return fpctl::UsageError(kName, error);
  if (!fpctl::UsesSensor(args) && args.positional().size() != 1) {
    return fpctl::UsageError(kName, "give exactly one IMAGE (or --sensor)");
  }
  const auto target = fpctl::JsonTarget(args);
  // Tested this early so that a bad path is refused before the user is asked for a finger.
  if (target && !fpctl::CheckOutputPath(*target, error)) return fpctl::UsageError(kName, "--json: " + error);

  // Whether there is anything to verify against is known before the finger is asked for.
  fpctl::ServiceSession session;
  HRESULT hr = fpctl::OpenSession(args, false, true, session, error);
  if (FAILED(hr)) return fpctl::Fail(kName, fpctl::ExitCodeOf(hr), error);
  const WINBIO_IDENTITY identity = fpctl::IdentityFromName(*name);
  std::vector<host::StoredRecord> records;
  hr = session.database->QueryBySubject(identity, finger, records);
  // No results is not a read error: the list stays empty and the run ends as "not enrolled" below.
  if (FAILED(hr) && hr != WINBIO_E_DATABASE_NO_RESULTS)
    return fpctl::Fail(kName, fpctl::ExitCodeOf(hr), "cannot read the template database: " + fpctl::Explain(hr));

  const std::string who = finger == WINBIO_SUBTYPE_ANY ? fpctl::Printable(*name) : fpctl::Subject(*name, finger);
  fpctl::JsonObject json;
  json.text("identity", *name);
  if (finger == WINBIO_SUBTYPE_ANY)
    json.null("finger");
  else
    json.number("finger", finger).text("finger_name", fpctl::FingerName(finger));
  // Holds json by reference, so the report contains whatever was added up to the moment of the
  // call; members must be added before it.
  auto finish = [&](HRESULT outcome, const std::string& message) {
    return fpctl::ReportOutcome(kName, target, json, OutcomeKey(outcome), message, outcome);
  };
  if (records.empty()) return finish(WINBIO_E_DATABASE_NO_SUCH_RECORD, "not enrolled: " + who);

  fpctl::Gathered gathered;
  // Asks for a single sample. The loop below takes front() of both the samples and the images, so
  // a successful return has to leave at least one of each.
  if (!fpctl::GatherSamples(args, kName, WINBIO_PURPOSE_VERIFY, 1, gathered))
    return fpctl::Fail(kName, gathered.code, gathered.error);

  // Every enrolled finger of the person in turn (one when --finger was given); the first
  // match ends the search.
  fpctl::JsonArray tried;
  // The answer if the loop runs to its end, since only a match or an error changes it.
  HRESULT result = WINBIO_E_NO_MATCH;
  // Points into records, which must not be changed or go out of scope while this is in use.
  const host::StoredRecord* matched = nullptr;
  host::VerifyOutcome outcome;
  for (const auto& record : records) {
    // Each call claims one particular finger. outcome is reused, so after the loop it describes
    // the last finger tried, which is the one whose rejection is reported.
    hr = session.pipeline->Verify(gathered.samples.front(), identity, record.subFactor, outcome);
    fpctl::JsonObject step;
    step.number("finger", record.subFactor).text("finger_name", fpctl::FingerName(record.subFactor));
    step.text("outcome", OutcomeKey(hr));
    // The score is extra information and does not decide the match; the key is left out when no
    // score could be computed.
    if (auto score = fpctl::ScoreAgainstTemplate(gathered.images.front(), record.templateBlob))
      step.number("score", *score);
    tried.raw(step.str());
    if (hr == S_OK) {
      result = S_OK;
      matched = &record;
      break;
    }
    // An error other than a plain mismatch ends the search. With three fingers and a damaged
    // second template, the third is not tried and the run reports the error.
    if (hr != WINBIO_E_NO_MATCH) {
      result = hr;
      break;
    }
  }
  json.raw("tried", tried.str()).number("threshold", fpctl::kVerificationThreshold);
  if (result == S_OK) {
    json.number("matched_finger", matched->subFactor);
    return finish(result, "match: " + fpctl::Subject(*name, matched->subFactor));
  }
  if (result == WINBIO_E_NO_MATCH) {
    // A no-match result means that the loop went through all records, so their number is also the
    // number tried: three records give " (3 fingers tried)".
    const std::string fingers = records.size() == 1 ? "" : " (" + std::to_string(records.size()) + " fingers tried)";
    return finish(result, "no match: " + who + fingers);
  }
  if (result == WINBIO_E_BAD_CAPTURE) {
    // The same refusal is worded twice: the last argument is false for the JSON value and true for
    // the message.
    json.text("reject", fpctl::RefusalWords(outcome.rejectDetail, gathered.images.front(), false));
    return finish(result, "the sample gave no usable fingerprint: " +
                              fpctl::RefusalWords(outcome.rejectDetail, gathered.images.front(), true));
  }
  if (result == WINBIO_E_DATABASE_CORRUPTED) return finish(result, "the stored template of " + who + " is damaged");
  return finish(result, "could not verify " + who + ": " + fpctl::Words(result));
}

const fpctl::Registration reg{
    {kName, "check an image or a capture against a person's enrolled fingers",
     std::string("usage: fpctl verify [--db FILE] --identity NAME [--finger F] [--json[=FILE]] IMAGE\n"
                 "       fpctl verify [--db FILE] --identity NAME [--finger F] [--json[=FILE]]\n"
                 "                    --sensor sim-a|sim-b|usb [capture options]\n\n"
                 "Without --finger every enrolled finger of NAME is tried. Exit code 0 on a match,\n"
                 "1 on no match, 3 when NAME (or that finger) is not enrolled.\n\n") +
         fpctl::kDatabaseHelp + fpctl::kEngineHelp + "  --identity NAME  the person (a name, or a {GUID})\n" +
         fpctl::kFingerHelp +
         "  --json[=FILE]    one JSON object (outcome, tried fingers with their scores, ...) on\n"
         "                   standard output, or into FILE\n" +
         fpctl::kNoCropHelp + fpctl::kSensorHelp + fpctl::kCaptureHelp,
     &RunVerify}};

}  // namespace

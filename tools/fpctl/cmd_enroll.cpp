// fpctl enroll: enrolls one finger of a person from images or captures, through the engine
// plug-in and the template database, and reports what was stored.
#include <cstdio>
#include <string>
#include <vector>

#include "host/storage/identity_key.h"
#include "tools/fpctl/cli.h"
#include "tools/fpctl/image_intake.h"
#include "tools/fpctl/json.h"
#include "tools/fpctl/record_commands.h"
#include "tools/fpctl/sample_diagnosis.h"
#include "tools/fpctl/support_capture.h"
#include "tools/fpctl/support_features.h"
#include "tools/fpctl/support_service.h"

namespace {

// Takes images, sensor captures or minutiae records for one finger and stores them as one
// template. Records branch off early to EnrollRecords; images and captures are gathered as samples
// and handed to the pipeline in one call. The order of gathering and opening the session depends
// on the source. After the call the steps that failed are listed with their reasons, and the
// result ends in one of four outcomes: enrolled, duplicate, no usable sample or error. An
// EnrollReport carries the JSON, the message and the HRESULT to Finish.
const char* kName = "enroll";

// Filled in bit by bit by RunEnroll. hr has to be set before Finish, which passes it to
// ReportOutcome along with the outcome word.
struct EnrollReport {
  fpctl::JsonObject json;
  std::optional<std::string> target;
  std::string message;
  HRESULT hr = S_OK;
};

int Finish(EnrollReport& r, const char* outcome) {
  return fpctl::ReportOutcome(kName, r.target, r.json, outcome, r.message, r.hr);
}

int RunEnroll(std::vector<std::string> argv) {
  fpctl::Args args(std::move(argv), fpctl::WithCaptureOptions({"db", "engine", "identity", "finger", "samples"}),
                   {fpctl::kNoCropFlag}, {"json"});
  if (!args.ok()) return fpctl::UsageError(kName, args.error());
  const auto name = args.get("identity");
  if (!name || name->empty()) return fpctl::UsageError(kName, "--identity NAME is required");
  WINBIO_BIOMETRIC_SUBTYPE finger = 0;
  std::string error;
  // The true makes --finger compulsory, unlike in fpctl delete, where leaving it out stands for
  // all fingers. The zero above is therefore just a starting value.
  if (!fpctl::FingerOption(args, true, finger, error)) return fpctl::UsageError(kName, error);
  const bool fromSensor = fpctl::UsesSensor(args);
  const std::size_t captures = static_cast<std::size_t>(args.getInt("samples", 3, 1, 20));
  // Asked again because getInt leaves a bad --samples value as an error in args.
  if (!args.ok()) return fpctl::UsageError(kName, args.error());
  if (!fromSensor && args.positional().empty())
    return fpctl::UsageError(kName, "give at least one IMAGE (or --sensor)");
  EnrollReport report;
  report.target = fpctl::JsonTarget(args);
  if (report.target && !fpctl::CheckOutputPath(*report.target, error))
    return fpctl::UsageError(kName, "--json: " + error);

  // Finger minutiae records take their own road into the database (the engine takes images).
  error.clear();
  const bool records = !fromSensor && fpctl::GivenMinutiaeRecords(args.positional(), error);
  // A false result has two meanings: with an empty error the files are images, with a text in
  // error they cannot be accepted. That is why error is cleared before the call.
  if (!error.empty()) return fpctl::UsageError(kName, error);
  if (records) {
    fpctl::ServiceSession session;
    const HRESULT opened = fpctl::OpenSession(args, true, false, session, error);
    if (FAILED(opened)) return fpctl::Fail(kName, fpctl::ExitCodeOf(opened), error);
    return fpctl::EnrollRecords(kName, report.target, args.positional(), *name, finger, session);
  }

  // Images are read before the database is made, but the database is opened before anybody
  // touches the sensor for an enrollment that could not be stored.
  fpctl::Gathered gathered;
  if (!fromSensor && !fpctl::GatherSamples(args, kName, WINBIO_PURPOSE_ENROLL, captures, gathered))
    return fpctl::Fail(kName, gathered.code, gathered.error);
  fpctl::ServiceSession session;
  HRESULT hr = fpctl::OpenSession(args, true, true, session, error);
  if (FAILED(hr)) return fpctl::Fail(kName, fpctl::ExitCodeOf(hr), error);
  // The counterpart of the call above: fromSensor lets exactly one of the two run, and both fill
  // the same gathered, so the code below need not know the source.
  if (fromSensor && !fpctl::GatherSamples(args, kName, WINBIO_PURPOSE_ENROLL, captures, gathered))
    return fpctl::Fail(kName, gathered.code, gathered.error);

  const WINBIO_IDENTITY identity = fpctl::IdentityFromName(*name);
  host::EnrollOutcome outcome;
  host::EnrollOptions options;
  // Set to the number gathered, so the enrollment asks for as many samples as there are.
  options.samplesWanted = gathered.samples.size();
  // The name is stored with the template as its payload. A later duplicate check reads it back to
  // say under which name the finger is already enrolled.
  const host::Bytes payload(name->begin(), name->end());
  hr = session.pipeline->Enroll(host::SamplesFromList(gathered.samples), identity, finger, payload, outcome, options);
  report.hr = hr;
  const std::string who = fpctl::Subject(*name, finger);
  report.json.text("identity", *name).number("finger", finger).text("finger_name", fpctl::FingerName(finger));
  report.json.number("images", gathered.samples.size());
  fpctl::JsonArray refused;
  // Steps, names and images belong together by index. There can be fewer steps than samples if the
  // enrollment ended early, so the loop stops at the shorter of the two lists.
  for (std::size_t i = 0; i < outcome.steps.size() && i < gathered.names.size(); ++i) {
    const host::SampleStep& step = outcome.steps[i];
    // A sample can fail at accept or at update. The accept result wins when it failed; otherwise
    // the update result decides, so a sample accepted but not added to the template is listed as
    // well.
    const HRESULT failed = FAILED(step.accept) ? step.accept : step.update;
    if (SUCCEEDED(failed)) continue;
    const imageio::GreyImage& image = gathered.images[i];
    // The reject detail explains a bad capture and nothing else, so other failures are worded from
    // their HRESULT. The JSON below carries its own wording of the same reason.
    const std::string reason =
        failed == WINBIO_E_BAD_CAPTURE ? fpctl::RefusalWords(step.rejectDetail, image, true) : fpctl::Explain(failed);
    std::fprintf(stderr, "  %s: not used: %s\n", fpctl::Printable(gathered.names[i]).c_str(), reason.c_str());
    refused.raw(fpctl::JsonObject()
                    .text("image", gathered.names[i])
                    .text("reason", failed == WINBIO_E_BAD_CAPTURE
                                        ? fpctl::RefusalWords(step.rejectDetail, image, false)
                                        : fpctl::Words(failed))
                    .str());
  }
  report.json.raw("refused", refused.str());
  if (outcome.skippedRecords != 0) {
    std::fprintf(stderr,
                 "fpctl enroll: %u stored record(s) could not be used and were skipped by the duplicate check\n",
                 static_cast<unsigned>(outcome.skippedRecords));
  }
  report.json.number("skipped_records", static_cast<long long>(outcome.skippedRecords));

  if (SUCCEEDED(hr)) {
    // What the template holds, read back from the database: the engine takes at most 255
    // parts and stops counting there without saying so.
    std::vector<host::StoredRecord> records;
    // Stays 0 if the record cannot be read back. That does not undo the enrollment, which is still
    // reported as enrolled.
    int stored = 0;
    if (SUCCEEDED(session.database->QueryBySubject(identity, finger, records)) && !records.empty())
      stored = fpctl::TemplateEntryCount(records.front().templateBlob);
    const std::size_t offered = gathered.samples.size();
    const std::size_t usable = outcome.samplesTaken;
    report.json.number("stored", stored).number("usable", usable);
    report.message = "enrolled " + who + ": " + std::to_string(stored) + " of " + std::to_string(offered) +
                     (fromSensor ? " captures" : " images") + " stored";
    // Compares what the engine took with what the template holds. With 300 images, 290 of them
    // usable and 255 stored, the message reads "255 of 300 images stored" and adds that 35 more
    // were usable.
    if (static_cast<std::size_t>(stored) < usable)
      report.message += " (the template is full at " + std::to_string(stored) + " parts; " +
                        std::to_string(usable - static_cast<std::size_t>(stored)) + " more were usable)";
    return Finish(report, "enrolled");
  }
  // Reached only when hr failed. It is tested before the other causes so that the message can name
  // the existing enrollment.
  if (outcome.duplicate) {
    host::Bytes other;
    std::vector<host::StoredRecord> records;
    // If the lookup fails, other stays empty and DisplayName has just the identity to go by; the
    // duplicate is reported all the same.
    if (SUCCEEDED(session.database->QueryBySubject(outcome.duplicateIdentity, outcome.duplicateSubFactor, records)) &&
        !records.empty())
      other = records.front().payloadBlob;
    report.message = "this finger is enrolled already as " +
                     fpctl::Subject(fpctl::DisplayName(outcome.duplicateIdentity, other), outcome.duplicateSubFactor);
    report.json.raw("duplicate_of", fpctl::JsonObject()
                                        .text("identity", fpctl::DisplayName(outcome.duplicateIdentity, other))
                                        .number("finger", outcome.duplicateSubFactor)
                                        .str());
    return Finish(report, "duplicate");
  }
  // The refused list already gives the reason for each sample, so the message only sums up.
  if (hr == WINBIO_E_BAD_CAPTURE) {
    report.message = std::string("no ") + (fromSensor ? "capture" : "image") + " gave a usable fingerprint for " + who;
    return Finish(report, "no_usable_sample");
  }
  report.message = "could not enroll " + who + ": " + fpctl::Words(hr);
  return Finish(report, "error");
}

// The limits quoted in the help, such as the default of 3 captures, repeat values used in the code
// and have to be kept in step with them.
const fpctl::Registration reg{
    {kName, "enroll a finger from images or the sensor into the template database",
     std::string("usage: fpctl enroll [--db FILE] --identity NAME --finger F [--json[=FILE]] IMAGE...\n"
                 "       fpctl enroll [--db FILE] --identity NAME --finger F --sensor sim-a|sim-b|usb\n"
                 "                    [--samples N] [--json[=FILE]] [capture options]\n\n"
                 "Enrolls one finger of NAME. Every image that gives a usable fingerprint\n"
                 "becomes one part of the stored template (at most 255); images are taken to be\n"
                 "500 ppi. Finger minutiae records (international 2005 or American 2004 layout,\n"
                 "told by their content) may be given instead of images: each finger view with\n"
                 "at least 12 minutiae becomes one part, scaled from the record's resolution.\n"
                 "Reports how many were stored. A finger that is enrolled already (under any\n"
                 "name) is refused (exit code 5).\n\n") +
         fpctl::kDatabaseHelp + fpctl::kEngineHelp + "  --identity NAME  the person (a name, or a {GUID})\n" +
         fpctl::kFingerHelp +
         "  --samples N      captures with --sensor (default 3)\n"
         "  --json[=FILE]    one JSON object (outcome, stored, usable, refused, ...) on standard\n"
         "                   output, or into FILE\n" +
         fpctl::kNoCropHelp + fpctl::kSensorHelp + fpctl::kCaptureHelp,
     &RunEnroll}};

}  // namespace

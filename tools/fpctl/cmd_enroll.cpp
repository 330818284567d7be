// fpctl enroll: enrolls one finger of a person from images, through the engine plug-in and
// the template database.
#include <cstdio>
#include <string>
#include <vector>

#include "host/storage/identity_key.h"
#include "tools/fpctl/cli.h"
#include "tools/fpctl/support_capture.h"
#include "tools/fpctl/support_service.h"

namespace {

const char* kName = "enroll";

int RunEnroll(std::vector<std::string> argv) {
  fpctl::Args args(std::move(argv), fpctl::WithCaptureOptions({"db", "identity", "finger", "samples"}), {});
  if (!args.ok()) return fpctl::UsageError(kName, args.error());
  const auto name = args.get("identity");
  if (!name || name->empty()) return fpctl::UsageError(kName, "--identity NAME is required");
  WINBIO_BIOMETRIC_SUBTYPE finger = 0;
  std::string error;
  if (!fpctl::FingerOption(args, true, finger, error)) return fpctl::UsageError(kName, error);
  const bool fromSensor = fpctl::UsesSensor(args);
  const std::size_t captures = static_cast<std::size_t>(args.getInt("samples", 3, 1, 20));
  if (!args.ok()) return fpctl::UsageError(kName, args.error());
  std::vector<std::string> images = args.positional();
  if (fromSensor) {
    images.clear();
    for (std::size_t i = 0; i < captures; ++i) images.push_back("capture " + std::to_string(i + 1));
  }
  if (images.empty()) return fpctl::UsageError(kName, "give at least one IMAGE (or --sensor)");

  std::vector<host::Bytes> samples;
  if (!fpctl::GatherSamples(args, kName, WINBIO_PURPOSE_ENROLL, captures, samples, error))
    return fpctl::Failure(kName, error);
  fpctl::ServiceSession session;
  HRESULT hr = fpctl::OpenSession(args, true, true, session, error);
  if (FAILED(hr)) return fpctl::Report(kName, error, hr);

  host::EnrollOutcome outcome;
  host::EnrollOptions options;
  options.samplesWanted = samples.size();
  const host::Bytes payload(name->begin(), name->end());
  hr = session.pipeline->Enroll(host::SamplesFromList(samples), fpctl::IdentityFromName(*name), finger, payload,
                                outcome, options);
  for (std::size_t i = 0; i < outcome.steps.size() && i < images.size(); ++i) {
    const host::SampleStep& step = outcome.steps[i];
    const HRESULT refused = FAILED(step.accept) ? step.accept : step.update;
    if (FAILED(refused)) {
      std::fprintf(stderr, "  %s: not used: %s, reject detail %u\n", images[i].c_str(), fpctl::Outcome(refused).c_str(),
                   step.rejectDetail);
    }
  }
  const std::string who = *name + " finger " + std::to_string(finger);
  if (SUCCEEDED(hr)) {
    return fpctl::Report(kName,
                         "enrolled " + who + " from " + std::to_string(outcome.samplesTaken) + " of " +
                             std::to_string(samples.size()) + " images",
                         hr);
  }
  if (outcome.duplicate) {
    host::Bytes other;
    std::vector<host::StoredRecord> records;
    if (SUCCEEDED(session.database->QueryBySubject(outcome.duplicateIdentity, outcome.duplicateSubFactor, records)))
      other = records.front().payloadBlob;
    return fpctl::Report(kName,
                         "this finger is enrolled already as " + fpctl::DisplayName(outcome.duplicateIdentity, other) +
                             " finger " + std::to_string(outcome.duplicateSubFactor),
                         hr);
  }
  if (hr == WINBIO_E_BAD_CAPTURE) return fpctl::Report(kName, "no image gave a usable fingerprint for " + who, hr);
  return fpctl::Report(kName, "could not enroll " + who, hr);
}

const fpctl::Registration reg{
    {kName, "enroll a finger from images into the template database",
     std::string("usage: fpctl enroll [--db FILE] --identity NAME --finger N IMAGE...\n"
                 "       fpctl enroll [--db FILE] --identity NAME --finger N --sensor sim-a|sim-b|usb\n"
                 "                    [--samples N] [capture options]\n\n"
                 "Enrolls one finger of NAME. Every image that gives a usable fingerprint\n"
                 "becomes one part of the stored template; images are taken to be 500 ppi.\n"
                 "A finger that is enrolled already (under any name) is refused.\n\n") +
         fpctl::kDatabaseHelp + "  --identity NAME  the person (a name, or a {GUID})\n" + fpctl::kFingerHelp +
         "  --samples N      captures with --sensor (default 3)\n" + fpctl::kSensorHelp + fpctl::kCaptureHelp,
     &RunEnroll}};

}  // namespace

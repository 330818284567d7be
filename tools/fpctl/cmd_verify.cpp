// fpctl verify: checks one image against the enrolled finger of a person.
#include <string>
#include <vector>

#include "tools/fpctl/cli.h"
#include "tools/fpctl/support_capture.h"
#include "tools/fpctl/support_service.h"

namespace {

const char* kName = "verify";

int RunVerify(std::vector<std::string> argv) {
  fpctl::Args args(std::move(argv), fpctl::WithCaptureOptions({"db", "identity", "finger"}), {});
  if (!args.ok()) return fpctl::UsageError(kName, args.error());
  const auto name = args.get("identity");
  if (!name || name->empty()) return fpctl::UsageError(kName, "--identity NAME is required");
  WINBIO_BIOMETRIC_SUBTYPE finger = 0;
  std::string error;
  if (!fpctl::FingerOption(args, true, finger, error)) return fpctl::UsageError(kName, error);
  if (!fpctl::UsesSensor(args) && args.positional().size() != 1) {
    return fpctl::UsageError(kName, "give exactly one IMAGE (or --sensor)");
  }

  std::vector<host::Bytes> samples;
  if (!fpctl::GatherSamples(args, kName, WINBIO_PURPOSE_VERIFY, 1, samples, error)) return fpctl::Failure(kName, error);
  fpctl::ServiceSession session;
  HRESULT hr = fpctl::OpenSession(args, false, true, session, error);
  if (FAILED(hr)) return fpctl::Report(kName, error, hr);

  host::VerifyOutcome outcome;
  hr = session.pipeline->Verify(samples.front(), fpctl::IdentityFromName(*name), finger, outcome);
  const std::string who = *name + " finger " + std::to_string(finger);
  if (hr == S_OK) return fpctl::Report(kName, "match: " + who, hr);
  if (hr == WINBIO_E_NO_MATCH) return fpctl::Report(kName, "no match: " + who, hr);
  if (hr == WINBIO_E_BAD_CAPTURE) {
    return fpctl::Report(
        kName, "the image gave no usable fingerprint (reject detail " + std::to_string(outcome.rejectDetail) + ")", hr);
  }
  if (hr == WINBIO_E_DATABASE_CORRUPTED)
    return fpctl::Report(kName, "the stored template of " + who + " is damaged", hr);
  return fpctl::Report(kName, "could not verify " + who, hr);
}

const fpctl::Registration reg{
    {kName, "check an image against a person's enrolled finger",
     std::string("usage: fpctl verify [--db FILE] --identity NAME --finger N IMAGE\n"
                 "       fpctl verify [--db FILE] --identity NAME --finger N --sensor sim-a|sim-b|usb\n"
                 "                    [capture options]\n\n"
                 "Exits 0 on a match, 1 otherwise.\n\n") +
         fpctl::kDatabaseHelp + "  --identity NAME  the person (a name, or a {GUID})\n" + fpctl::kFingerHelp +
         fpctl::kSensorHelp + fpctl::kCaptureHelp,
     &RunVerify}};

}  // namespace

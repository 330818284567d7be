// fpctl identify: finds whose enrolled finger an image shows.
#include <iostream>
#include <string>
#include <vector>

#include "tools/fpctl/cli.h"
#include "tools/fpctl/support_capture.h"
#include "tools/fpctl/support_service.h"

namespace {

const char* kName = "identify";

int RunIdentify(std::vector<std::string> argv) {
  fpctl::Args args(std::move(argv), fpctl::WithCaptureOptions({"db"}), {});
  if (!args.ok()) return fpctl::UsageError(kName, args.error());
  if (!fpctl::UsesSensor(args) && args.positional().size() != 1) {
    return fpctl::UsageError(kName, "give exactly one IMAGE (or --sensor)");
  }
  std::vector<host::Bytes> samples;
  std::string error;
  if (!fpctl::GatherSamples(args, kName, WINBIO_PURPOSE_IDENTIFY, 1, samples, error))
    return fpctl::Failure(kName, error);
  fpctl::ServiceSession session;
  HRESULT hr = fpctl::OpenSession(args, false, true, session, error);
  if (FAILED(hr)) return fpctl::Report(kName, error, hr);

  host::IdentifyOutcome outcome;
  hr = session.pipeline->Identify(samples.front(), outcome);
  if (outcome.skippedRecords != 0) {
    std::cerr << "fpctl identify: " << outcome.skippedRecords
              << " stored record(s) could not be used and were skipped\n";
  }
  if (hr == S_OK) {
    return fpctl::Report(kName,
                         "identified " + fpctl::DisplayName(outcome.identity, outcome.payload) + " finger " +
                             std::to_string(outcome.subFactor),
                         hr);
  }
  if (hr == WINBIO_E_UNKNOWN_ID) return fpctl::Report(kName, "this finger is not enrolled", hr);
  if (hr == WINBIO_E_BAD_CAPTURE) {
    return fpctl::Report(
        kName, "the image gave no usable fingerprint (reject detail " + std::to_string(outcome.rejectDetail) + ")", hr);
  }
  return fpctl::Report(kName, "could not identify", hr);
}

const fpctl::Registration reg{
    {kName, "find whose enrolled finger an image shows",
     std::string("usage: fpctl identify [--db FILE] IMAGE\n"
                 "       fpctl identify [--db FILE] --sensor sim-a|sim-b|usb [capture options]\n\n"
                 "Searches every enrolled finger; exits 0 when one matches.\n\n") +
         fpctl::kDatabaseHelp + fpctl::kSensorHelp + fpctl::kCaptureHelp,
     &RunIdentify}};

}  // namespace

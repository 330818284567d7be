// fpctl delete: removes enrolled fingers from the template database.
#include <string>
#include <vector>

#include "tools/fpctl/cli.h"
#include "tools/fpctl/support_service.h"

namespace {

const char* kName = "delete";

int RunDelete(std::vector<std::string> argv) {
  fpctl::Args args(std::move(argv), {"db", "identity", "finger"}, {"all"});
  if (!args.ok()) return fpctl::UsageError(kName, args.error());
  if (!args.positional().empty()) return fpctl::UsageError(kName, "unexpected argument '" + args.positional()[0] + "'");
  const bool all = args.has("all");
  const auto name = args.get("identity");
  if (all == (name.has_value() && !name->empty())) {
    return fpctl::UsageError(kName, "give either --identity NAME [--finger N] or --all");
  }
  if (all && args.has("finger")) return fpctl::UsageError(kName, "--finger goes with --identity, not --all");
  WINBIO_BIOMETRIC_SUBTYPE finger = WINBIO_SUBTYPE_ANY;
  std::string error;
  if (!fpctl::FingerOption(args, false, finger, error)) return fpctl::UsageError(kName, error);

  fpctl::ServiceSession session;
  HRESULT hr = fpctl::OpenSession(args, false, false, session, error);
  if (FAILED(hr)) return fpctl::Report(kName, error, hr);
  std::size_t deleted = 0;
  if (all) {
    hr = session.database->DeleteAll(&deleted);
    return fpctl::Report(kName, "deleted " + std::to_string(deleted) + " enrolled finger" + (deleted == 1 ? "" : "s"),
                         hr);
  }
  hr = session.database->Delete(fpctl::IdentityFromName(*name), finger, &deleted);
  const std::string what =
      *name + (finger == WINBIO_SUBTYPE_ANY ? std::string(", all fingers") : " finger " + std::to_string(finger));
  if (hr == WINBIO_E_DATABASE_NO_SUCH_RECORD) return fpctl::Report(kName, "nothing enrolled for " + what, hr);
  return fpctl::Report(kName, "deleted " + std::to_string(deleted) + " (" + what + ")", hr);
}

const fpctl::Registration reg{{kName, "remove enrolled fingers",
                               std::string("usage: fpctl delete [--db FILE] --identity NAME [--finger N]\n"
                                           "       fpctl delete [--db FILE] --all\n\n"
                                           "Without --finger every finger of NAME is removed.\n\n") +
                                   fpctl::kDatabaseHelp + "  --identity NAME  the person (a name, or a {GUID})\n" +
                                   fpctl::kFingerHelp + "  --all         remove every enrolled finger\n",
                               &RunDelete}};

}  // namespace

// fpctl delete: removes enrolled fingers from the template database.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "tools/fpctl/cli.h"
#include "tools/fpctl/json.h"
#include "tools/fpctl/support_service.h"

namespace {

// Checks the command line, opens the template database, then either empties it or removes the
// fingers of one person. The option checks run before the session is opened, so a mistake in the
// options leaves the database alone; the check that needs a terminal has to wait until the session
// is open. Results of the deletion pass through the finish lambda, which pairs the HRESULT with a
// count, a message and an outcome word for the JSON report. The registration at the end ties
// RunDelete and its help text to the command name.
const char* kName = "delete";

// Asks on the terminal; anything but y or yes declines.
bool Confirmed(const std::string& question) {
  // The question goes to standard error, so standard output holds nothing but the report when
  // --json writes there.
  std::fprintf(stderr, "%s [y/N] ", question.c_str());
  std::fflush(stderr);
  std::string answer;
  // End of input counts as a no, so a closed standard input never deletes anything.
  if (!std::getline(std::cin, answer)) return false;
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes";
}

int RunDelete(std::vector<std::string> argv) {
  fpctl::Args args(std::move(argv), {"db", "identity", "finger"}, {"all", "yes"}, {"json"});
  if (!args.ok()) return fpctl::UsageError(kName, args.error());
  if (!args.positional().empty())
    return fpctl::UsageError(kName, "unexpected argument '" + fpctl::Printable(args.positional()[0]) + "'");
  const bool all = args.has("all");
  const auto name = args.get("identity");
  // Equal truth values mean both or neither were given, and both cases are refused. With --all and
  // --identity bob it is true == true, with no option at all false == false. An empty name counts
  // as not given.
  if (all == (name.has_value() && !name->empty())) {
    return fpctl::UsageError(kName, "give either --identity NAME [--finger F] or --all");
  }
  // The --all branch never looks at finger, so the pair is refused instead of silently deleting
  // more than was asked for.
  if (all && args.has("finger")) return fpctl::UsageError(kName, "--finger goes with --identity, not --all");
  WINBIO_BIOMETRIC_SUBTYPE finger = WINBIO_SUBTYPE_ANY;
  std::string error;
  if (!fpctl::FingerOption(args, false, finger, error)) return fpctl::UsageError(kName, error);
  const auto target = fpctl::JsonTarget(args);
  if (target && !fpctl::CheckOutputPath(*target, error)) return fpctl::UsageError(kName, "--json: " + error);

  fpctl::ServiceSession session;
  HRESULT hr = fpctl::OpenSession(args, false, false, session, error);
  if (FAILED(hr)) return fpctl::Fail(kName, fpctl::ExitCodeOf(hr), error);
  // A missing record is a failing HRESULT too, but gets its own word so that a script can tell it
  // from a real error. The deleted count is in the JSON either way.
  auto finish = [&](HRESULT outcome, std::size_t deleted, const std::string& message) {
    fpctl::JsonObject json;
    json.number("deleted", deleted);
    const char* key = SUCCEEDED(outcome)                            ? "deleted"
                      : outcome == WINBIO_E_DATABASE_NO_SUCH_RECORD ? "not_enrolled"
                                                                    : "error";
    return fpctl::ReportOutcome(kName, target, json, key, message, outcome);
  };
  std::size_t deleted = 0;
  if (all) {
    // Everyone's fingers at once: asked for on a terminal, and --yes everywhere else.
    if (!args.has("yes")) {
      std::size_t count = 0;
      session.database->Count(count);
      if (count == 0) return finish(S_OK, 0, "deleted 0 enrolled fingers (there were none)");
      // Standard input is what matters here, because Confirmed reads the answer from it;
      // redirected output does not get in the way.
      if (isatty(STDIN_FILENO) != 1) return fpctl::UsageError(kName, "--all without a terminal to ask on needs --yes");
      if (!Confirmed("delete all " + std::to_string(count) + " enrolled fingers in " +
                     fpctl::Printable(session.databasePath) + "?"))
        return fpctl::Fail(kName, fpctl::kExitCancelled, "nothing deleted");
    }
    hr = session.database->DeleteAll(&deleted);
    if (FAILED(hr)) return finish(hr, 0, "could not delete: " + fpctl::Words(hr));
    return finish(hr, deleted, "deleted " + std::to_string(deleted) + " enrolled finger" + (deleted == 1 ? "" : "s"));
  }
  // Dereferencing name is fine at this point: without --all, the check at the top has already
  // required a name that is not empty.
  hr = session.database->Delete(fpctl::IdentityFromName(*name), finger, &deleted);
  const std::string what =
      finger == WINBIO_SUBTYPE_ANY ? fpctl::Printable(*name) + ", all fingers" : fpctl::Subject(*name, finger);
  // Has to come before the FAILED test, which would also catch this code and report it as a
  // deletion that went wrong.
  if (hr == WINBIO_E_DATABASE_NO_SUCH_RECORD) return finish(hr, 0, "not enrolled: " + what);
  if (FAILED(hr)) return finish(hr, 0, "could not delete " + what + ": " + fpctl::Words(hr));
  return finish(hr, deleted, "deleted " + std::to_string(deleted) + " (" + what + ")");
}

const fpctl::Registration reg{
    {kName, "remove enrolled fingers",
     std::string("usage: fpctl delete [--db FILE] --identity NAME [--finger F] [--json[=FILE]]\n"
                 "       fpctl delete [--db FILE] --all [--yes] [--json[=FILE]]\n\n"
                 "Without --finger every finger of NAME is removed. --all asks for confirmation on\n"
                 "a terminal; elsewhere it needs --yes. Exit code 3 when there was nothing enrolled\n"
                 "to delete.\n\n") +
         fpctl::kDatabaseHelp + "  --identity NAME  the person (a name, or a {GUID})\n" + fpctl::kFingerHelp +
         "  --all            remove every enrolled finger\n"
         "  --yes            do not ask before removing every enrolled finger\n"
         "  --json[=FILE]    one JSON object (outcome, deleted) on standard output, or into FILE\n",
     &RunDelete}};

}  // namespace

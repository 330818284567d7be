// fpctl list: the enrolled fingers in the template database.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "host/storage/identity_key.h"
#include "tools/fpctl/cli.h"
#include "tools/fpctl/json.h"
#include "tools/fpctl/support_service.h"

namespace {

// Lists the enrolled fingers of a template database as a table, as JSON or both. RunList opens the
// session, reads the records into one vector and makes both forms from it. A default database that
// does not exist yet is shown as an empty list, not as an error. PrintTable and the JSON share
// UtcTime, so a record's time reads the same in both.
const char* kName = "list";

// Turns seconds since 1970 into UTC text: 0 gives "1970-01-01 00:00:00". A four-digit year makes
// 19 characters, which fits the buffer and the table's time column.
std::string UtcTime(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// The table, its name column as wide as the widest name (in terminal columns, so that long
// and non-ASCII names keep the columns straight).
void PrintTable(const std::vector<host::StoredRecord>& records) {
  // Same order as records, so names[i] belongs to records[i] in the second pass. Two passes are
  // needed because the width has to be known before the header is printed.
  std::vector<std::string> names;
  // The length of the heading NAME, so the column is never narrower than its title.
  std::size_t width = 4;
  for (const auto& r : records) {
    names.push_back(fpctl::PrintableName(r.identity, r.payloadBlob));
    width = std::max(width, fpctl::DisplayWidth(names.back()));
  }
  // The name is padded by PadRight because a printf field width counts bytes, which would shift
  // rows with non-ASCII names.
  std::printf("%s  %-12s %9s  %-19s  %s\n", fpctl::PadRight("NAME", width).c_str(), "FINGER", "TEMPLATE",
              "ENROLLED (UTC)", "IDENTITY");
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    // Seven digits, a space and the B make nine columns, the width of the TEMPLATE heading. A
    // change to one format string needs the same change in the other.
    std::printf("%s  %-12s %7zu B  %-19s  %s\n", fpctl::PadRight(names[i], width).c_str(),
                fpctl::FingerName(r.subFactor).c_str(), r.templateSize, UtcTime(r.createdUnixSeconds).c_str(),
                host::FormatIdentity(r.identity).c_str());
  }
}

int RunList(std::vector<std::string> argv) {
  fpctl::Args args(std::move(argv), {"db"}, {}, {"json"});
  if (!args.ok()) return fpctl::UsageError(kName, args.error());
  if (!args.positional().empty())
    return fpctl::UsageError(kName, "unexpected argument '" + fpctl::Printable(args.positional()[0]) + "'");
  std::string error;
  const auto target = fpctl::JsonTarget(args);
  if (target && !fpctl::CheckOutputPath(*target, error)) return fpctl::UsageError(kName, "--json: " + error);
  fpctl::ServiceSession session;
  std::vector<host::StoredRecord> records;
  HRESULT hr = fpctl::OpenSession(args, false, false, session, error);
  // The default database that was never made holds nobody; looking does not create it.
  const bool none = hr == WINBIO_E_DATABASE_CANT_FIND && !args.has("db");
  // A missing file named with --db is still an error; just the default path may be absent.
  if (FAILED(hr) && !none) return fpctl::Fail(kName, fpctl::ExitCodeOf(hr), error);
  if (!none) {
    hr = session.database->List(records);
    if (FAILED(hr))
      return fpctl::Fail(kName, fpctl::ExitCodeOf(hr),
                         "cannot read " + fpctl::Printable(session.databasePath) + ": " + fpctl::Explain(hr));
  }
  // Without an open session the path comes from the default, so that the user still learns where
  // the database would be.
  const std::string path = none ? fpctl::DefaultDatabasePath() : session.databasePath;
  if (target) {
    fpctl::JsonArray list;
    for (const auto& r : records) {
      // The JSON takes the name from DisplayName, while the table uses PrintableName, meant for a
      // terminal.
      list.raw(fpctl::JsonObject()
                   .text("name", fpctl::DisplayName(r.identity, r.payloadBlob))
                   .number("finger", r.subFactor)
                   .text("finger_name", fpctl::FingerName(r.subFactor))
                   .number("template_bytes", r.templateSize)
                   .number("enrolled_unix", r.createdUnixSeconds)
                   .text("enrolled_utc", UtcTime(r.createdUnixSeconds))
                   .text("identity", host::FormatIdentity(r.identity))
                   .str());
    }
    // The exists flag tells a database that was never made from one that holds no records; both
    // give an empty list.
    const std::string json =
        fpctl::JsonObject().text("database", path).flag("exists", !none).raw("records", list.str()).str();
    if (!fpctl::WriteJson(*target, json, error)) return fpctl::Failure(kName, error);
    if (fpctl::JsonToStdout(target)) return fpctl::kExitOk;
  }
  if (!records.empty()) PrintTable(records);
  // Counts other than 1 take the plural, 0 included.
  std::printf("%zu enrolled finger%s in %s%s\n", records.size(), records.size() == 1 ? "" : "s",
              fpctl::Printable(path).c_str(), none ? " (no database there yet)" : "");
  return fpctl::kExitOk;
}

const fpctl::Registration reg{
    {kName, "list the enrolled fingers",
     std::string("usage: fpctl list [--db FILE] [--json[=FILE]]\n\n") + fpctl::kDatabaseHelp +
         "  --json[=FILE]  one JSON object (database, exists, records) on standard output, or\n"
         "                 into FILE\n",
     &RunList}};

}  // namespace

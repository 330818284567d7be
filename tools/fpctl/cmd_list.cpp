// fpctl list: the enrolled fingers in the template database.
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "host/storage/identity_key.h"
#include "tools/fpctl/cli.h"
#include "tools/fpctl/support_service.h"

namespace {

const char* kName = "list";

std::string UtcTime(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

int RunList(std::vector<std::string> argv) {
  fpctl::Args args(std::move(argv), {"db"}, {});
  if (!args.ok()) return fpctl::UsageError(kName, args.error());
  if (!args.positional().empty()) return fpctl::UsageError(kName, "unexpected argument '" + args.positional()[0] + "'");
  fpctl::ServiceSession session;
  std::string error;
  HRESULT hr = fpctl::OpenSession(args, false, false, session, error);
  if (FAILED(hr)) return fpctl::Report(kName, error, hr);
  std::vector<host::StoredRecord> records;
  hr = session.database->List(records);
  if (FAILED(hr)) return fpctl::Report(kName, "cannot read " + session.databasePath, hr);
  if (!records.empty())
    std::printf("%-24s %6s %9s  %-19s  %s\n", "NAME", "FINGER", "TEMPLATE", "ENROLLED (UTC)", "IDENTITY");
  for (const auto& r : records) {
    std::printf("%-24s %6u %7zu B  %-19s  %s\n", fpctl::DisplayName(r.identity, r.payloadBlob).c_str(),
                static_cast<unsigned>(r.subFactor), r.templateSize, UtcTime(r.createdUnixSeconds).c_str(),
                host::FormatIdentity(r.identity).c_str());
  }
  return fpctl::Report(kName,
                       std::to_string(records.size()) + " enrolled finger" + (records.size() == 1 ? "" : "s") + " in " +
                           session.databasePath,
                       hr);
}

const fpctl::Registration reg{{kName, "list the enrolled fingers",
                               std::string("usage: fpctl list [--db FILE]\n\n") + fpctl::kDatabaseHelp, &RunList}};

}  // namespace

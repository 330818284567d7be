// Helpers of the enroll, verify, identify, list and delete commands: the engine plug-in (found
// as plugin_path.h says; --engine FILE where the command takes it), the template database, identities from names,
// samples from image files, and the one-line outcome.
//
// Samples reach the service through a host::SampleSource, so a command can take them from
// image files today and from a sensor capture tomorrow without changing its flow.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/service/engine_module.h"
#include "host/service/service_pipeline.h"
#include "host/storage/record_database.h"
#include "tools/fpctl/cli.h"
#include "tools/fpctl/json.h"
#include "tools/fpctl/outcome.h"

namespace fpctl {

// $XDG_DATA_HOME/fpctl/fingerprints.db, or ~/.local/share/fpctl/fingerprints.db.
std::string DefaultDatabasePath();

// "{GUID}" names that GUID; any other name maps to a GUID derived from the name (the same
// name gives the same identity everywhere).
WINBIO_IDENTITY IdentityFromName(const std::string& name);

// Reads the images and builds one capture sample of each (500 ppi assumed). On failure
// returns false with "cannot read FILE: reason" in error.
bool SamplesFromImages(const std::vector<std::string>& paths, std::vector<host::Bytes>& samples, std::string& error);

// An engine attached to a pipeline with the template database opened into it.
struct ServiceSession {
  std::unique_ptr<host::EngineModule> engine;
  std::unique_ptr<host::ServicePipeline> pipeline;
  std::unique_ptr<host::RecordDatabase> ownDatabase;  // when opened without the engine
  host::RecordDatabase* database = nullptr;
  std::string databasePath;
};

// Opens the database given by --db (the default one when absent). A database that does not
// exist is created only when `create` (the default one with its folder, readable by its
// owner only); otherwise the open fails with WINBIO_E_DATABASE_CANT_FIND and nothing is
// created. withEngine = false opens the database alone (list, delete).
HRESULT OpenSession(const Args& args, bool create, bool withEngine, ServiceSession& session, std::string& error);

// --finger N or NAME: 1..10 or right-thumb, right-index, right-middle, right-ring,
// right-little, left-thumb .. left-little ("-", "_" or a space between, any case).
bool FingerOption(Args& args, bool required, WINBIO_BIOMETRIC_SUBTYPE& finger, std::string& error);
std::optional<WINBIO_BIOMETRIC_SUBTYPE> ParseFinger(std::string_view text);
// "right-index" for 2; "finger N" for positions without a name.
std::string FingerName(WINBIO_BIOMETRIC_SUBTYPE finger);
// "alice right-index", the name made printable.
std::string Subject(const std::string& name, WINBIO_BIOMETRIC_SUBTYPE finger);

// "S_OK (0x00000000)".
std::string Outcome(HRESULT hr);
// Prints "fpctl NAME: message" (with the code under --verbose) and returns the outcome's exit
// code: answers (success, no match, not enrolled, enrolled already) on standard output,
// errors on standard error.
int Report(const std::string& command, const std::string& message, HRESULT hr);

// The outcome of a command that reports one: the line of Report, or, with a --json target,
// the object given completed with outcome (a snake_case key such as "no_match"), message,
// code and exit_code (the line then still goes to the terminal unless the JSON does).
// Returns the exit code.
int ReportOutcome(const std::string& command, const std::optional<std::string>& jsonTarget, JsonObject& json,
                  const char* outcome, const std::string& message, HRESULT hr);

// The name kept as a record's payload, or the identity's readable form when there is none;
// raw bytes, to be shown through Printable.
std::string DisplayName(const WINBIO_IDENTITY& identity, const host::Bytes& payload);
// DisplayName made safe for a terminal.
std::string PrintableName(const WINBIO_IDENTITY& identity, const host::Bytes& payload);

extern const char* const kDatabaseHelp;
extern const char* const kFingerHelp;
extern const char* const kEngineHelp;  // --engine FILE

}  // namespace fpctl

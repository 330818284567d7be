/*
 * Gives the database commands their shared steps: turning names, finger words and image files into
 * engine values, opening the template database, and reporting how a command ended. OpenSession
 * fills a ServiceSession in one of two ways, with an engine pipeline or with the database alone,
 * and callers reach the records through session.database in both. Results travel as HRESULTs until
 * Report or ReportOutcome turns them into a line, optional JSON and an exit code.
 */
#include "tools/fpctl/support_service.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "host/service/sample_builder.h"
#include "host/storage/identity_key.h"
#include "host/storage/storage_adapter.h"
#include "platform/guid.h"
#include "tools/fpctl/plugin_path.h"
#include "tools/imageio/imageio.h"

namespace fpctl {

const char* const kDatabaseHelp =
    "  --db FILE     template database (default: $XDG_DATA_HOME/fpctl/fingerprints.db,\n"
    "                or ~/.local/share/fpctl/fingerprints.db)\n";
const char* const kFingerHelp =
    "  --finger F    finger position 1..10 or its name: 1 right-thumb, 2 right-index,\n"
    "                3 right-middle, 4 right-ring, 5 right-little, 6..10 left-thumb ..\n"
    "                left-little\n";
const char* const kEngineHelp =
    "  --engine FILE    the match engine plug-in (default: $FP_MATCH_ENGINE, else\n"
    "                   libMatchEngine.so next to fpctl or in the library folder)\n";

namespace {

namespace fs = std::filesystem;

// Position n is stored at index n - 1, and both ParseFinger and FingerName rely on that, so
// reordering the names would change which finger a number means.
constexpr const char* kFingerNames[] = {"right-thumb", "right-index", "right-middle", "right-ring", "right-little",
                                        "left-thumb",  "left-index",  "left-middle",  "left-ring",  "left-little"};

// Namespace of name-derived identities: {6F1C2B7A-5D3E-4A8F-9B21-0C4D7E6A5F13}.
constexpr std::uint8_t kNameSpace[16] = {0x6F, 0x1C, 0x2B, 0x7A, 0x5D, 0x3E, 0x4A, 0x8F,
                                         0x9B, 0x21, 0x0C, 0x4D, 0x7E, 0x6A, 0x5F, 0x13};

}  // namespace

std::string DefaultDatabasePath() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  fs::path base;
  // Only an absolute path is accepted; an empty or relative value is treated as unset. With
  // HOME=/home/user the result is then /home/user/.local/share/fpctl/fingerprints.db, and without
  // HOME the path starts at the current folder.
  if (xdg != nullptr && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home != nullptr && *home != '\0' ? home : ".") / ".local" / "share";
  }
  return (base / "fpctl" / "fingerprints.db").string();
}

WINBIO_IDENTITY IdentityFromName(const std::string& name) {
  // A GUID has 36 characters without braces (32 digits and 4 hyphens) and 38 with them. Anything
  // shorter is hashed as a name, even if the parser would accept it.
  if (auto guid = platform::ParseGuid(name); guid && name.size() >= 36) return host::GuidIdentity(*guid);
  // A name-based identifier: SHA-1 of a fixed namespace and the name, version 5 bits set.
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  // The namespace goes in before the name, and the name is hashed byte for byte, so "Alice" and
  // "alice" are different identities. Changing the namespace, the order or the hash would give
  // every name a new identity, and records stored under the old one would no longer be found by
  // name.
  EVP_DigestUpdate(ctx, kNameSpace, sizeof kNameSpace);
  EVP_DigestUpdate(ctx, name.data(), name.size());
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  // Only the first 16 of the 20 digest bytes are used. The high half of byte 6 becomes the
  // version, so 0xC7 turns into 0x57, and the top two bits of byte 8 become binary 10, so 0xC7
  // turns into 0x87.
  digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0F) | 0x50);
  digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3F) | 0x80);
  GUID guid;
  // The fields are put together from the most significant byte down, so digest bytes 12 34 56 78
  // give Data1 0x12345678 whatever the machine's byte order, and the GUID prints in digest order.
  guid.Data1 =
      (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) | (std::uint32_t{digest[2]} << 8) | digest[3];
  guid.Data2 = static_cast<std::uint16_t>((digest[4] << 8) | digest[5]);
  guid.Data3 = static_cast<std::uint16_t>((digest[6] << 8) | digest[7]);
  std::memcpy(guid.Data4, digest + 8, 8);
  return host::GuidIdentity(guid);
}

// Stops at the first image that fails. Samples built before it stay in the vector, so it is to be
// used only when the result is true.
bool SamplesFromImages(const std::vector<std::string>& paths, std::vector<host::Bytes>& samples, std::string& error) {
  samples.clear();
  for (const auto& path : paths) {
    imageio::GreyImage image;
    std::string reason;
    if (!imageio::ReadImage(path, image, reason)) {
      // The reader names the file in its reason.
      error = Printable(reason.find(path) != std::string::npos ? reason : path + ": " + reason);
      return false;
    }
    host::Bytes sample = host::BuildSample(image.pixels, image.width, image.height);
    if (sample.empty()) {
      error = "cannot use " + Printable(path) + ": a " + std::to_string(image.width) + "x" +
              std::to_string(image.height) + " image does not fit a capture record";
      return false;
    }
    samples.push_back(std::move(sample));
  }
  return true;
}

HRESULT OpenSession(const Args& args, bool create, bool withEngine, ServiceSession& session, std::string& error) {
  const auto given = args.get("db");
  std::string path = given ? *given : DefaultDatabasePath();
  std::error_code ec;
  // A folder is made only for the default path; with --db the folder has to exist already.
  if (!given && create && !fs::exists(path, ec)) {
    // The default folder, private like the database it holds.
    const fs::path folder = fs::path(path).parent_path();
    fs::create_directories(folder.parent_path(), ec);
    // The parents get the usual permissions, but the last folder is made with mkdir so that it has
    // mode 0700 from the start. EEXIST is no error, as the folder may be there without a database;
    // its permissions are then left alone.
    if (!ec && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) ec.assign(errno, std::generic_category());
    if (ec) {
      error = "cannot create " + Printable(folder.string()) + ": " + ec.message();
      return WINBIO_E_DATABASE_CANT_CREATE;
    }
  }
  session.databasePath = path;
  host::StorageOptions options;
  options.path = path;
  options.create = create;
  auto attach = [&](WINBIO_PIPELINE* p) { return host::AttachSqliteStorage(p, options); };
  // Sets the error text and passes the code through, so a failing branch can return it directly.
  // Both lambdas refer to local variables and must not be kept after this function ends.
  auto explain = [&](HRESULT hr) {
    const std::string shown = Printable(path);
    if (hr == WINBIO_E_DATABASE_CANT_FIND)
      error = "there is no template database at " + shown + " (nothing is enrolled yet)";
    else if (hr == WINBIO_E_DATABASE_CORRUPTED)
      error = shown + " is damaged or not a template database";
    else if (hr == WINBIO_E_DATABASE_LOCKED)
      error = shown + " is locked by another program";
    else
      error = "cannot open " + shown + ": " + Words(hr);
    error += VerboseCode(hr);
    return hr;
  };
  if (withEngine) {
    std::string enginePath;
    if (!FindPlugin(kEnginePlugin, args.get("engine", ""), enginePath, error))
      return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    HRESULT hr = host::EngineModule::Load(enginePath, session.engine, error);
    // Load and FindPlugin write their own error text, so explain, which words everything as a
    // database problem, is not used for them.
    if (FAILED(hr)) return hr;
    hr = host::ServicePipeline::Create(*session.engine, attach, session.pipeline);
    if (FAILED(hr)) return explain(hr);
    // This pointer is borrowed from the pipeline and is valid only while the pipeline lives.
    // ServiceSession declares the engine before the pipeline, so the engine is destroyed after it.
    session.database = host::AttachedDatabase(session.pipeline->get());
    return S_OK;
  }
  // Management needs no engine: the database alone.
  const HRESULT hr = host::RecordDatabase::Open(options, session.ownDatabase);
  if (FAILED(hr)) return explain(hr);
  // Here the session owns the database itself, and engine and pipeline are left unset.
  session.database = session.ownDatabase.get();
  return S_OK;
}

std::optional<WINBIO_BIOMETRIC_SUBTYPE> ParseFinger(std::string_view text) {
  // The limit of two digits keeps stoi from overflowing. "07" gives 7, "0" and "11" are refused,
  // and "123" goes on to the names and matches none.
  if (!text.empty() && text.size() <= 2 &&
      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const int n = std::stoi(std::string(text));
    if (n >= 1 && n <= 10) return static_cast<WINBIO_BIOMETRIC_SUBTYPE>(n);
    return std::nullopt;
  }
  // Case and separators are evened out before the lookup: "Right_Index" becomes "right-index",
  // found at index 1, which gives 2. The cast to unsigned char is needed because tolower is
  // undefined for negative values.
  std::string name;
  for (char c : text)
    name += (c == '_' || c == ' ') ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (int i = 0; i < 10; ++i)
    if (name == kFingerNames[i]) return static_cast<WINBIO_BIOMETRIC_SUBTYPE>(i + 1);
  return std::nullopt;
}

std::string FingerName(WINBIO_BIOMETRIC_SUBTYPE finger) {
  if (finger >= 1 && finger <= 10) return kFingerNames[finger - 1];
  return "finger " + std::to_string(finger);
}

std::string Subject(const std::string& name, WINBIO_BIOMETRIC_SUBTYPE finger) {
  return Printable(name) + " " + FingerName(finger);
}

bool FingerOption(Args& args, bool required, WINBIO_BIOMETRIC_SUBTYPE& finger, std::string& error) {
  const auto text = args.get("finger");
  if (!text) {
    if (required) error = "--finger is required (1..10, or a name such as right-index)";
    // A missing option sets the finger to WINBIO_SUBTYPE_ANY whether or not it is required, while
    // a value that does not parse leaves the caller's variable untouched.
    finger = WINBIO_SUBTYPE_ANY;
    return !required;
  }
  const auto parsed = ParseFinger(*text);
  if (!parsed) {
    error = "--finger takes a position from 1 to 10 or a name such as right-index, not '" + Printable(*text) + "'";
    return false;
  }
  finger = *parsed;
  return true;
}

std::string Outcome(HRESULT hr) {
  return std::string(HResultName(hr)) + " (" + Hex(static_cast<std::uint32_t>(hr)) + ")";
}

int Report(const std::string& command, const std::string& message, HRESULT hr) {
  const ExitCode code = ExitCodeOf(hr);
  // Earlier output is flushed first so that it stays ahead of a line sent to standard error when
  // both streams end in the same place.
  std::fflush(stdout);
  std::fprintf(IsAnswer(code) ? stdout : stderr, "fpctl %s: %s%s\n", command.c_str(), message.c_str(),
               VerboseCode(hr).c_str());
  std::fflush(stdout);
  return code;
}

int ReportOutcome(const std::string& command, const std::optional<std::string>& jsonTarget, JsonObject& json,
                  const char* outcome, const std::string& message, HRESULT hr) {
  if (!jsonTarget) return Report(command, message, hr);
  const ExitCode code = ExitCodeOf(hr);
  json.text("outcome", outcome).text("message", message).text("code", Hex(static_cast<std::uint32_t>(hr)));
  json.number("exit_code", static_cast<int>(code));
  std::string error;
  // If the JSON cannot be written, the exit code is that of this failure and no longer that of the
  // command's own outcome.
  if (!WriteJson(*jsonTarget, json.str(), error)) return Failure(command, error);
  // With the JSON on standard output the plain line is left out, so a program reading that stream
  // gets nothing but the object.
  if (!JsonToStdout(jsonTarget)) Report(command, message, hr);
  return code;
}

std::string DisplayName(const WINBIO_IDENTITY& identity, const host::Bytes& payload) {
  // The payload is copied by its length, so zero bytes inside it are kept.
  if (!payload.empty()) return std::string(payload.begin(), payload.end());
  return host::FormatIdentity(identity);
}

std::string PrintableName(const WINBIO_IDENTITY& identity, const host::Bytes& payload) {
  return Printable(DisplayName(identity, payload));
}

}  // namespace fpctl

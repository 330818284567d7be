#include "tools/fpctl/support_service.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "host/service/sample_builder.h"
#include "host/storage/identity_key.h"
#include "host/storage/storage_adapter.h"
#include "platform/guid.h"
#include "tools/imageio/imageio.h"

namespace fpctl {

const char* const kDatabaseHelp =
    "  --db FILE     template database (default: $XDG_DATA_HOME/fpctl/fingerprints.db,\n"
    "                or ~/.local/share/fpctl/fingerprints.db)\n";
const char* const kFingerHelp =
    "  --finger N    finger position 1..10: 1 right thumb, 2 right index, 3 right middle,\n"
    "                4 right ring, 5 right little, 6..10 the same on the left hand\n";

namespace {

namespace fs = std::filesystem;

// Namespace of name-derived identities: {6F1C2B7A-5D3E-4A8F-9B21-0C4D7E6A5F13}.
constexpr std::uint8_t kNameSpace[16] = {0x6F, 0x1C, 0x2B, 0x7A, 0x5D, 0x3E, 0x4A, 0x8F,
                                         0x9B, 0x21, 0x0C, 0x4D, 0x7E, 0x6A, 0x5F, 0x13};

}  // namespace

std::string EngineLibraryPath() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "libMatchEngine.so";
  return (self.parent_path().parent_path() / "lib" / "libMatchEngine.so").string();
}

std::string DefaultDatabasePath() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  fs::path base;
  if (xdg != nullptr && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home != nullptr && *home != '\0' ? home : ".") / ".local" / "share";
  }
  return (base / "fpctl" / "fingerprints.db").string();
}

WINBIO_IDENTITY IdentityFromName(const std::string& name) {
  if (auto guid = platform::ParseGuid(name); guid && name.size() >= 36) return host::GuidIdentity(*guid);
  // A name-based identifier: SHA-1 of a fixed namespace and the name, version 5 bits set.
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  EVP_DigestUpdate(ctx, kNameSpace, sizeof kNameSpace);
  EVP_DigestUpdate(ctx, name.data(), name.size());
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0F) | 0x50);
  digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3F) | 0x80);
  GUID guid;
  guid.Data1 =
      (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) | (std::uint32_t{digest[2]} << 8) | digest[3];
  guid.Data2 = static_cast<std::uint16_t>((digest[4] << 8) | digest[5]);
  guid.Data3 = static_cast<std::uint16_t>((digest[6] << 8) | digest[7]);
  std::memcpy(guid.Data4, digest + 8, 8);
  return host::GuidIdentity(guid);
}

bool SamplesFromImages(const std::vector<std::string>& paths, std::vector<host::Bytes>& samples, std::string& error) {
  samples.clear();
  for (const auto& path : paths) {
    imageio::GreyImage image;
    std::string reason;
    if (!imageio::ReadImage(path, image, reason)) {
      error = "cannot read " + path + ": " + reason;
      return false;
    }
    host::Bytes sample = host::BuildSample(image.pixels, image.width, image.height);
    if (sample.empty()) {
      error = "cannot use " + path + ": a " + std::to_string(image.width) + "x" + std::to_string(image.height) +
              " image does not fit a capture record";
      return false;
    }
    samples.push_back(std::move(sample));
  }
  return true;
}

HRESULT OpenSession(const Args& args, bool create, bool withEngine, ServiceSession& session, std::string& error) {
  const auto given = args.get("db");
  std::string path = given ? *given : DefaultDatabasePath();
  if (!given) {
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    if (ec) {
      error = "cannot create " + fs::path(path).parent_path().string() + ": " + ec.message();
      return WINBIO_E_DATABASE_CANT_CREATE;
    }
    create = true;
  }
  session.databasePath = path;
  host::StorageOptions options;
  options.path = path;
  options.create = create;
  auto attach = [&](WINBIO_PIPELINE* p) { return host::AttachSqliteStorage(p, options); };
  auto explain = [&](HRESULT hr) {
    if (hr == WINBIO_E_DATABASE_CANT_FIND)
      error = "no template database at " + path;
    else if (hr == WINBIO_E_DATABASE_CORRUPTED)
      error = path + " is damaged or not a template database";
    else if (hr == WINBIO_E_DATABASE_LOCKED)
      error = path + " is locked by another program";
    else
      error = "cannot open " + path;
    return hr;
  };
  if (withEngine) {
    HRESULT hr = host::EngineModule::Load(EngineLibraryPath(), session.engine, error);
    if (FAILED(hr)) return hr;
    hr = host::ServicePipeline::Create(*session.engine, attach, session.pipeline);
    if (FAILED(hr)) return explain(hr);
    session.database = host::AttachedDatabase(session.pipeline->get());
    return S_OK;
  }
  // Management needs no engine: the database alone.
  const HRESULT hr = host::RecordDatabase::Open(options, session.ownDatabase);
  if (FAILED(hr)) return explain(hr);
  session.database = session.ownDatabase.get();
  return S_OK;
}

bool FingerOption(Args& args, bool required, WINBIO_BIOMETRIC_SUBTYPE& finger, std::string& error) {
  if (!args.has("finger")) {
    if (required) error = "--finger N is required (1..10)";
    finger = WINBIO_SUBTYPE_ANY;
    return !required;
  }
  const long long n = args.getInt("finger", 0, 1, 10);
  if (!args.ok()) {
    error = args.error();
    return false;
  }
  finger = static_cast<WINBIO_BIOMETRIC_SUBTYPE>(n);
  return true;
}

std::string Outcome(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  return std::string(HResultName(hr)) + " (" + code + ")";
}

int Report(const std::string& command, const std::string& message, HRESULT hr) {
  std::printf("fpctl %s: %s: %s\n", command.c_str(), message.c_str(), Outcome(hr).c_str());
  std::fflush(stdout);
  return SUCCEEDED(hr) ? 0 : 1;
}

std::string DisplayName(const WINBIO_IDENTITY& identity, const host::Bytes& payload) {
  if (!payload.empty()) return std::string(payload.begin(), payload.end());
  return host::FormatIdentity(identity);
}

}  // namespace fpctl

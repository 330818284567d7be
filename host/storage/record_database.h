// The template database on SQLite: one table of records (identity, subfactor, template,
// payload, creation time). The file is opened in write-ahead-log mode with full syncs, so a
// reader never waits for a writer and a crash loses no committed change; every change runs
// in its own transaction and every value is a bound parameter.
//
// Results are WinBio outcomes: WINBIO_E_DATABASE_LOCKED when another connection holds the
// write lock beyond the busy timeout, WINBIO_E_DATABASE_CANT_FIND for a missing file that
// may not be created, WINBIO_E_DATABASE_CORRUPTED for a damaged file or a file of another
// format, WINBIO_E_DATABASE_NO_RESULTS for an empty query.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/hresult.h"
#include "platform/winbio_types.h"

struct sqlite3;

namespace host {

inline constexpr const char* kInMemoryDatabase = ":memory:";

struct StorageOptions {
  std::string path;          // a file, or ":memory:" for a private in-memory database
  bool create = true;        // create the file (not its folder) when it is missing
  int busyTimeoutMs = 5000;  // how long to wait for another writer
};

struct StoredRecord {
  std::int64_t id = 0;  // insertion order
  WINBIO_IDENTITY identity{};
  WINBIO_BIOMETRIC_SUBTYPE subFactor = 0;
  std::vector<std::uint8_t> templateBlob;  // empty in List()
  std::size_t templateSize = 0;
  std::vector<std::uint8_t> payloadBlob;
  std::int64_t createdUnixSeconds = 0;
};

class RecordDatabase {
 public:
  static HRESULT Open(const StorageOptions& options, std::unique_ptr<RecordDatabase>& database);
  ~RecordDatabase();
  RecordDatabase(const RecordDatabase&) = delete;
  RecordDatabase& operator=(const RecordDatabase&) = delete;

  // Adds one record. A GUID or SID identity, a real subfactor (not WINBIO_SUBTYPE_ANY) and a
  // non-empty template are required (E_INVALIDARG otherwise); a record with the same
  // identity and subfactor is refused with WINBIO_E_DUPLICATE_ENROLLMENT.
  HRESULT Add(const WINBIO_IDENTITY& identity, WINBIO_BIOMETRIC_SUBTYPE subFactor, const std::uint8_t* templateBlob,
              std::size_t templateSize, const std::uint8_t* payloadBlob, std::size_t payloadSize);

  // Records of one identity (a wildcard identity matches all) and subfactor
  // (WINBIO_SUBTYPE_ANY matches all), in insertion order.
  HRESULT QueryBySubject(const WINBIO_IDENTITY& identity, WINBIO_BIOMETRIC_SUBTYPE subFactor,
                         std::vector<StoredRecord>& records);
  // Every record of a subfactor (WINBIO_SUBTYPE_ANY: every record), in insertion order.
  HRESULT QueryByContent(WINBIO_BIOMETRIC_SUBTYPE subFactor, std::vector<StoredRecord>& records);

  // All records without their template bytes (payloads included), in insertion order;
  // an empty database gives S_OK and no records.
  HRESULT List(std::vector<StoredRecord>& records);
  HRESULT Count(std::size_t& count);

  // Deletes the records of an identity and subfactor (WINBIO_SUBTYPE_ANY: all its
  // subfactors); WINBIO_E_DATABASE_NO_SUCH_RECORD when none matched.
  HRESULT Delete(const WINBIO_IDENTITY& identity, WINBIO_BIOMETRIC_SUBTYPE subFactor, std::size_t* deleted = nullptr);
  HRESULT DeleteAll(std::size_t* deleted = nullptr);

  const std::string& path() const { return path_; }

 private:
  RecordDatabase(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  HRESULT Prepare();
  HRESULT Select(const std::string& where, const std::vector<std::int64_t>& ints, const std::vector<std::uint8_t>* key,
                 bool withTemplates, std::vector<StoredRecord>& records);
  HRESULT Change(const char* sql, const std::vector<std::int64_t>& ints, const std::vector<std::uint8_t>* key,
                 std::size_t* changed);

  sqlite3* db_;
  std::string path_;
};

// The WinBio code for an SQLite result code; fallback for codes without a closer match.
HRESULT DatabaseResult(int sqliteCode, HRESULT fallback);

}  // namespace host

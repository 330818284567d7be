/*
 * Keeps enrolled templates in an SQLite file and turns SQLite's answers into WinBio codes. Open
 * creates or finds the file, sets up the connection and lets Prepare check or stamp the format
 * before a caller gets the object. Reads then go through Select, which rebuilds and validates each
 * row, while inserts and deletes run inside InTransaction. Statements bind their integers first
 * and the identity key last, so the parameter numbers in the SQL text must follow that order.
 */
#include "host/storage/record_database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "host/storage/identity_key.h"

namespace host {
namespace {

// Marks a file as ours ("FPDB"), with the version of the record table.
constexpr int kApplicationId = 0x46504442;
// Prepare accepts exactly this version and has no upgrade step, so raising the number makes
// existing files unreadable until one is added.
constexpr int kSchemaVersion = 1;

// The UNIQUE clause is what makes Add refuse a second record for the same identity and subfactor;
// no query looks for one beforehand. AUTOINCREMENT never reuses an id, even after deletions, so
// ordering by id is insertion order.
constexpr const char* kCreateSchema =
    "CREATE TABLE IF NOT EXISTS records ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " identity_type INTEGER NOT NULL,"
    " identity BLOB NOT NULL,"
    " subfactor INTEGER NOT NULL,"
    " template BLOB NOT NULL,"
    " payload BLOB NOT NULL,"
    " created INTEGER NOT NULL,"
    " UNIQUE (identity_type, identity, subfactor));";

// Select reads these columns by position, 0 to 6, and appends the template as column 7. A change
// of order here must be repeated there.
constexpr const char* kColumns = "id, identity_type, identity, subfactor, payload, created, length(template)";

// A prepared statement released with its scope.
class Statement {
 public:
  // If preparing fails, stmt_ stays null, which sqlite3_finalize accepts. Callers check prepared()
  // before they bind or step.
  Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  int prepared() const { return rc_; }
  sqlite3_stmt* get() const { return stmt_; }
  int bindInt(int index, std::int64_t value) { return Bound(sqlite3_bind_int64(stmt_, index, value)); }
  int bindBlob(int index, const std::uint8_t* data, std::size_t size) {
    // Binding a null data pointer would store NULL and break the NOT NULL rule on payload. A
    // zero-length zeroblob stores an empty blob instead.
    if (size == 0) return Bound(sqlite3_bind_zeroblob(stmt_, index, 0));
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's buffer need not outlive the
    // bind.
    return Bound(sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT));
  }
  // A parameter that could not be bound (out of memory) would run the statement with NULL in
  // its place: a query would find nothing and a change would hit a constraint. The step
  // answers the binding's failure instead.
  int step() { return bindRc_ != SQLITE_OK ? bindRc_ : sqlite3_step(stmt_); }

 private:
  int Bound(int rc) {
    // The first failure is kept, so a later successful bind cannot hide it from step().
    if (rc != SQLITE_OK && bindRc_ == SQLITE_OK) bindRc_ = rc;
    return rc;
  }

  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_ERROR;
  int bindRc_ = SQLITE_OK;
};

int Exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

int ReadIntPragma(sqlite3* db, const char* sql, int& value) {
  Statement st(db, sql);
  if (st.prepared() != SQLITE_OK) return st.prepared();
  const int rc = st.step();
  if (rc == SQLITE_ROW) {
    value = sqlite3_column_int(st.get(), 0);
    return SQLITE_OK;
  }
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Runs body inside BEGIN IMMEDIATE ... COMMIT; rolls back when body or the commit fails.
template <typename Body>
int InTransaction(sqlite3* db, Body body) {
  // IMMEDIATE takes the write lock at once, so waiting for another writer happens here, before
  // body has done any work.
  int rc = Exec(db, "BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) return rc;
  rc = body();
  if (rc == SQLITE_OK) rc = Exec(db, "COMMIT");
  // The rollback's own result is dropped so that the caller sees the error that caused it.
  if (rc != SQLITE_OK) Exec(db, "ROLLBACK");
  return rc;
}

bool FileExists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

std::vector<std::uint8_t> ColumnBlob(sqlite3_stmt* st, int column) {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, column));
  const int size = sqlite3_column_bytes(st, column);
  // SQLite returns a null pointer for a zero-length blob as well as for NULL; both become an empty
  // vector.
  if (data == nullptr || size <= 0) return {};
  return std::vector<std::uint8_t>(data, data + size);
}

}  // namespace

// The low byte holds the primary code, so masking folds extended codes into their family:
// SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xFF is 5, SQLITE_BUSY. Callers pass a fallback that fits
// the operation, such as a read or a write error.
HRESULT DatabaseResult(int sqliteCode, HRESULT fallback) {
  switch (sqliteCode & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return S_OK;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return WINBIO_E_DATABASE_LOCKED;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return WINBIO_E_DATABASE_CORRUPTED;
    case SQLITE_FULL:
      return WINBIO_E_DATABASE_FULL;
    case SQLITE_CANTOPEN:
      return WINBIO_E_DATABASE_CANT_OPEN;
    case SQLITE_NOMEM:
      return E_OUTOFMEMORY;
    default:
      return fallback;
  }
}

// The caller's pointer is emptied first and filled only after Prepare succeeds, so a failure never
// hands out a half-prepared database.
HRESULT RecordDatabase::Open(const StorageOptions& options, std::unique_ptr<RecordDatabase>& database) {
  database.reset();
  if (options.path.empty()) return E_INVALIDARG;
  const bool inMemory = options.path == kInMemoryDatabase;
  // Without this check a missing file would surface from SQLite as a general failure to open.
  if (!inMemory && !options.create && !FileExists(options.path)) return WINBIO_E_DATABASE_CANT_FIND;
  // The records are biometric data: a new file is made readable by its owner only (SQLite
  // gives its journal and write-ahead log the database file's permissions).
  if (!inMemory && options.create && !FileExists(options.path)) {
    const int fd = ::open(options.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // EEXIST means another process created the file after the check above, and opening simply goes
    // on with that file. An empty file is a valid new database to SQLite.
    if (fd < 0 && errno != EEXIST) return WINBIO_E_DATABASE_CANT_CREATE;
    if (fd >= 0) ::close(fd);
  }

  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | (options.create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_FULLMUTEX;
  const int rc = sqlite3_open_v2(options.path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails, and it must be closed. Closing null
    // does nothing.
    sqlite3_close(db);
    if ((rc & 0xFF) == SQLITE_CANTOPEN) {
      return options.create ? WINBIO_E_DATABASE_CANT_CREATE : WINBIO_E_DATABASE_CANT_OPEN;
    }
    return DatabaseResult(rc, WINBIO_E_DATABASE_CANT_OPEN);
  }
  sqlite3_extended_result_codes(db, 1);
  // Zero turns waiting off, so a negative option means a busy database is reported immediately.
  sqlite3_busy_timeout(db, options.busyTimeoutMs > 0 ? options.busyTimeoutMs : 0);

  // The object owns the connection from here on, so the early return below closes it through the
  // destructor.
  std::unique_ptr<RecordDatabase> opened(new RecordDatabase(db, options.path));
  const HRESULT hr = opened->Prepare();
  if (FAILED(hr)) return hr;
  database = std::move(opened);
  return S_OK;
}

RecordDatabase::~RecordDatabase() {
  sqlite3_close(db_);
}

// Decides whether the file is new, ours or foreign. Both the application id and the schema must be
// empty before anything is created, so a foreign database that has tables but no id is not
// stamped; it fails the final check as corrupted.
HRESULT RecordDatabase::Prepare() {
  int applicationId = 0;
  int rc = ReadIntPragma(db_, "PRAGMA application_id", applicationId);
  if (rc != SQLITE_OK) return DatabaseResult(rc, WINBIO_E_DATABASE_CANT_OPEN);
  int tableCount = 0;
  rc = ReadIntPragma(db_, "SELECT count(*) FROM sqlite_master", tableCount);
  if (rc != SQLITE_OK) return DatabaseResult(rc, WINBIO_E_DATABASE_CANT_OPEN);

  // The journal mode is switched outside any transaction; in memory it stays "memory".
  rc = Exec(db_, "PRAGMA journal_mode=WAL");
  if (rc != SQLITE_OK) return DatabaseResult(rc, WINBIO_E_DATABASE_CANT_OPEN);
  rc = Exec(db_, "PRAGMA synchronous=FULL");
  if (rc != SQLITE_OK) return DatabaseResult(rc, WINBIO_E_DATABASE_CANT_OPEN);

  if (applicationId == 0 && tableCount == 0) {
    // Table and stamp are committed together, so an interrupted creation leaves the file empty and
    // the next Open starts again. If two processes both saw an empty file, the second waits for
    // the lock, finds the table through IF NOT EXISTS and writes the same stamp.
    rc = InTransaction(db_, [&] {
      int r = Exec(db_, kCreateSchema);
      if (r != SQLITE_OK) return r;
      const std::string stamp = "PRAGMA application_id=" + std::to_string(kApplicationId) +
                                "; PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";";
      return Exec(db_, stamp.c_str());
    });
    if (rc != SQLITE_OK) return DatabaseResult(rc, WINBIO_E_DATABASE_CANT_CREATE);
    // The local still holds the 0 read before stamping, and the check below compares it with the
    // expected id.
    ReadIntPragma(db_, "PRAGMA application_id", applicationId);
  }
  int version = 0;
  rc = ReadIntPragma(db_, "PRAGMA user_version", version);
  if (rc != SQLITE_OK) return DatabaseResult(rc, WINBIO_E_DATABASE_CANT_OPEN);
  if (applicationId != kApplicationId || version != kSchemaVersion) return WINBIO_E_DATABASE_CORRUPTED;
  return S_OK;
}

HRESULT RecordDatabase::Add(const WINBIO_IDENTITY& identity, WINBIO_BIOMETRIC_SUBTYPE subFactor,
                            const std::uint8_t* templateBlob, std::size_t templateSize, const std::uint8_t* payloadBlob,
                            std::size_t payloadSize) {
  std::vector<std::uint8_t> key;
  if (!IdentityKey(identity, key) || subFactor == WINBIO_SUBTYPE_ANY) return E_INVALIDARG;
  if (templateBlob == nullptr || templateSize == 0) return E_INVALIDARG;
  // A null payload is accepted when its size is 0 and is stored as an empty blob.
  if (payloadBlob == nullptr && payloadSize != 0) return E_INVALIDARG;

  const int rc = InTransaction(db_, [&] {
    Statement st(db_,
                 "INSERT INTO records (identity_type, identity, subfactor, template, payload, created)"
                 " VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (st.prepared() != SQLITE_OK) return st.prepared();
    st.bindInt(1, identity.Type);
    st.bindBlob(2, key.data(), key.size());
    st.bindInt(3, subFactor);
    st.bindBlob(4, templateBlob, templateSize);
    st.bindBlob(5, payloadBlob, payloadSize);
    st.bindInt(6, static_cast<std::int64_t>(std::time(nullptr)));
    const int r = st.step();
    return r == SQLITE_DONE ? SQLITE_OK : r;
  });
  // The input checks and the bind check in step() rule out NULL columns, which leaves the UNIQUE
  // clause as the constraint an insert can break.
  if ((rc & 0xFF) == SQLITE_CONSTRAINT) return WINBIO_E_DUPLICATE_ENROLLMENT;
  return DatabaseResult(rc, WINBIO_E_DATABASE_WRITE_ERROR);
}

// Shared reader behind the queries and List. The where text is pasted into the SQL, so it may hold
// only fixed text and numbered parameters; values travel in ints and key. Parameters count from 1
// through ints, and key takes the next number.
HRESULT RecordDatabase::Select(const std::string& where, const std::vector<std::int64_t>& ints,
                               const std::vector<std::uint8_t>* key, bool withTemplates,
                               std::vector<StoredRecord>& records) {
  records.clear();
  std::string sql = std::string("SELECT ") + kColumns + (withTemplates ? ", template" : "") + " FROM records" + where +
                    " ORDER BY id";
  Statement st(db_, sql.c_str());
  if (st.prepared() != SQLITE_OK) return DatabaseResult(st.prepared(), WINBIO_E_DATABASE_READ_ERROR);
  int index = 1;
  for (std::int64_t v : ints) st.bindInt(index++, v);
  if (key != nullptr) st.bindBlob(index++, key->data(), key->size());

  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    sqlite3_stmt* s = st.get();
    StoredRecord record;
    record.id = sqlite3_column_int64(s, 0);
    const auto type = static_cast<WINBIO_IDENTITY_TYPE>(sqlite3_column_int64(s, 1));
    const std::vector<std::uint8_t> identityKey = ColumnBlob(s, 2);
    // One unreadable row fails the whole query, and the rows gathered so far are dropped so that
    // no caller works with a partial list.
    if (!IdentityFromKey(type, identityKey.data(), identityKey.size(), record.identity)) {
      records.clear();
      return WINBIO_E_DATABASE_CORRUPTED;
    }
    const std::int64_t subFactor = sqlite3_column_int64(s, 3);
    // The range is tested on the 64-bit value because the cast below would wrap: a stored 256
    // would turn into subfactor 0.
    if (subFactor < 0 || subFactor > 0xFF) {
      records.clear();
      return WINBIO_E_DATABASE_CORRUPTED;
    }
    record.subFactor = static_cast<WINBIO_BIOMETRIC_SUBTYPE>(subFactor);
    record.payloadBlob = ColumnBlob(s, 4);
    record.createdUnixSeconds = sqlite3_column_int64(s, 5);
    // The length comes from SQL, so List can report template sizes without loading the templates.
    record.templateSize = static_cast<std::size_t>(sqlite3_column_int64(s, 6));
    if (withTemplates) record.templateBlob = ColumnBlob(s, 7);
    records.push_back(std::move(record));
  }
  if (rc != SQLITE_DONE) {
    records.clear();
    return DatabaseResult(rc, WINBIO_E_DATABASE_READ_ERROR);
  }
  return S_OK;
}

HRESULT RecordDatabase::QueryBySubject(const WINBIO_IDENTITY& identity, WINBIO_BIOMETRIC_SUBTYPE subFactor,
                                       std::vector<StoredRecord>& records) {
  records.clear();
  std::string where;
  std::vector<std::int64_t> ints;
  std::vector<std::uint8_t> key;
  const bool anyIdentity = identity.Type == WINBIO_ID_TYPE_WILDCARD;
  if (!anyIdentity && !IdentityKey(identity, key)) return E_INVALIDARG;
  if (subFactor != WINBIO_SUBTYPE_ANY) {
    where = " WHERE subfactor = ?1";
    ints.push_back(subFactor);
  }
  if (!anyIdentity) {
    // The numbering depends on whether a subfactor came first. With subfactor 2 the text becomes
    // subfactor = ?1 AND identity_type = ?2 AND identity = ?3, with ints {2, type}; with
    // WINBIO_SUBTYPE_ANY, first is 1 and the identity parameters are ?1 and ?2.
    const int first = static_cast<int>(ints.size()) + 1;
    where += (where.empty() ? " WHERE" : " AND");
    where += " identity_type = ?" + std::to_string(first) + " AND identity = ?" + std::to_string(first + 1);
    ints.push_back(identity.Type);
  }
  const HRESULT hr = Select(where, ints, anyIdentity ? nullptr : &key, true, records);
  if (FAILED(hr)) return hr;
  return records.empty() ? WINBIO_E_DATABASE_NO_RESULTS : S_OK;
}

HRESULT RecordDatabase::QueryByContent(WINBIO_BIOMETRIC_SUBTYPE subFactor, std::vector<StoredRecord>& records) {
  std::vector<std::int64_t> ints;
  std::string where;
  if (subFactor != WINBIO_SUBTYPE_ANY) {
    where = " WHERE subfactor = ?1";
    ints.push_back(subFactor);
  }
  const HRESULT hr = Select(where, ints, nullptr, true, records);
  if (FAILED(hr)) return hr;
  return records.empty() ? WINBIO_E_DATABASE_NO_RESULTS : S_OK;
}

HRESULT RecordDatabase::List(std::vector<StoredRecord>& records) {
  return Select("", {}, nullptr, false, records);
}

HRESULT RecordDatabase::Count(std::size_t& count) {
  count = 0;
  int value = 0;
  const int rc = ReadIntPragma(db_, "SELECT count(*) FROM records", value);
  if (rc != SQLITE_OK) return DatabaseResult(rc, WINBIO_E_DATABASE_READ_ERROR);
  count = static_cast<std::size_t>(value);
  return S_OK;
}

// Runs one deleting statement in its own transaction, binding ints and then key in the order
// Select uses.
HRESULT RecordDatabase::Change(const char* sql, const std::vector<std::int64_t>& ints,
                               const std::vector<std::uint8_t>* key, std::size_t* changed) {
  std::size_t count = 0;
  const int rc = InTransaction(db_, [&] {
    Statement st(db_, sql);
    if (st.prepared() != SQLITE_OK) return st.prepared();
    int index = 1;
    for (std::int64_t v : ints) st.bindInt(index++, v);
    if (key != nullptr) st.bindBlob(index++, key->data(), key->size());
    const int r = st.step();
    if (r != SQLITE_DONE) return r;
    // The count must be read before another statement on this connection changes rows.
    count = static_cast<std::size_t>(sqlite3_changes(db_));
    return SQLITE_OK;
  });
  // A failed commit is rolled back, so rows counted inside the transaction are reported as 0.
  if (changed != nullptr) *changed = rc == SQLITE_OK ? count : 0;
  return DatabaseResult(rc, WINBIO_E_DATABASE_WRITE_ERROR);
}

HRESULT RecordDatabase::Delete(const WINBIO_IDENTITY& identity, WINBIO_BIOMETRIC_SUBTYPE subFactor,
                               std::size_t* deleted) {
  std::vector<std::uint8_t> key;
  if (!IdentityKey(identity, key)) return E_INVALIDARG;
  std::size_t count = 0;
  HRESULT hr;
  if (subFactor == WINBIO_SUBTYPE_ANY) {
    hr = Change("DELETE FROM records WHERE identity_type = ?1 AND identity = ?2", {identity.Type}, &key, &count);
  } else {
    // The identity is ?3 although it is listed with the type, because Change binds the key after
    // both integers.
    hr = Change("DELETE FROM records WHERE identity_type = ?1 AND subfactor = ?2 AND identity = ?3",
                {identity.Type, subFactor}, &key, &count);
  }
  if (deleted != nullptr) *deleted = count;
  if (FAILED(hr)) return hr;
  return count == 0 ? WINBIO_E_DATABASE_NO_SUCH_RECORD : S_OK;
}

// Unlike Delete, clearing an already empty table succeeds, with a count of 0.
HRESULT RecordDatabase::DeleteAll(std::size_t* deleted) {
  return Change("DELETE FROM records", {}, nullptr, deleted);
}

}  // namespace host

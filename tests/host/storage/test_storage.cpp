/*
 * Checks the template record database, and the WinBio storage interface built on it, against real
 * SQLite. The parameterised tests run once in memory and once on a file, and both must behave
 * alike. The plain file tests cover what only a file can show: open errors, reopening,
 * permissions, a competing writer and a killed process. Several of them open a second, raw SQLite
 * connection to look at the file or to hold its lock, independently of the code under test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/storage/identity_key.h"
#include "host/storage/record_database.h"
#include "host/storage/storage_adapter.h"

namespace {

namespace fs = std::filesystem;
using host::RecordDatabase;
using host::StorageOptions;
using host::StoredRecord;
using Bytes = std::vector<std::uint8_t>;

// A folder per object keeps tests apart. Declare it before any database opened in it, so that the
// database closes before the destructor deletes the files.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/fp-storage-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path_); }
  // Only builds the path; nothing is created, which the missing-file cases rely on.
  std::string file(const std::string& name) const { return (fs::path(path_) / name).string(); }

 private:
  std::string path_;
};

// The number goes into the first field and, cut to eight bits, into the last byte. Guid(1) and
// Guid(257) both end in 01 but still differ in the first field.
WINBIO_IDENTITY Guid(std::uint32_t n) {
  return host::GuidIdentity(GUID{n, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, static_cast<std::uint8_t>(n)}});
}

// The bytes need not form a real Windows SID, since the tests only compare them. They must fit
// into AccountSid.Data, as the copy has no bound of its own. Zeroing first gives the unused rest a
// known value.
WINBIO_IDENTITY Sid(const Bytes& bytes) {
  WINBIO_IDENTITY id;
  std::memset(&id, 0, sizeof id);
  id.Type = WINBIO_ID_TYPE_SID;
  id.Value.AccountSid.Size = static_cast<ULONG>(bytes.size());
  std::memcpy(id.Value.AccountSid.Data, bytes.data(), bytes.size());
  return id;
}

// Stands for everybody in a query; as the identity of a new record it must be refused.
WINBIO_IDENTITY Wildcard() {
  WINBIO_IDENTITY id;
  std::memset(&id, 0, sizeof id);
  id.Type = WINBIO_ID_TYPE_WILDCARD;
  id.Value.Wildcard = WINBIO_IDENTITY_WILDCARD;
  return id;
}

// An empty payload becomes a null pointer with size zero. An empty template is passed on as it is,
// so the refusal test can use this helper too.
HRESULT Add(RecordDatabase& db, const WINBIO_IDENTITY& id, WINBIO_BIOMETRIC_SUBTYPE sub, const Bytes& tmpl,
            const Bytes& payload = {}) {
  return db.Add(id, sub, tmpl.data(), tmpl.size(), payload.empty() ? nullptr : payload.data(), payload.size());
}

// The same behaviour is required from a private in-memory database and a file.
class StorageOnBoth : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter is true for a file and false for memory. Each test gets a new fixture, and with
  // it a new folder, so it starts without records.
  StorageOptions options() const {
    StorageOptions o;
    o.path = GetParam() ? dir_.file("records.db") : host::kInMemoryDatabase;
    return o;
  }
  // As a fixture member it outlives the database opened inside the test body.
  TempDir dir_;
};

// Four records with four different templates are added, so a list of templates shows exactly which
// records a query chose and in which order.
TEST_P(StorageOnBoth, RecordsRoundTripAndQueriesSelect) {
  std::unique_ptr<RecordDatabase> db;
  ASSERT_EQ(RecordDatabase::Open(options(), db), S_OK);
  std::vector<StoredRecord> records;
  // A query that finds nothing answers with an error code, not with S_OK and an empty list.
  EXPECT_EQ(db->QueryByContent(WINBIO_SUBTYPE_ANY, records), WINBIO_E_DATABASE_NO_RESULTS);

  // Holds a quote, SQL words, a zero byte and 0xFF. Building SQL from it, or treating it as a C
  // string, would break the statement or cut the data at the zero.
  const Bytes hostilePayload = {'x', '\'', ';', ' ', 'D', 'R', 'O', 'P', 0, 0xFF};
  ASSERT_EQ(Add(*db, Guid(1), 2, {1, 2, 3}, {'a', 'n', 'n'}), S_OK);
  ASSERT_EQ(Add(*db, Guid(1), 3, {4, 5}), S_OK);
  ASSERT_EQ(Add(*db, Sid({1, 5, 0, 0, '\'', 7}), 2, {6}, hostilePayload), S_OK);
  ASSERT_EQ(Add(*db, Guid(2), 7, {8, 9, 10, 11}), S_OK);

  struct Query {
    const char* name;
    WINBIO_IDENTITY id;
    WINBIO_BIOMETRIC_SUBTYPE sub;
    std::vector<Bytes> templates;
  };
  // Templates are expected in the order they were added. An empty list means that the query must
  // report no results.
  const Query bySubject[] = {
      {"one finger", Guid(1), 2, {{1, 2, 3}}},
      {"all fingers of one", Guid(1), WINBIO_SUBTYPE_ANY, {{1, 2, 3}, {4, 5}}},
      {"sid", Sid({1, 5, 0, 0, '\'', 7}), 2, {{6}}},
      {"wildcard, one finger", Wildcard(), 2, {{1, 2, 3}, {6}}},
      {"unknown", Guid(9), WINBIO_SUBTYPE_ANY, {}},
      {"known person, other finger", Guid(2), 1, {}},
  };
  for (const auto& q : bySubject) {
    // The same vector is used for each query, so an unsuccessful one must also clear it: the
    // "unknown" row follows one that found two records.
    const HRESULT hr = db->QueryBySubject(q.id, q.sub, records);
    EXPECT_EQ(hr, q.templates.empty() ? WINBIO_E_DATABASE_NO_RESULTS : S_OK) << q.name;
    std::vector<Bytes> got;
    for (const auto& r : records) got.push_back(r.templateBlob);
    EXPECT_EQ(got, q.templates) << q.name;
  }

  // Finger 2 belongs to the first and third records added, so the SID is at index 1.
  ASSERT_EQ(db->QueryByContent(2, records), S_OK);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(host::SameIdentity(records[1].identity, Sid({1, 5, 0, 0, '\'', 7})));
  EXPECT_EQ(records[1].payloadBlob, hostilePayload);
  ASSERT_EQ(db->QueryByContent(WINBIO_SUBTYPE_ANY, records), S_OK);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].payloadBlob, (Bytes{'a', 'n', 'n'}));
  // This record was added with a null payload, which reads back as an empty one.
  EXPECT_TRUE(records[1].payloadBlob.empty());

  // Listing returns the size of a template but not its bytes: the last record has four bytes, {8,
  // 9, 10, 11}, yet its blob is empty.
  ASSERT_EQ(db->List(records), S_OK);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_TRUE(records[3].templateBlob.empty());
  EXPECT_EQ(records[3].templateSize, 4u);
  // Only a lower bound, enough to catch a creation time left at zero.
  EXPECT_GT(records[3].createdUnixSeconds, 1600000000);
}

// One record is stored first. Each refused Add must give its own code and leave the count at one.
TEST_P(StorageOnBoth, AddRefusesWhatCannotBeStored) {
  std::unique_ptr<RecordDatabase> db;
  ASSERT_EQ(RecordDatabase::Open(options(), db), S_OK);
  ASSERT_EQ(Add(*db, Guid(1), 2, {1}), S_OK);
  // Type zero is WinBio's null identity type, so zeroing the structure is enough.
  WINBIO_IDENTITY nullId;
  std::memset(&nullId, 0, sizeof nullId);
  WINBIO_IDENTITY oversizedSid = Sid({1});
  // One byte more than Data can hold. The size has to be checked before the bytes are used, or the
  // read would run past the array.
  oversizedSid.Value.AccountSid.Size = SECURITY_MAX_SID_SIZE + 1;
  struct Case {
    const char* name;
    WINBIO_IDENTITY id;
    WINBIO_BIOMETRIC_SUBTYPE sub;
    Bytes tmpl;
    HRESULT expected;
  };
  // The duplicate has a different template, {9} instead of {1}, which shows that identity and
  // finger alone make the key.
  const Case cases[] = {
      {"same identity and finger", Guid(1), 2, {9}, WINBIO_E_DUPLICATE_ENROLLMENT},
      {"null identity", nullId, 2, {1}, E_INVALIDARG},
      {"wildcard identity", Wildcard(), 2, {1}, E_INVALIDARG},
      {"oversized sid", oversizedSid, 2, {1}, E_INVALIDARG},
      {"any finger", Guid(3), WINBIO_SUBTYPE_ANY, {1}, E_INVALIDARG},
      {"empty template", Guid(3), 2, {}, E_INVALIDARG},
  };
  for (const auto& c : cases) EXPECT_EQ(Add(*db, c.id, c.sub, c.tmpl), c.expected) << c.name;
  std::size_t count = 0;
  ASSERT_EQ(db->Count(count), S_OK);
  EXPECT_EQ(count, 1u);
  // Calls the method directly, because the helper cannot pair a null payload with a size. Here it
  // claims five bytes, and the template is empty as well.
  EXPECT_EQ(db->Add(Guid(4), 2, nullptr, 0, nullptr, 5), E_INVALIDARG);
}

// Starts with three fingers of one person and one of another. Deleting finger 2 removes one record
// and repeating it finds none; any finger then removes the remaining two, and DeleteAll removes
// the other person's.
TEST_P(StorageOnBoth, DeleteByIdentityAndFingerAndDeleteAll) {
  std::unique_ptr<RecordDatabase> db;
  ASSERT_EQ(RecordDatabase::Open(options(), db), S_OK);
  for (std::uint8_t finger = 1; finger <= 3; ++finger) ASSERT_EQ(Add(*db, Guid(1), finger, {finger}), S_OK);
  ASSERT_EQ(Add(*db, Guid(2), 1, {9}), S_OK);
  std::size_t deleted = 0;
  EXPECT_EQ(db->Delete(Guid(1), 2, &deleted), S_OK);
  EXPECT_EQ(deleted, 1u);
  EXPECT_EQ(db->Delete(Guid(1), 2, &deleted), WINBIO_E_DATABASE_NO_SUCH_RECORD);
  EXPECT_EQ(db->Delete(Guid(1), WINBIO_SUBTYPE_ANY, &deleted), S_OK);
  EXPECT_EQ(deleted, 2u);
  std::vector<StoredRecord> records;
  ASSERT_EQ(db->List(records), S_OK);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(host::SameIdentity(records[0].identity, Guid(2)));
  EXPECT_EQ(db->DeleteAll(&deleted), S_OK);
  EXPECT_EQ(deleted, 1u);
  // Unlike the queries, List answers S_OK when there is nothing to return.
  ASSERT_EQ(db->List(records), S_OK);
  EXPECT_TRUE(records.empty());
}

// The engine's view: a cursor over the result set, records owned by the storage.
TEST_P(StorageOnBoth, TableWalksResultSetsPerPipeline) {
  // The storage code keeps its state in the pipeline, so two zeroed pipelines act as two
  // independent users.
  WINBIO_PIPELINE a{}, b{};
  ASSERT_EQ(host::AttachSqliteStorage(&a, options()), S_OK);
  // Attaching again is refused, so the context already in place is not replaced.
  EXPECT_EQ(host::AttachSqliteStorage(&a, options()), WINBIO_E_INVALID_DEVICE_STATE);
  WINBIO_STORAGE_INTERFACE* s = a.StorageInterface;
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Type, WINBIO_ADAPTER_TYPE_STORAGE);
  // Null while attached; after Detach the test expects INVALID_HANDLE_VALUE instead.
  EXPECT_EQ(a.StorageHandle, nullptr);

  // Preset to a wrong value, so the zero expected below must really have been written.
  SIZE_T count = 99;
  WINBIO_STORAGE_RECORD record{};
  // Without a query there is no result set and counting fails. After a query that found nothing
  // there is an empty set, and counting succeeds with zero.
  EXPECT_EQ(s->GetRecordCount(&a, &count), WINBIO_E_DATABASE_NO_RESULTS) << "no query yet";
  EXPECT_EQ(s->QueryByContent(&a, WINBIO_SUBTYPE_ANY, nullptr, 0), WINBIO_E_DATABASE_NO_RESULTS);
  EXPECT_EQ(s->GetRecordCount(&a, &count), S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(s->FirstRecord(&a), WINBIO_E_DATABASE_NO_RESULTS);
  EXPECT_EQ(s->GetCurrentRecord(&a, &record), WINBIO_E_DATABASE_NO_RESULTS);

  Bytes tmpl[3] = {{1, 1}, {2, 2, 2}, {3}};
  for (std::uint32_t i = 0; i < 3; ++i) {
    WINBIO_IDENTITY id = Guid(i + 1);
    // The record only points to the identity and the template, so both must live until AddRecord
    // returns. The nulls are the index vector and the payload.
    WINBIO_STORAGE_RECORD add{&id, 1, nullptr, 0, tmpl[i].data(), tmpl[i].size(), nullptr, 0};
    ASSERT_EQ(s->AddRecord(&a, &add), S_OK);
  }
  ASSERT_EQ(s->QueryByContent(&a, WINBIO_SUBTYPE_ANY, nullptr, 0), S_OK);
  ASSERT_EQ(s->GetRecordCount(&a, &count), S_OK);
  EXPECT_EQ(count, 3u);
  ASSERT_EQ(s->FirstRecord(&a), S_OK);
  // These copies are shallow: their pointers still lead to memory owned by the storage. They are
  // therefore compared before this pipeline runs another query.
  std::vector<WINBIO_STORAGE_RECORD> seen;
  // The cursor starts on the first record. NextRecord succeeds twice and reports the end on the
  // third call, after the third record has been saved.
  for (;;) {
    ASSERT_EQ(s->GetCurrentRecord(&a, &record), S_OK);
    seen.push_back(record);
    const HRESULT hr = s->NextRecord(&a);
    if (hr == WINBIO_E_DATABASE_NO_MORE_RECORDS) break;
    ASSERT_EQ(hr, S_OK);
  }
  ASSERT_EQ(seen.size(), 3u);

  // Another pipeline's query leaves this pipeline's records in place (in memory each
  // connection has a database of its own, which is empty).
  ASSERT_EQ(host::AttachSqliteStorage(&b, options()), S_OK);
  EXPECT_EQ(b.StorageInterface->QueryByContent(&b, WINBIO_SUBTYPE_ANY, nullptr, 0),
            GetParam() ? S_OK : WINBIO_E_DATABASE_NO_RESULTS);
  // Reads through the saved pointers after the other pipeline's query, which would show wrong data
  // if the two shared a result set.
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(Bytes(seen[i].TemplateBlob, seen[i].TemplateBlob + seen[i].TemplateBlobSize), tmpl[i]);
    EXPECT_TRUE(host::SameIdentity(*seen[i].Identity, Guid(static_cast<std::uint32_t>(i) + 1)));
  }

  WINBIO_IDENTITY two = Guid(2);
  // The new query replaces the result set of three with one holding a single record, whose
  // template {2, 2, 2} has three bytes.
  ASSERT_EQ(s->QueryBySubject(&a, &two, 1), S_OK);
  ASSERT_EQ(s->FirstRecord(&a), S_OK);
  ASSERT_EQ(s->GetCurrentRecord(&a, &record), S_OK);
  EXPECT_EQ(record.TemplateBlobSize, 3u);
  EXPECT_EQ(s->NextRecord(&a), WINBIO_E_DATABASE_NO_MORE_RECORDS);
  // An index vector of two entries with a null pointer is rejected with a code of its own.
  EXPECT_EQ(s->QueryByContent(&a, WINBIO_SUBTYPE_ANY, nullptr, 2), WINBIO_E_DATABASE_BAD_INDEX_VECTOR);
  EXPECT_EQ(s->DeleteRecord(&a, &two, 1), S_OK);
  // Clearing drops the result set, so counting answers as it did before the first query.
  EXPECT_EQ(s->ClearContext(&a), S_OK);
  EXPECT_EQ(s->GetRecordCount(&a, &count), WINBIO_E_DATABASE_NO_RESULTS);

  EXPECT_EQ(s->Detach(&a), S_OK);
  EXPECT_EQ(a.StorageContext, nullptr);
  EXPECT_EQ(a.StorageHandle, INVALID_HANDLE_VALUE);
  // The function table can still be called after Detach; the missing context is reported as an
  // invalid state, and a null pipeline as E_POINTER.
  EXPECT_EQ(s->QueryByContent(&a, WINBIO_SUBTYPE_ANY, nullptr, 0), WINBIO_E_INVALID_DEVICE_STATE);
  EXPECT_EQ(s->FirstRecord(nullptr), E_POINTER);
  EXPECT_EQ(b.StorageInterface->Detach(&b), S_OK);
}

INSTANTIATE_TEST_SUITE_P(Storage, StorageOnBoth, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OnDisk" : "InMemory"; });

TEST(StorageFile, OpenFailuresHaveTheirOwnCodes) {
  TempDir dir;
  {
    // Eight kilobytes without the SQLite file header. The block closes the stream, so the bytes
    // are on file before the database is opened.
    std::ofstream garbage(dir.file("garbage.db"), std::ios::binary);
    garbage << std::string(8192, 'z');
  }
  {
    // A valid SQLite file with somebody else's table. Opening must look at the content and not
    // only at the format, and must not add its own tables here.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("other.db").c_str(), &other), SQLITE_OK);
    sqlite3_exec(other, "CREATE TABLE notes (text TEXT)", nullptr, nullptr, nullptr);
    sqlite3_close(other);
  }
  struct Case {
    const char* name;
    std::string path;
    bool create;
    HRESULT expected;
  };
  // The create option makes a missing file but no missing folders.
  const Case cases[] = {
      {"missing, not created", dir.file("missing.db"), false, WINBIO_E_DATABASE_CANT_FIND},
      {"folder missing", dir.file("no/such/folder/x.db"), true, WINBIO_E_DATABASE_CANT_CREATE},
      {"not a database", dir.file("garbage.db"), true, WINBIO_E_DATABASE_CORRUPTED},
      {"another program's database", dir.file("other.db"), true, WINBIO_E_DATABASE_CORRUPTED},
      {"no path", "", true, E_INVALIDARG},
  };
  for (const auto& c : cases) {
    std::unique_ptr<RecordDatabase> db;
    StorageOptions o;
    o.path = c.path;
    o.create = c.create;
    EXPECT_EQ(RecordDatabase::Open(o, db), c.expected) << c.name;
    // A failed open must leave the caller without a database object.
    EXPECT_EQ(db, nullptr);
  }
}

TEST(StorageFile, ReopenedFileKeepsRecordsAndUsesWal) {
  TempDir dir;
  StorageOptions o;
  o.path = dir.file("keep.db");
  {
    // The inner scope closes the first connection, so the record below can only come from the
    // file.
    std::unique_ptr<RecordDatabase> db;
    ASSERT_EQ(RecordDatabase::Open(o, db), S_OK);
    ASSERT_EQ(Add(*db, Guid(5), 4, {1, 2}), S_OK);
  }
  // With creation off, a lost file makes the open fail instead of being replaced by an empty one.
  o.create = false;
  std::unique_ptr<RecordDatabase> db;
  ASSERT_EQ(RecordDatabase::Open(o, db), S_OK);
  std::vector<StoredRecord> records;
  ASSERT_EQ(db->QueryBySubject(Guid(5), 4, records), S_OK);
  EXPECT_EQ(records.at(0).templateBlob, (Bytes{1, 2}));

  // WAL mode is stored in the file itself, so a raw connection that never asked for it must report
  // it too.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(o.path.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA journal_mode", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
  sqlite3_finalize(st);
  sqlite3_close(raw);
}

// Templates are biometric data: whatever the umask, only the owner may read the file and
// the write-ahead log beside it; an existing file keeps the permissions it has.
TEST(StorageFile, NewDatabaseIsReadableByItsOwnerOnly) {
  TempDir dir;
  // With no umask bits set, a file created with wider permissions shows them instead of having
  // them masked. The umask belongs to the whole process, so the old one is put back at the end.
  const mode_t previous = ::umask(0);
  StorageOptions o;
  o.path = dir.file("private.db");
  {
    std::unique_ptr<RecordDatabase> db;
    ASSERT_EQ(RecordDatabase::Open(o, db), S_OK);
    ASSERT_EQ(Add(*db, Guid(6), 2, {1, 2, 3}), S_OK);
    // Checked while the database is open, because SQLite removes the log when the last connection
    // closes.
    for (const std::string& file : {o.path, o.path + "-wal"}) {
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
  }
  // An empty file counts as a new database, so Open fills it in; the group's read permission must
  // survive that.
  const std::string shared = dir.file("shared.db");
  { std::ofstream touch(shared); }
  ::chmod(shared.c_str(), 0640);
  o.path = shared;
  std::unique_ptr<RecordDatabase> db;
  ASSERT_EQ(RecordDatabase::Open(o, db), S_OK);
  struct stat st {};
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ::umask(previous);
}

// Another connection (standing in for another process) holds the write lock.
TEST(StorageFile, WriterElsewhereBlocksOnlyWritesAndOnlyUntilTimeout) {
  TempDir dir;
  StorageOptions o;
  o.path = dir.file("shared.db");
  // Short, because the refused Add below waits this long before it gives up.
  o.busyTimeoutMs = 100;
  std::unique_ptr<RecordDatabase> db;
  ASSERT_EQ(RecordDatabase::Open(o, db), S_OK);
  ASSERT_EQ(Add(*db, Guid(1), 1, {1}), S_OK);

  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(o.path.c_str(), &writer), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once. The deletion stays uncommitted until the thread
  // below commits it.
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE; DELETE FROM records;", nullptr, nullptr, nullptr), SQLITE_OK);

  std::vector<StoredRecord> records;
  // In WAL mode a reader sees the last committed state, so the record is still there.
  EXPECT_EQ(db->QueryByContent(WINBIO_SUBTYPE_ANY, records), S_OK) << "readers do not wait for writers";
  EXPECT_EQ(records.size(), 1u) << "uncommitted changes are invisible";
  EXPECT_EQ(Add(*db, Guid(2), 1, {2}), WINBIO_E_DATABASE_LOCKED);

  // A writer that finishes within the busy timeout is waited for.
  std::unique_ptr<RecordDatabase> patient;
  // A second connection is opened for the longer timeout; the first keeps the one it was opened
  // with.
  o.busyTimeoutMs = 10000;
  ASSERT_EQ(RecordDatabase::Open(o, patient), S_OK);
  // Commits while the main thread is blocked in Add. 200 ms is far below the ten second limit, and
  // the main thread leaves the writer alone until the join.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr);
  });
  EXPECT_EQ(Add(*patient, Guid(3), 1, {3}), S_OK);
  release.join();
  sqlite3_close(writer);
  ASSERT_EQ(patient->List(records), S_OK);
  // The commit removed person 1, and person 2 was refused earlier, so only person 3 is left.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(host::SameIdentity(records[0].identity, Guid(3)));
}

// A process killed while it keeps committing loses none of the commits it finished.
TEST(StorageFile, KilledWriterLosesNothingCommitted) {
  TempDir dir;
  const std::string path = dir.file("crash.db");
  // The child sends each record number after its Add has returned, so a number that arrives stands
  // for a finished commit.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The database is opened after the fork because SQLite connections must not be carried across
  // one. The child leaves by _exit, which skips destructors; otherwise it would delete the folder
  // the parent still needs.
  if (child == 0) {
    ::close(fds[0]);
    StorageOptions o;
    o.path = path;
    std::unique_ptr<RecordDatabase> db;
    if (FAILED(RecordDatabase::Open(o, db))) ::_exit(3);
    const Bytes tmpl(900, 0x5A);
    // Has no end of its own: the child runs until it is killed or a call fails.
    for (std::uint32_t i = 1;; ++i) {
      if (FAILED(Add(*db, Guid(i), 1, tmpl))) ::_exit(4);
      // A pipe delivers so small a write in one piece, so the parent never reads half a number.
      if (::write(fds[1], &i, sizeof i) != sizeof i) ::_exit(5);
    }
  }
  ::close(fds[1]);
  // The parent has closed its own write end. If the child dies early, read returns zero and the
  // loop ends instead of hanging.
  std::uint32_t committed = 0, value = 0;
  while (committed < 40 && ::read(fds[0], &value, sizeof value) == sizeof value) committed = value;
  ::kill(child, SIGKILL);
  // Waiting for the child makes sure that it is gone, and its file locks with it, before the file
  // is opened again.
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(fds[0]);
  // Fails if the child stopped early by itself, in which case too few commits were seen.
  ASSERT_GE(committed, 40u);

  StorageOptions o;
  o.path = path;
  o.create = false;
  std::unique_ptr<RecordDatabase> db;
  ASSERT_EQ(RecordDatabase::Open(o, db), S_OK);
  // The child may have committed more than the parent read, so only the reported numbers are
  // required.
  for (std::uint32_t i = 1; i <= committed; ++i) {
    std::vector<StoredRecord> records;
    ASSERT_EQ(db->QueryBySubject(Guid(i), 1, records), S_OK) << "record " << i;
    EXPECT_EQ(records[0].templateBlob.size(), 900u);
  }
  // Finding the records does not prove that the file is sound, so SQLite's own check runs over all
  // of it.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
  sqlite3_finalize(st);
  sqlite3_close(raw);
}

TEST(StorageIdentity, KeysIgnoreUnusedBytesAndFormatReadably) {
  WINBIO_IDENTITY a = Sid({1, 2, 3});
  WINBIO_IDENTITY b = a;
  b.Value.AccountSid.Data[10] = 0x77;  // beyond Size: not part of the identity
  EXPECT_TRUE(host::SameIdentity(a, b));
  EXPECT_FALSE(host::SameIdentity(a, Sid({1, 2, 4})));
  EXPECT_FALSE(host::SameIdentity(Guid(1), Guid(2)));
  // Each byte is written as two hex digits, so 1, 2, 3 gives 010203.
  EXPECT_EQ(host::FormatIdentity(a), "sid:010203");
  EXPECT_EQ(host::FormatIdentity(Guid(1)), "{00000001-1234-5678-0102-030405060701}");
  EXPECT_EQ(host::FormatIdentity(Wildcard()), "wildcard");
}

}  // namespace

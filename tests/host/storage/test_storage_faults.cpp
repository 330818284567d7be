// Fault runs of the template database, the way SQLite tests itself: every
// operation runs once without faults, then again with SQLite's allocation or
// file operation number 1, 2, 3, ... failing (once, or from then on) until a
// run completes without the fault firing. Each faulted run must fail with a
// WinBio database code or E_OUTOFMEMORY, or give the fault-free answer; opened
// again without faults, the file must pass its integrity check and hold the
// records from before the operation or, for a change, from after it.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "host/storage/identity_key.h"
#include "host/storage/record_database.h"
#include "tests/host/storage/sqlite_faults.h"

namespace {

namespace fs = std::filesystem;
using faults::SqliteFault;
using host::RecordDatabase;
using host::StorageOptions;
using Bytes = std::vector<std::uint8_t>;

// All records share this finger, so the person alone tells them apart.
constexpr WINBIO_BIOMETRIC_SUBTYPE kFinger = WINBIO_ANSI_381_POS_RH_INDEX_FINGER;

WINBIO_IDENTITY Person(std::uint32_t n) {
  return host::GuidIdentity(GUID{n, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}});
}

// Size and content both depend on the number: person 2 has 302 bytes of value 2, which Contents
// shows as "302:2".
Bytes TemplateOf(std::uint32_t n) {
  return Bytes(300 + n, static_cast<std::uint8_t>(n));
}

// The database's contents as text: one line per record, in insertion order.
std::string Contents(RecordDatabase& db) {
  std::vector<host::StoredRecord> records;
  WINBIO_IDENTITY any{};
  any.Type = WINBIO_ID_TYPE_WILDCARD;
  any.Value.Wildcard = WINBIO_IDENTITY_WILDCARD;
  // The words "empty" and "unreadable" cannot equal the text of a file with records, so lost or
  // unreadable data shows up in the comparison.
  const HRESULT hr = db.QueryBySubject(any, WINBIO_SUBTYPE_ANY, records);
  if (hr == WINBIO_E_DATABASE_NO_RESULTS) return "empty";
  if (FAILED(hr)) return "unreadable";
  std::string text;
  for (const auto& r : records) {
    // An empty template is written as -1, a value no byte can have.
    text += host::FormatIdentity(r.identity) + " " + std::to_string(r.subFactor) + " " +
            std::to_string(r.templateBlob.size()) + ":" +
            std::to_string(r.templateBlob.empty() ? -1 : r.templateBlob[0]) + "\n";
  }
  return text;
}

// Each step runs only if the one before succeeded, while the cleanup always runs: finalizing or
// closing null does nothing, and a failed open can still leave a handle to close.
bool IntegrityOk(const std::string& path) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
  sqlite3_stmt* st = nullptr;
  ok = ok && sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
       sqlite3_step(st) == SQLITE_ROW && std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) == "ok";
  sqlite3_finalize(st);
  sqlite3_close(db);
  return ok;
}

// A folder for the database files: in memory where the system offers one, as
// thousands of them are written and synced.
std::string ScratchRoot() {
  // Passing an error code makes a missing folder count as false instead of throwing.
  std::error_code error;
  return fs::is_directory("/dev/shm", error) && ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
}

// A database file with two people, copied afresh for every run from one made
// at the start.
class Database {
 public:
  Database() {
    const std::string pattern = ScratchRoot() + "/fp-storage-faults-XXXXXX";
    // mkdtemp changes its argument in place and needs a terminating zero, hence the copy into a
    // vector.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back(0);
    dir_ = ::mkdtemp(name.data());
    fs::copy_file(Original(), path());
  }
  ~Database() { fs::remove_all(dir_); }
  std::string path() const { return (fs::path(dir_) / "templates.db").string(); }
  HRESULT Open(std::unique_ptr<RecordDatabase>& db) const { return OpenAt(path(), db); }

 private:
  static HRESULT OpenAt(const std::string& path, std::unique_ptr<RecordDatabase>& db) {
    StorageOptions options;
    options.path = path;
    // Kept short, so that a run which meets a lock does not slow down thousands of others.
    options.busyTimeoutMs = 10;
    return RecordDatabase::Open(options, db);
  }
  static std::string Original() {
    // Built once per process, on first use. FaultLoop creates a Database before it arms anything,
    // so no fault can hit this step. The process number keeps concurrent test programs apart.
    static const std::string path = [] {
      const std::string file = ScratchRoot() + "/fp-storage-faults-" + std::to_string(::getpid()) + ".db";
      fs::remove(file);
      std::unique_ptr<RecordDatabase> db;
      EXPECT_EQ(OpenAt(file, db), S_OK);
      for (std::uint32_t n : {1u, 2u}) {
        const Bytes t = TemplateOf(n);
        EXPECT_EQ(db->Add(Person(n), kFinger, t.data(), t.size(), nullptr, 0), S_OK);
      }
      // The connection closes on return, and closing the last one moves the write-ahead log into
      // the main file. Copying that one file therefore takes both records along.
      return file;
    }();
    return path;
  }

  std::string dir_;
};

// An operation on an open database (null when the operation opens it itself);
// returns its result and a text of what it answered.
using Operation = std::function<HRESULT(const Database&, std::string& answer)>;

struct Case {
  const char* name;
  Operation operation;
};

std::vector<Case> Cases() {
  // Opening and closing are part of the operation, so faults reach them too. The database closes
  // when the lambda returns, while the fault is still armed, so a run can be hit and still return
  // success.
  auto onOpen = [](std::function<HRESULT(RecordDatabase&, std::string&)> body) {
    return [body](const Database& d, std::string& answer) {
      std::unique_ptr<RecordDatabase> db;
      const HRESULT hr = d.Open(db);
      if (FAILED(hr)) return hr;
      return body(*db, answer);
    };
  };
  return {
      {"open", onOpen([](RecordDatabase&, std::string&) { return S_OK; })},
      {"add", onOpen([](RecordDatabase& db, std::string&) {
         // Person 3 is not in the prepared file, so the fault-free run cannot meet a duplicate.
         const Bytes t = TemplateOf(3);
         return db.Add(Person(3), kFinger, t.data(), t.size(), nullptr, 0);
       })},
      {"query", onOpen([](RecordDatabase& db, std::string& answer) {
         std::vector<host::StoredRecord> records;
         const HRESULT hr = db.QueryBySubject(Person(2), kFinger, records);
         // Person 2 gives "302 ". A success with missing or shortened data changes this text and
         // is noticed.
         for (const auto& r : records) answer += std::to_string(r.templateBlob.size()) + " ";
         return hr;
       })},
      {"delete", onOpen([](RecordDatabase& db, std::string& answer) {
         std::size_t deleted = 0;
         const HRESULT hr = db.Delete(Person(1), kFinger, &deleted);
         answer = std::to_string(deleted);
         return hr;
       })},
  };
}

// The failures a database operation may report.
bool DocumentedFailure(HRESULT hr) {
  // Codes such as no results or no such record are left out on purpose. The records exist, so
  // after a fault such a code would be a wrong answer, not a reported failure.
  static const std::set<HRESULT> kCodes = {E_OUTOFMEMORY,
                                           WINBIO_E_DATABASE_CANT_OPEN,
                                           WINBIO_E_DATABASE_CANT_CREATE,
                                           WINBIO_E_DATABASE_LOCKED,
                                           WINBIO_E_DATABASE_CORRUPTED,
                                           WINBIO_E_DATABASE_FULL,
                                           WINBIO_E_DATABASE_READ_ERROR,
                                           WINBIO_E_DATABASE_WRITE_ERROR};
  return kCodes.count(hr) == 1;
}

// The count shows that faults were really injected; each line describes one broken expectation.
struct Problems {
  int faultedRuns = 0;
  std::vector<std::string> lines;
};

Problems FaultLoop(SqliteFault kind, bool persistent, const Operation& operation) {
  Problems problems;
  std::string expectedAnswer, before, after;
  HRESULT expected;
  {
    // The fault-free run sets the standard: its result, its answer and the contents on both sides.
    // For "add" these are two and three records; for "open" and "query" they are equal.
    Database d;
    std::unique_ptr<RecordDatabase> db;
    d.Open(db);
    before = Contents(*db);
    // Closed so that the operation has the file to itself, as in the faulted runs.
    db.reset();
    expected = operation(d, expectedAnswer);
    d.Open(db);
    after = Contents(*db);
  }
  // An operation that makes 57 counted calls is hit in runs 1 to 57, and run 58 ends the loop. The
  // limit only stops a loop that would never get there.
  for (std::int64_t n = 1; n < 100000; ++n) {
    // A new copy for each run, so damage from one fault cannot affect the next.
    Database d;
    std::string answer;
    faults::ArmSqliteFault(kind, n, persistent);
    const HRESULT hr = operation(d, answer);
    // Disarmed before the checks, whose own SQLite calls must not fail.
    const bool fired = faults::DisarmSqliteFault();
    const std::string at = "fault " + std::to_string(n) + ": ";
    if (!fired) {
      if (hr != expected || answer != expectedAnswer) problems.lines.push_back(at + "the run without a fault differs");
      break;
    }
    ++problems.faultedRuns;
    // SQLite may absorb a fault, so the fault-free result is accepted if the answer matches too.
    // S_OK with another answer is a problem, because S_OK is not among the documented failures.
    if (!(hr == expected && answer == expectedAnswer) && !DocumentedFailure(hr)) {
      char text[64];
      std::snprintf(text, sizeof text, "answered 0x%08X", static_cast<unsigned>(hr));
      problems.lines.push_back(at + text);
    }
    std::unique_ptr<RecordDatabase> db;
    // This open also has to recover whatever the interrupted run left behind.
    if (d.Open(db) != S_OK) {
      problems.lines.push_back(at + "the database no longer opens");
      continue;
    }
    const std::string now = Contents(*db);
    db.reset();
    // Either state is accepted whatever the operation returned, since the fault may strike before
    // the commit or after it. Anything in between, such as a partly written record, is reported.
    if (now != before && now != after) problems.lines.push_back(at + "records changed: " + now);
    if (!IntegrityOk(d.path())) problems.lines.push_back(at + "integrity check failed");
  }
  return problems;
}

struct Mode {
  SqliteFault kind;
  bool persistent;
};

class StorageFaults : public ::testing::TestWithParam<Mode> {
 protected:
  // Installing shuts SQLite down, so it happens before this suite opens any connection.
  static void SetUpTestSuite() { faults::InstallSqliteFaults(); }
  static void TearDownTestSuite() {
    // The name must match the one in Original, which builds its file only once; it can go only
    // after the suite's last test.
    std::filesystem::remove(ScratchRoot() + "/fp-storage-faults-" + std::to_string(::getpid()) + ".db");
  }
};

TEST_P(StorageFaults, EveryOperationFailsCleanlyOrSucceedsAndTheFileStaysWhole) {
  for (const Case& c : Cases()) {
    const Problems p = FaultLoop(GetParam().kind, GetParam().persistent, c.operation);
    std::printf("%s: %d faulted runs\n", c.name, p.faultedRuns);
    // Without a single faulted run the hooks were never reached, and the test would pass without
    // testing anything.
    EXPECT_GT(p.faultedRuns, 0) << c.name;
    std::string lines;
    // At most eight problems are printed; the message still gives the full number.
    for (std::size_t i = 0; i < p.lines.size() && i < 8; ++i) lines += "\n  " + p.lines[i];
    EXPECT_TRUE(p.lines.empty()) << c.name << " (" << p.faultedRuns << " faulted runs, " << p.lines.size()
                                 << " problems):" << lines;
  }
}

INSTANTIATE_TEST_SUITE_P(Sqlite, StorageFaults,
                         ::testing::Values(Mode{SqliteFault::kMemory, false}, Mode{SqliteFault::kMemory, true},
                                           Mode{SqliteFault::kIo, false}, Mode{SqliteFault::kIo, true}),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores here, as in
                           // "IoPersistent".
                           return std::string(info.param.kind == SqliteFault::kMemory ? "Memory" : "Io") +
                                  (info.param.persistent ? "Persistent" : "Transient");
                         });

}  // namespace

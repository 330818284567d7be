/*
 * Makes one chosen SQLite allocation or file operation fail, so a test can see how the code above
 * SQLite copes. Installing puts a wrapper allocator and a VFS shim between SQLite and the
 * originals; the hooks that can fail ask ShouldFail first and otherwise forward the call.
 * Installation has to come before arming, because the hooks forward to realMemory and realVfs,
 * which it fills in. The fault state belongs to the whole process, so one fault is armed at a time
 * and calls from every connection count towards it.
 */
#include "tests/host/storage/sqlite_faults.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>

namespace faults {
namespace {

// Atomic because the hooks run on whichever thread is calling SQLite. The values are still
// separate, so arm and disarm while no SQLite call is running.
std::atomic<bool> armed{false};
std::atomic<bool> fired{false};
std::atomic<bool> persistentFault{false};
std::atomic<SqliteFault> armedKind{SqliteFault::kMemory};
// Calls of the armed kind left before the failure; it goes on below zero once the failure has
// happened.
std::atomic<std::int64_t> countdown{0};

// With n = 3 the first two matching calls bring the countdown to 2 and 1 and pass, and the third
// reaches 0 and fails. The fourth gives -1, which fails only in persistent mode. Calls of the
// other kind return before the decrement and use up no number.
bool ShouldFail(SqliteFault kind) {
  if (!armed.load() || armedKind.load() != kind) return false;
  const std::int64_t left = --countdown;
  if (left == 0 || (left < 0 && persistentFault)) {
    fired = true;
    return true;
  }
  return false;
}

// ---- memory ----
sqlite3_mem_methods realMemory;

// A null result is how an allocator tells SQLite that memory ran out. Freeing needs no wrapper,
// since each block handed out comes from the real allocator.
void* FaultyMalloc(int n) {
  return ShouldFail(SqliteFault::kMemory) ? nullptr : realMemory.xMalloc(n);
}
// On an injected failure the old block is left untouched and still belongs to SQLite, as with
// realloc.
void* FaultyRealloc(void* p, int n) {
  return ShouldFail(SqliteFault::kMemory) ? nullptr : realMemory.xRealloc(p, n);
}

// ---- I/O: every file operation that moves or checks data may fail ----
sqlite3_vfs* realVfs = nullptr;

// The real file lives in a block of its own, allocated in ShimOpen and freed in ShimClose.
struct ShimFile {
  sqlite3_file base;  // first: SQLite sees a ShimFile as a sqlite3_file
  sqlite3_file* real;
};

sqlite3_file* Real(sqlite3_file* f) {
  return reinterpret_cast<ShimFile*>(f)->real;
}

// The block is freed after xClose has used it, and whatever xClose returns, because SQLite does
// not close the same file twice.
int ShimClose(sqlite3_file* f) {
  sqlite3_file* real = Real(f);
  const int rc = real->pMethods != nullptr ? real->pMethods->xClose(real) : SQLITE_OK;
  sqlite3_free(real);
  return rc;
}
// The fault is decided before forwarding, here and in the four hooks below, so a failed call never
// reaches the real file. Each hook returns the error code of its own operation.
int ShimRead(sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
  if (ShouldFail(SqliteFault::kIo)) return SQLITE_IOERR_READ;
  return Real(f)->pMethods->xRead(Real(f), p, n, at);
}
int ShimWrite(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
  if (ShouldFail(SqliteFault::kIo)) return SQLITE_IOERR_WRITE;
  return Real(f)->pMethods->xWrite(Real(f), p, n, at);
}
int ShimTruncate(sqlite3_file* f, sqlite3_int64 size) {
  if (ShouldFail(SqliteFault::kIo)) return SQLITE_IOERR_TRUNCATE;
  return Real(f)->pMethods->xTruncate(Real(f), size);
}
int ShimSync(sqlite3_file* f, int flags) {
  if (ShouldFail(SqliteFault::kIo)) return SQLITE_IOERR_FSYNC;
  return Real(f)->pMethods->xSync(Real(f), flags);
}
int ShimFileSize(sqlite3_file* f, sqlite3_int64* size) {
  if (ShouldFail(SqliteFault::kIo)) return SQLITE_IOERR_FSTAT;
  return Real(f)->pMethods->xFileSize(Real(f), size);
}
// Locking, file control and shared-memory calls are forwarded without asking ShouldFail, so they
// neither fail nor use up a number.
int ShimLock(sqlite3_file* f, int level) {
  return Real(f)->pMethods->xLock(Real(f), level);
}
int ShimUnlock(sqlite3_file* f, int level) {
  return Real(f)->pMethods->xUnlock(Real(f), level);
}
int ShimCheckReservedLock(sqlite3_file* f, int* out) {
  return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
}
int ShimFileControl(sqlite3_file* f, int op, void* arg) {
  return Real(f)->pMethods->xFileControl(Real(f), op, arg);
}
int ShimSectorSize(sqlite3_file* f) {
  return Real(f)->pMethods->xSectorSize(Real(f));
}
int ShimDeviceCharacteristics(sqlite3_file* f) {
  return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
}
int ShimShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** p) {
  return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, p);
}
int ShimShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}
void ShimShmBarrier(sqlite3_file* f) {
  Real(f)->pMethods->xShmBarrier(Real(f));
}
int ShimShmUnmap(sqlite3_file* f, int deleteFlag) {
  return Real(f)->pMethods->xShmUnmap(Real(f), deleteFlag);
}

// Version 2 methods: no memory-mapped I/O, so every read goes through xRead.
const sqlite3_io_methods kShimMethods = {2,
                                         ShimClose,
                                         ShimRead,
                                         ShimWrite,
                                         ShimTruncate,
                                         ShimSync,
                                         ShimFileSize,
                                         ShimLock,
                                         ShimUnlock,
                                         ShimCheckReservedLock,
                                         ShimFileControl,
                                         ShimSectorSize,
                                         ShimDeviceCharacteristics,
                                         ShimShmMap,
                                         ShimShmLock,
                                         ShimShmBarrier,
                                         ShimShmUnmap,
                                         nullptr,
                                         nullptr};

// SQLite calls xClose on a file whose pMethods is set, even when xOpen failed. The pointer
// therefore stays null until everything has succeeded, or ShimClose would run on a freed block.
int ShimOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  auto* shim = reinterpret_cast<ShimFile*>(file);
  shim->base.pMethods = nullptr;
  // This allocation goes through FaultyMalloc, so a memory fault can hit it too.
  shim->real = static_cast<sqlite3_file*>(sqlite3_malloc(realVfs->szOsFile));
  if (shim->real == nullptr) return SQLITE_NOMEM;
  const int rc = realVfs->xOpen(realVfs, name, shim->real, flags, outFlags);
  if (rc != SQLITE_OK) {
    sqlite3_free(shim->real);
    return rc;
  }
  shim->base.pMethods = &kShimMethods;
  return SQLITE_OK;
}
// The real VFS gets its own pointer, not the shim's, here and below, because its methods may read
// their own fields through it.
int ShimDelete(sqlite3_vfs*, const char* name, int sync) {
  return realVfs->xDelete(realVfs, name, sync);
}
int ShimAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  return realVfs->xAccess(realVfs, name, flags, out);
}
int ShimFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return realVfs->xFullPathname(realVfs, name, n, out);
}
int ShimRandomness(sqlite3_vfs*, int n, char* out) {
  return realVfs->xRandomness(realVfs, n, out);
}
int ShimSleep(sqlite3_vfs*, int us) {
  return realVfs->xSleep(realVfs, us);
}
int ShimCurrentTime(sqlite3_vfs*, double* t) {
  return realVfs->xCurrentTime(realVfs, t);
}
int ShimGetLastError(sqlite3_vfs*, int n, char* text) {
  return realVfs->xGetLastError(realVfs, n, text);
}
int ShimCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* t) {
  return realVfs->xCurrentTimeInt64(realVfs, t);
}

// SQLite keeps the pointer it is given at registration, so this object must have static lifetime.
sqlite3_vfs shimVfs;

}  // namespace

// The static initializer runs once. A second pass would read the wrappers back into realMemory,
// and each of them would then call itself.
void InstallSqliteFaults() {
  static const bool installed = [] {
    // sqlite3_config is refused while the library is initialized, and shutting down requires that
    // no connection is open.
    sqlite3_shutdown();
    sqlite3_config(SQLITE_CONFIG_GETMALLOC, &realMemory);
    sqlite3_mem_methods faulty = realMemory;
    faulty.xMalloc = FaultyMalloc;
    faulty.xRealloc = FaultyRealloc;
    sqlite3_config(SQLITE_CONFIG_MALLOC, &faulty);
    sqlite3_initialize();
    realVfs = sqlite3_vfs_find(nullptr);
    // SQLite allocates szOsFile bytes per file, so this must be the size of ShimFile. The real
    // VFS's path limit is kept because names pass through unchanged.
    shimVfs = sqlite3_vfs{1,
                          static_cast<int>(sizeof(ShimFile)),
                          realVfs->mxPathname,
                          nullptr,
                          "faulty",
                          nullptr,
                          ShimOpen,
                          ShimDelete,
                          ShimAccess,
                          ShimFullPathname,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr,
                          ShimRandomness,
                          ShimSleep,
                          ShimCurrentTime,
                          ShimGetLastError,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr};
    // Version 2 is what makes SQLite look at xCurrentTimeInt64.
    shimVfs.iVersion = 2;
    shimVfs.xCurrentTimeInt64 = ShimCurrentTimeInt64;
    // Registered only after realVfs was looked up; once the shim is the default, that lookup would
    // find the shim itself.
    sqlite3_vfs_register(&shimVfs, 1);
    return true;
  }();
  (void)installed;
}

// The armed flag is set last, so no call is counted against half-written settings. Counting starts
// at 1: n = 1 fails the very next matching call.
void ArmSqliteFault(SqliteFault kind, std::int64_t n, bool persistent) {
  fired = false;
  armedKind = kind;
  persistentFault = persistent;
  countdown = n;
  armed = true;
}

// Disarming comes before reading the result. The exchange also clears it, so a second call returns
// false.
bool DisarmSqliteFault() {
  armed = false;
  return fired.exchange(false);
}

}  // namespace faults

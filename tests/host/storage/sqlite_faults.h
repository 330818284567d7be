// Fault injection under SQLite for a test program: its memory allocator
// (sqlite3_config) and a VFS shim over the default one, installed as the new
// default, both able to fail their Nth call from now once (transient) or from
// then on (persistent). SQLite is shut down and started again to install them.
#pragma once

#include <cstdint>

namespace faults {

enum class SqliteFault { kMemory, kIo };

// Installs the counting allocator and VFS (once per process).
void InstallSqliteFaults();
void ArmSqliteFault(SqliteFault kind, std::int64_t n, bool persistent);
// Stops injecting; true when a failure was injected since arming.
bool DisarmSqliteFault();

}  // namespace faults

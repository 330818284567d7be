#pragma once
// The driver's diagnostic log. Every message opens the log file, appends and
// closes it again, under one process-wide lock. The log is written only while
// the log directory exists (a build setting, FP_LOG_DIR); otherwise every
// message is dropped without a trace and the directory is never created.
// Logging never fails its caller.
//
// Messages go to the process log file once it is set (first device creation),
// to "wbf_quorvex.log" in the log directory before that. A message gets a
// time prefix "[<ctime text>(<ms>)] " when the previous message of the same
// variant ended a line (contained a newline), so a line written in pieces has
// one prefix. WriteLogW messages get the fixed prefix "[...] " and are stored
// as UTF-8.

#include <cstddef>
#include <string>

#include "platform/clock.h"
#include "platform/win_types.h"

namespace driver {

// printf-style; the formatted message is cut to 511 characters.
void WriteLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Wide format with the Windows wide-formatter conventions (platform/wide_format.h:
// %s is a WCHAR string, %S an 8-bit one); cut to 511 UTF-16 units.
void WriteLogW(const WCHAR* format, ...);

// Copies `length` bytes of `text` into the 256-byte process log file name the
// first time it is called in the process; later calls do nothing. Longer text
// is cut to 255 bytes so the name stays terminated.
void SetLogFileName(const char* text, std::size_t length);

// The process log file name for a local time:
// "<log directory>wbf_quorvex_YYYYMMDD_hhmmss.log".
std::string MakeProcessLogFileName(const SYSTEMTIME& local);

// Sets the process log file name from the clock's local time (once per
// process; the device creation path calls it).
void InitProcessLogFileName();

// The file the next message would go to.
std::string CurrentLogFilePath();

// The log directory in use, ending with '/'.
std::string LogDirectory();

// Tests only: use another log directory (a trailing '/' is added when missing)
// and start over as a fresh process would (no process log file name, both
// line-start flags set).
void SetLogDirectoryForTesting(const std::string& directory);
// Tests only: back to the built-in directory, fresh process state.
void ResetLogForTesting();

}  // namespace driver

#include "driver/diag/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/text.h"
#include "platform/wide_format.h"

#ifndef FP_LOG_DIR
#define FP_LOG_DIR "/var/log/2020_DriverTest_0518/"
#endif

namespace driver {
namespace {

constexpr std::size_t kMessageChars = 512;
constexpr std::size_t kPrefixedChars = 1024;
constexpr std::size_t kNameBytes = 256;
constexpr const char* kDefaultFile = "wbf_quorvex.log";

// All process-wide log state; every field is guarded by `lock`.
struct LogState {
  std::mutex lock;
  std::string directory = FP_LOG_DIR;
  char processFileName[kNameBytes] = {};
  bool processFileNameSet = false;
  bool lineStart = true;   // WriteLog
  bool lineStartW = true;  // WriteLogW
};

// Function-local so that logging from other static initialisers is safe.
LogState& State() {
  static LogState state;
  return state;
}

std::string PathLocked(const LogState& s) {
  if (s.processFileNameSet && s.processFileName[0] != '\0') return s.processFileName;
  return s.directory + kDefaultFile;
}

// Opens for appending; a missing directory, a full disk or a locked file make
// the message disappear.
std::FILE* OpenLocked(const LogState& s) {
  return std::fopen(PathLocked(s).c_str(), "a");
}

void WriteAll(std::FILE* file, const char* text, std::size_t length) {
  if (length > 0) (void)std::fwrite(text, 1, length, file);
}

std::string WithSlash(std::string directory) {
  if (directory.empty() || directory.back() != '/') directory.push_back('/');
  return directory;
}

}  // namespace

void WriteLog(const char* format, ...) {
  char message[kMessageChars];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  if (n < 0) return;

  LogState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  std::FILE* file = OpenLocked(s);
  if (file == nullptr) return;
  if (s.lineStart) {
    platform::Clock& clock = platform::CurrentClock();
    const std::uint64_t now = clock.SystemTime();
    const std::string when = platform::CtimeText(clock.ToLocal(now));
    const int ms = static_cast<int>(now / 10'000 % 1000);
    char line[kPrefixedChars];
    const int length = std::snprintf(line, sizeof line, "[%s(%.3d)] %s", when.c_str(), ms, message);
    if (length > 0) WriteAll(file, line, std::strlen(line));
  } else {
    WriteAll(file, message, std::strlen(message));
  }
  s.lineStart = std::strchr(message, '\n') != nullptr;
  // Closed before the lock is released so that the bytes of one message are
  // in the file before the next writer appends.
  std::fclose(file);
}

void WriteLogW(const WCHAR* format, ...) {
  WCHAR message[kMessageChars];
  va_list args;
  va_start(args, format);
  const std::size_t n = platform::FormatWideV(message, kMessageChars, format, args);
  va_end(args);
  const std::u16string_view wide(message, n);
  const std::string text = platform::Utf16ToUtf8(wide);

  LogState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  std::FILE* file = OpenLocked(s);
  if (file == nullptr) return;
  if (s.lineStartW) WriteAll(file, "[...] ", 6);
  WriteAll(file, text.data(), text.size());
  s.lineStartW = wide.find(u'\n') != std::u16string_view::npos;
  std::fclose(file);
}

void SetLogFileName(const char* text, std::size_t length) {
  LogState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.processFileNameSet) return;
  s.processFileNameSet = true;
  std::memset(s.processFileName, 0, kNameBytes);
  if (text == nullptr) return;
  const std::size_t n = length < kNameBytes - 1 ? length : kNameBytes - 1;
  std::memcpy(s.processFileName, text, n);
}

std::string MakeProcessLogFileName(const SYSTEMTIME& t) {
  char name[64];
  std::snprintf(name, sizeof name, "wbf_quorvex_%.4d%.2d%.2d_%.2d%.2d%.2d.log", t.wYear, t.wMonth, t.wDay, t.wHour,
                t.wMinute, t.wSecond);
  return LogDirectory() + name;
}

void InitProcessLogFileName() {
  SYSTEMTIME local{};
  GetLocalTime(&local);
  const std::string name = MakeProcessLogFileName(local);
  SetLogFileName(name.c_str(), name.size());
}

std::string CurrentLogFilePath() {
  LogState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return PathLocked(s);
}

std::string LogDirectory() {
  LogState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.directory;
}

void SetLogDirectoryForTesting(const std::string& directory) {
  LogState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.directory = WithSlash(directory);
  std::memset(s.processFileName, 0, kNameBytes);
  s.processFileNameSet = false;
  s.lineStart = true;
  s.lineStartW = true;
}

void ResetLogForTesting() {
  SetLogDirectoryForTesting(FP_LOG_DIR);
}

}  // namespace driver

// Command registry, argument parsing and terminal helpers shared by the fpctl commands.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fpctl {

// Parsed command line of one command: "--name value" options, "--flag" switches
// and positional arguments, in order. Options a command did not declare are an error.
class Args {
 public:
  // valueOptions take a value ("--out DIR" or "--out=DIR"); flags take none; optionalValues
  // take one only when it is written with "=" ("--json" or "--json=FILE").
  Args(std::vector<std::string> argv, std::vector<std::string> valueOptions, std::vector<std::string> flags,
       std::vector<std::string> optionalValues = {});

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  bool has(const std::string& name) const;  // option or flag given
  std::optional<std::string> get(const std::string& name) const;
  std::string get(const std::string& name, const std::string& fallback) const;
  // Integer and real options; on a malformed value they record an error and return the fallback.
  long long getInt(const std::string& name, long long fallback, long long lo, long long hi);
  double getReal(const std::string& name, double fallback, double lo, double hi);
  // "WxH" sizes such as 400x500.
  bool getSize(const std::string& name, int& w, int& h);
  const std::vector<std::string>& positional() const { return positional_; }

 private:
  std::map<std::string, std::string> values_;
  std::vector<std::string> positional_;
  std::string error_;
};

struct Command {
  std::string name;
  std::string summary;  // one line for "fpctl help"
  std::string usage;    // full help text
  std::function<int(std::vector<std::string>)> run;
};

// Commands register themselves from their own source file:
//   static const fpctl::Registration reg{{"synth", "...", "...", &RunSynth}};
struct Registration {
  explicit Registration(Command command);
};
const std::map<std::string, Command>& Commands();

// Exit codes, the same for every command; 'fpctl help' lists them.
enum ExitCode : int {
  kExitOk = 0,           // success: a match, a finger identified, the work done
  kExitNoMatch = 1,      // verify: no match; identify: nobody enrolled has this finger; demo: a wrong outcome
  kExitBadInput = 2,     // bad arguments or input: an unknown option, an unreadable image, a sample with no
                         // usable fingerprint (a refused capture, no finger in time)
  kExitNotEnrolled = 3,  // the identity or finger has no record, or there is no template database
  kExitDeviceError = 4,  // the sensor, the template database or a file could not be used
  kExitDuplicate = 5,    // enroll: this finger is enrolled already (under any name)
  kExitInternal = 70,    // a fault in fpctl itself
  kExitCancelled = 130,  // cancelled (Ctrl-C)
};
// The table above as text, for 'fpctl help'.
extern const char* const kExitCodeHelp;

// Prints "fpctl NAME: message" and the help hint to stderr; returns kExitBadInput.
int UsageError(const std::string& command, const std::string& message);
// Prints "fpctl NAME: message" to stderr and returns `code`.
int Fail(const std::string& command, ExitCode code, const std::string& message);
// Fail with kExitDeviceError: a device, database or file that could not be used.
int Failure(const std::string& command, const std::string& message);

// --verbose (taken by main from any command line): hex codes beside the plain words.
bool Verbose();
void SetVerbose(bool on);

// Text from outside (names in the database, file names) made safe for a terminal: control
// characters, C1 controls, invalid UTF-8 and backslashes are written as escapes (\n, \x1b,
// \\), so stored bytes can neither steer the terminal nor hide behind a NUL.
std::string Printable(std::string_view text);
// Columns the text takes on a terminal (code points; wide East Asian ones count two).
std::size_t DisplayWidth(std::string_view text);
// The text padded with spaces to `width` display columns.
std::string PadRight(std::string_view text, std::size_t width);

// A number as the user would write it: 0.5, 30, 1e-05 (no trailing zeros).
std::string FormatNumber(double value);

// Checks before any work starts that a file can be written at `path` (its folder exists and
// is writable, and the path is not a folder); false with a reason.
bool CheckOutputPath(const std::string& path, std::string& error);

// Progress on stderr: a bar redrawn in place on a terminal, otherwise one line per tenth.
class Progress {
 public:
  Progress(std::string label, std::size_t total);
  ~Progress();
  void advance(std::size_t by = 1);  // thread-safe
  void finish();

 private:
  void draw(std::size_t done);
  std::string label_;
  std::size_t total_;
  std::size_t done_ = 0;
  bool tty_;
  bool finished_ = false;
  int lastPermille_ = -1;
};

// Minimal JSON writing: escapes a string for use inside quotes (see also json.h).
std::string JsonEscape(const std::string& text);

}  // namespace fpctl

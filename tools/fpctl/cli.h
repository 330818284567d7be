// Command registry, argument parsing and terminal helpers shared by the fpctl commands.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fpctl {

// Parsed command line of one command: "--name value" options, "--flag" switches
// and positional arguments, in order. Options a command did not declare are an error.
class Args {
 public:
  // valueOptions take a value ("--out DIR" or "--out=DIR"); flags take none.
  Args(std::vector<std::string> argv, std::vector<std::string> valueOptions, std::vector<std::string> flags);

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

// Prints "fpctl NAME: message" to stderr and returns exit code 2 (usage error).
int UsageError(const std::string& command, const std::string& message);
// Prints "fpctl NAME: message" to stderr and returns exit code 1 (runtime failure).
int Failure(const std::string& command, const std::string& message);

// A one-line progress bar on stderr, drawn only when stderr is a terminal.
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

// Minimal JSON writing: escapes a string for use inside quotes.
std::string JsonEscape(const std::string& text);

}  // namespace fpctl

/*
 * Keeps the table of commands and gives them option parsing, error reporting, terminal-friendly
 * text and progress output. Registration objects fill the table during static initialisation, and
 * Commands() reads it back. An Args sorts its words once in the constructor; the numeric and size
 * getters check values later and keep the first problem in error_, so a command has to look at
 * ok() after construction and again after its last getter. Escaping and column counting share one
 * UTF-8 decoder and so agree on where a character ends.
 */
#include "tools/fpctl/cli.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace fpctl {

namespace {
// A function-local static is built on first use. Registrations in other source files run in no
// fixed order during static initialisation, and a plain global map might not exist yet when the
// first one arrives.
std::map<std::string, Command>& Registry() {
  static std::map<std::string, Command> commands;
  return commands;
}
// One lock for all Progress objects, because they write to the same stderr.
std::mutex& ProgressLock() {
  static std::mutex lock;
  return lock;
}
bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}
}  // namespace

Registration::Registration(Command command) {
  // operator[] copies the name as key before the assignment moves the command away. A second
  // command of the same name replaces the first.
  Registry()[command.name] = std::move(command);
}
const std::map<std::string, Command>& Commands() {
  return Registry();
}

Args::Args(std::vector<std::string> argv, std::vector<std::string> valueOptions, std::vector<std::string> flags,
           std::vector<std::string> optionalValues) {
  bool onlyPositional = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // A lone "-" and an empty word count as positional, as does everything after "--".
    if (onlyPositional || a.size() < 2 || a[0] != '-' || a == "-") {
      positional_.push_back(a);
      continue;
    }
    if (a == "--") {
      onlyPositional = true;
      continue;
    }
    // One dash or two make no difference: "-out" and "--out" name the same option. Only the first
    // "=" splits, so "--out=a=b" is option "out" with value "a=b".
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::optional<std::string> inlineValue;
    if (auto eq = name.find('='); eq != std::string::npos) {
      inlineValue = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (Contains(optionalValues, name)) {
      // The next word is not consumed here: "--json FILE" stores an empty value and leaves FILE as
      // a positional argument.
      values_[name] = inlineValue.value_or("");
    } else if (Contains(flags, name) && !inlineValue) {
      // Stored empty just so that has() finds it. A flag written with "=value" does not reach this
      // branch and ends as an unknown option unless it is also declared to take a value.
      values_[name] = "";
    } else if (Contains(valueOptions, name)) {
      if (inlineValue) {
        values_[name] = *inlineValue;
      } else if (i + 1 < argv.size()) {
        // The next word is taken whatever it looks like, so "--value -5" yields "-5"; the
        // increment keeps it from being parsed again.
        values_[name] = argv[++i];
      } else {
        error_ = "option --" + name + " needs a value";
        return;
      }
    } else {
      error_ = "unknown option " + a;
      return;
    }
  }
}

bool Args::has(const std::string& name) const {
  return values_.count(name) != 0;
}

std::optional<std::string> Args::get(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::string Args::get(const std::string& name, const std::string& fallback) const {
  return get(name).value_or(fallback);
}

long long Args::getInt(const std::string& name, long long fallback, long long lo, long long hi) {
  auto v = get(name);
  if (!v) return fallback;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old value would make a
  // good number look bad.
  errno = 0;
  long long n = std::strtoll(v->c_str(), &end, 10);
  // An empty value needs its own test: strtoll would stop at the terminator at once and report 0.
  // Base 10 makes "0x10" stop at the "x" and fail the *end test.
  if (v->empty() || *end != '\0' || errno != 0 || n < lo || n > hi) {
    // An earlier error is kept, so the user reads about the first bad option and not the last.
    if (error_.empty())
      error_ = "--" + name + " takes a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
               ", not '" + *v + "'";
    return fallback;
  }
  return n;
}

double Args::getReal(const std::string& name, double fallback, double lo, double hi) {
  auto v = get(name);
  if (!v) return fallback;
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(v->c_str(), &end);
  // The range test is written as a negated "inside" because strtod accepts "nan", for which both
  // comparisons are false; d < lo || d > hi would let it through.
  if (v->empty() || *end != '\0' || errno != 0 || !(d >= lo && d <= hi)) {
    if (error_.empty())
      error_ =
          "--" + name + " takes a number from " + FormatNumber(lo) + " to " + FormatNumber(hi) + ", not '" + *v + "'";
    return fallback;
  }
  return d;
}

bool Args::getSize(const std::string& name, int& w, int& h) {
  auto v = get(name);
  // An absent option is no error: w and h keep the defaults the caller put in.
  if (!v) return true;
  int a = 0, b = 0;
  char x = 0, extra = 0;
  // The fourth field exists to catch trailing text: "400x500" fills three fields and passes,
  // "400x500p" fills four and "400x" two, so both are refused.
  if (std::sscanf(v->c_str(), "%d%c%d%c", &a, &x, &b, &extra) != 3 || (x != 'x' && x != 'X') || a < 1 || b < 1 ||
      a > 4096 || b > 4096) {
    if (error_.empty()) error_ = "--" + name + " takes WIDTHxHEIGHT (1..4096 each), not '" + *v + "'";
    return false;
  }
  w = a;
  h = b;
  return true;
}

const char* const kExitCodeHelp =
    "exit codes (the same for every command):\n"
    "  0    success: a match, a finger identified, the work done\n"
    "  1    no match: verify found no match, identify found nobody (demo: a wrong outcome)\n"
    "  2    bad arguments or input: an unknown option, an unreadable image, a sample with no\n"
    "       usable fingerprint (a refused capture, no finger in time)\n"
    "  3    not enrolled: the identity or finger has no record, or there is no database\n"
    "  4    device or I/O error: the sensor, the template database or a file could not be used\n"
    "  5    enroll: this finger is enrolled already (under any name)\n"
    "  70   a fault in fpctl itself\n"
    "  130  cancelled (Ctrl-C)\n";

int UsageError(const std::string& command, const std::string& message) {
  std::fprintf(stderr, "fpctl %s: %s\n(see 'fpctl help %s')\n", command.c_str(), message.c_str(), command.c_str());
  return kExitBadInput;
}

int Fail(const std::string& command, ExitCode code, const std::string& message) {
  // Results already printed are flushed first, so they come before the message when both streams
  // go to the same place.
  std::fflush(stdout);
  std::fprintf(stderr, "fpctl %s: %s\n", command.c_str(), message.c_str());
  return code;
}

int Failure(const std::string& command, const std::string& message) {
  return Fail(command, kExitDeviceError, message);
}

namespace {
bool g_verbose = false;
}  // namespace

bool Verbose() {
  return g_verbose;
}
void SetVerbose(bool on) {
  g_verbose = on;
}

namespace {

// Length of the UTF-8 sequence at text[i] and its code point; 0 when it is not valid.
std::size_t DecodeUtf8(std::string_view text, std::size_t i, char32_t& cp) {
  const auto b = static_cast<unsigned char>(text[i]);
  // The lead byte gives the length, and the length decides how many of its low bits belong to the
  // code point. For E2 82 AC, n is 3 and cp starts as 2, becomes 0x82, then 0x20AC.
  std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
  // A sequence cut off by the end of the text is refused here, before the loop could read past it.
  if (n == 0 || i + n > text.size()) return 0;
  cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Indexed by length: the smallest code point that needs that many bytes. C0 AF decodes to 0x2F,
  // which is below 0x80 and is refused, so "/" has one spelling only.
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kSmallest[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;  // overlong or not a character
  return n;
}

bool IsWide(char32_t cp) {
  return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) || (cp >= 0xAC00 && cp <= 0xD7A3) ||
         (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
         (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1FAFF) || (cp >= 0x20000 && cp <= 0x3FFFD);
}

// These take no column of their own: combining accents, zero-width and direction marks, variation
// selectors. "e" followed by U+0301 is one column wide.
bool IsCombining(char32_t cp) {
  return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0xFE00 && cp <= 0xFE0F);
}

}  // namespace

std::string Printable(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = DecodeUtf8(text, i, cp);
    // Besides the C0 and C1 controls this catches the line and paragraph separators and the
    // bidirectional controls, which could reorder the text shown around them.
    const bool control = n == 0 || cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 ||
                         cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
    // Doubling the backslash keeps the result unambiguous: a name holding the two characters \n
    // prints as \\n, while a real line break prints as \n.
    if (n != 0 && cp == '\\') {
      out += "\\\\";
    } else if (n != 0 && cp == '\n') {
      out += "\\n";
    } else if (n != 0 && cp == '\t') {
      out += "\\t";
    } else if (control) {
      // Every byte of the offending sequence (one byte when the UTF-8 is broken).
      for (std::size_t k = 0; k < (n == 0 ? 1 : n); ++k) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(text[i + k]));
        out += hex;
      }
    } else {
      out.append(text.substr(i, n));
    }
    // After a broken byte decoding resumes at the very next one, so valid text behind it survives.
    i += n == 0 ? 1 : n;
  }
  return out;
}

std::size_t DisplayWidth(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = DecodeUtf8(text, i, cp);
    // A broken byte counts as one column here, but Printable turns it into four characters; for
    // aligned output, measure the escaped text.
    if (n == 0) {
      width += 1;
      i += 1;
      continue;
    }
    width += IsCombining(cp) ? 0 : IsWide(cp) ? 2 : 1;
    i += n;
  }
  return width;
}

std::string PadRight(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t used = DisplayWidth(text);
  // Text already wider than the column is returned whole, not cut; the test also keeps the
  // unsigned subtraction from wrapping.
  if (used < width) out.append(width - used, ' ');
  return out;
}

std::string FormatNumber(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.10g", value);
  return text;
}

bool CheckOutputPath(const std::string& path, std::string& error) {
  namespace fs = std::filesystem;
  if (path.empty()) {
    error = "an empty output file name";
    return false;
  }
  // "-" is accepted without looking at the file system.
  if (path == "-") return true;
  std::error_code ec;
  const fs::path p(path);
  if (fs::is_directory(p, ec)) {
    error = path + " is a folder, not a file";
    return false;
  }
  if (fs::exists(p, ec)) {
    // An existing file needs write permission itself; for a new one, the tests below look at its
    // folder instead. The answer holds only for this moment, so the later write still has to check
    // for errors.
    if (::access(path.c_str(), W_OK) != 0) {
      error = "cannot write " + path + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }
  // A bare name such as "out.png" has no parent path, so the current folder is tested.
  const fs::path folder = p.has_parent_path() ? p.parent_path() : fs::path(".");
  if (!fs::is_directory(folder, ec)) {
    error = "cannot write " + path + ": there is no folder " + folder.string();
    return false;
  }
  if (::access(folder.c_str(), W_OK) != 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

Progress::Progress(std::string label, std::size_t total)
    : label_(std::move(label)), total_(total), tty_(isatty(STDERR_FILENO) == 1) {
  draw(0);
}

Progress::~Progress() {
  finish();
}

void Progress::advance(std::size_t by) {
  // The lock covers both the count and the drawing, so threads cannot lose an increment or mix
  // their output.
  std::lock_guard<std::mutex> guard(ProgressLock());
  done_ += by;
  draw(done_);
}

void Progress::finish() {
  std::lock_guard<std::mutex> guard(ProgressLock());
  // The destructor calls finish() too; the flag keeps an explicit call from producing a second
  // line break.
  if (finished_) return;
  finished_ = true;
  if (tty_) std::fputc('\n', stderr);
}

void Progress::draw(std::size_t done) {
  if (total_ == 0) return;
  // Clamped to the total, so advancing too far stays at 1000. 50 of 200 gives 250. A total of zero
  // has returned above, before the division.
  int permille = static_cast<int>(std::min<std::size_t>(done, total_) * 1000 / total_);
  // lastPermille_ starts at -1, and -1 / 100 is 0 in C++, the same tenth as a start at 0; the >= 0
  // test is what lets the first line appear.
  if (!tty_) {
    // Without a terminal (a log, a pipe): one line per tenth of the way.
    if (permille / 100 == lastPermille_ / 100 && lastPermille_ >= 0) return;
    lastPermille_ = permille;
    std::fprintf(stderr, "%s: %zu/%zu\n", label_.c_str(), std::min(done, total_), total_);
    return;
  }
  if (permille == lastPermille_) return;
  lastPermille_ = permille;
  constexpr int kWidth = 30;
  // At 250 permille this is 7 marks and 23 spaces. The precision cuts the literal below to length,
  // so the literal must have at least kWidth marks.
  int filled = permille * kWidth / 1000;
  std::fprintf(stderr, "\r%s [%.*s%*s] %zu/%zu", label_.c_str(), filled, "##############################",
               kWidth - filled, "", std::min(done, total_), total_);
  std::fflush(stderr);
}

std::string JsonEscape(const std::string& text) {
  std::string out;
  // Read as unsigned so that UTF-8 bytes from 0x80 up are not negative, which would pass the <
  // 0x20 test and be escaped.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

}  // namespace fpctl

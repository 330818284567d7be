#include "tools/fpctl/cli.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace fpctl {

namespace {
std::map<std::string, Command>& Registry() {
  static std::map<std::string, Command> commands;
  return commands;
}
std::mutex& ProgressLock() {
  static std::mutex lock;
  return lock;
}
bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}
}  // namespace

Registration::Registration(Command command) {
  Registry()[command.name] = std::move(command);
}
const std::map<std::string, Command>& Commands() {
  return Registry();
}

Args::Args(std::vector<std::string> argv, std::vector<std::string> valueOptions, std::vector<std::string> flags) {
  bool onlyPositional = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (onlyPositional || a.size() < 2 || a[0] != '-' || a == "-") {
      positional_.push_back(a);
      continue;
    }
    if (a == "--") {
      onlyPositional = true;
      continue;
    }
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::optional<std::string> inlineValue;
    if (auto eq = name.find('='); eq != std::string::npos) {
      inlineValue = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (Contains(flags, name) && !inlineValue) {
      values_[name] = "";
    } else if (Contains(valueOptions, name)) {
      if (inlineValue) {
        values_[name] = *inlineValue;
      } else if (i + 1 < argv.size()) {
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
  errno = 0;
  long long n = std::strtoll(v->c_str(), &end, 10);
  if (v->empty() || *end != '\0' || errno != 0 || n < lo || n > hi) {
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
  if (v->empty() || *end != '\0' || errno != 0 || !(d >= lo && d <= hi)) {
    if (error_.empty())
      error_ = "--" + name + " takes a number from " + std::to_string(lo) + " to " + std::to_string(hi) + ", not '" +
               *v + "'";
    return fallback;
  }
  return d;
}

bool Args::getSize(const std::string& name, int& w, int& h) {
  auto v = get(name);
  if (!v) return true;
  int a = 0, b = 0;
  char x = 0, extra = 0;
  if (std::sscanf(v->c_str(), "%d%c%d%c", &a, &x, &b, &extra) != 3 || (x != 'x' && x != 'X') || a < 1 || b < 1 ||
      a > 4096 || b > 4096) {
    if (error_.empty()) error_ = "--" + name + " takes WIDTHxHEIGHT (1..4096 each), not '" + *v + "'";
    return false;
  }
  w = a;
  h = b;
  return true;
}

int UsageError(const std::string& command, const std::string& message) {
  std::fprintf(stderr, "fpctl %s: %s\n(see 'fpctl help %s')\n", command.c_str(), message.c_str(), command.c_str());
  return 2;
}

int Failure(const std::string& command, const std::string& message) {
  std::fprintf(stderr, "fpctl %s: %s\n", command.c_str(), message.c_str());
  return 1;
}

Progress::Progress(std::string label, std::size_t total)
    : label_(std::move(label)), total_(total), tty_(isatty(STDERR_FILENO) == 1) {
  draw(0);
}

Progress::~Progress() {
  finish();
}

void Progress::advance(std::size_t by) {
  std::lock_guard<std::mutex> guard(ProgressLock());
  done_ += by;
  draw(done_);
}

void Progress::finish() {
  std::lock_guard<std::mutex> guard(ProgressLock());
  if (finished_) return;
  finished_ = true;
  if (tty_) std::fputc('\n', stderr);
}

void Progress::draw(std::size_t done) {
  if (!tty_ || total_ == 0) return;
  int permille = static_cast<int>(std::min<std::size_t>(done, total_) * 1000 / total_);
  if (permille == lastPermille_) return;
  lastPermille_ = permille;
  constexpr int kWidth = 30;
  int filled = permille * kWidth / 1000;
  std::fprintf(stderr, "\r%s [%.*s%*s] %zu/%zu", label_.c_str(), filled, "##############################",
               kWidth - filled, "", std::min(done, total_), total_);
  std::fflush(stderr);
}

std::string JsonEscape(const std::string& text) {
  std::string out;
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

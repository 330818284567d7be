#include "host/umdf/host_errors.h"

#include <cstdio>

namespace host::umdf {

void HostErrors::Record(std::string message) {
  std::lock_guard lock(mutex_);
  std::fprintf(stderr, "umdf host: %s\n", message.c_str());
  errors_.push_back(std::move(message));
}

std::vector<std::string> HostErrors::All() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

bool HostErrors::Empty() const {
  std::lock_guard lock(mutex_);
  return errors_.empty();
}

std::string HostErrors::Text() const {
  std::lock_guard lock(mutex_);
  std::string text;
  for (const auto& e : errors_) text += e + "\n";
  return text;
}

}  // namespace host::umdf

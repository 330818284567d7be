// Rule breaks the framework host detects in a driver (a request completed twice, a
// request never completed, a transfer on a deleted pipe...). The host keeps going
// and records them; tests assert that none happened.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace host::umdf {

class HostErrors {
 public:
  void Record(std::string message);
  std::vector<std::string> All() const;
  bool Empty() const;
  // Lines joined for a test failure message.
  std::string Text() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> errors_;
};

}  // namespace host::umdf

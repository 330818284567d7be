// Points the driver's log at a fresh temporary directory for one test and
// reads back what was written.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "driver/diag/log.h"

namespace fakes {

class LogCapture {
 public:
  LogCapture() {
    dir_ = std::filesystem::temp_directory_path() /
           ("fp_driver_log_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    driver::SetLogDirectoryForTesting(dir_.string());
  }
  ~LogCapture() {
    driver::ResetLogForTesting();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Everything written to any log file of the directory.
  std::string Text() const {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      std::ifstream in(entry.path());
      std::stringstream s;
      s << in.rdbuf();
      all += s.str();
    }
    return all;
  }
  bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }

 private:
  std::filesystem::path dir_;
  static inline int counter_ = 0;
};

}  // namespace fakes

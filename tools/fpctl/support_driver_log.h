// The sensor driver's diagnostic log as fpctl reads it. The driver states its fake-finger
// score nowhere else: the capture record's bytes are fixed, so a capture's liveness score
// reaches fpctl through the line the driver logs for it ("LFD: 52.3 Live!"). The driver
// writes its log only while its log directory exists (a build setting shared with fpctl).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace fpctl {

struct LivenessVerdict {
  double score = 0;  // 0..100 as the driver logged it (one decimal)
  bool live = false;
};

// The last fake-finger verdict in a stretch of the driver's log; nullopt when there is none.
std::optional<LivenessVerdict> LastLivenessVerdict(std::string_view logText);

// Notes how long each of the driver's log files is, so that the lines written afterwards
// (by this process's driver, during one capture) can be read back.
class DriverLogWatch {
 public:
  explicit DriverLogWatch(std::string directory = DefaultDirectory());
  // The driver's log directory of this build.
  static std::string DefaultDirectory();
  const std::string& Directory() const { return directory_; }
  // The directory exists: the driver is logging.
  bool Logging() const;
  // Every line appended to the driver's log files since construction.
  std::string NewText() const;

 private:
  std::string directory_;
  std::map<std::string, std::uintmax_t> sizes_;  // log file -> its size at construction
};

}  // namespace fpctl

/*
 * Recovers liveness verdicts from the text the driver adds to its log files. A DriverLogWatch
 * notes the file sizes when constructed, NewText() returns what lies beyond them, and
 * LastLivenessVerdict picks the last complete verdict out of such text. The watch must therefore
 * exist before the capture whose lines are wanted.
 */
#include "tools/fpctl/support_driver_log.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <system_error>

#ifndef FP_LOG_DIR
#define FP_LOG_DIR "/var/log/2020_DriverTest_0518/"
#endif

namespace fpctl {

namespace fs = std::filesystem;

namespace {

// The driver's log files: the default file and one per host process, all "wbf_quorvex*.log".
bool IsDriverLog(const fs::directory_entry& entry) {
  const std::string name = entry.path().filename().string();
  return entry.is_regular_file() && name.starts_with("wbf_quorvex") && name.ends_with(".log");
}

// A directory that is missing or cannot be read gives an empty map, not an error.
std::map<std::string, std::uintmax_t> LogSizes(const std::string& directory) {
  std::map<std::string, std::uintmax_t> sizes;
  std::error_code ec;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sizeError;
    if (IsDriverLog(*it)) sizes[it->path().string()] = it->file_size(sizeError);
  }
  return sizes;
}

}  // namespace

std::optional<LivenessVerdict> LastLivenessVerdict(std::string_view text) {
  static constexpr std::string_view kTag = "]LFD: ";
  std::optional<LivenessVerdict> last;
  for (std::size_t at = text.find(kTag); at != std::string_view::npos; at = text.find(kTag, at + 1)) {
    // find returns npos on a last line without a newline, and min turns that into the end of the
    // text.
    const std::size_t lineEnd = std::min(text.find('\n', at), text.size());
    std::string_view rest = text.substr(at + kTag.size(), lineEnd - at - kTag.size());
    LivenessVerdict v;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v.score);
    // A line without a number, or without either verdict word after it, is skipped and leaves the
    // earlier verdict in place.
    if (ec != std::errc()) continue;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    if (rest.starts_with(" Live!")) {
      v.live = true;
    } else if (!rest.starts_with(" Fake!")) {
      continue;
    }
    last = v;
  }
  return last;
}

DriverLogWatch::DriverLogWatch(std::string directory) : directory_(std::move(directory)) {
  sizes_ = LogSizes(directory_);
}

std::string DriverLogWatch::DefaultDirectory() {
  return FP_LOG_DIR;
}

bool DriverLogWatch::Logging() const {
  std::error_code ec;
  return fs::is_directory(directory_, ec);
}

std::string DriverLogWatch::NewText() const {
  std::string text;
  for (const auto& [path, size] : LogSizes(directory_)) {
    const auto before = sizes_.find(path);
    // A file noted at 900 bytes and now 1200 long is read from 900. One that is new, or shorter
    // than noted, is read from its start.
    const std::uintmax_t from = before == sizes_.end() || before->second > size ? 0 : before->second;
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(from));
    text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return text;
}

}  // namespace fpctl

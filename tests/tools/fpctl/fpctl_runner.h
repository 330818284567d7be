// Runs the built fpctl as a user runs it, with its standard output and standard error kept
// apart, in a scratch folder of its own (also its XDG_DATA_HOME, so the default database
// lives there).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fpctl_test {

struct RunResult {
  int exitCode = -1;
  std::string out, err;
};

inline std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FpctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("FP_BINARY_DIR");
    fpctl_ = std::string(bin != nullptr ? bin : ".") + "/bin/fpctl";
    if (!std::filesystem::exists(fpctl_)) GTEST_SKIP() << "fpctl is not built";
    char pattern[] = "/tmp/fp-fpctl-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // `arguments` are shell words; `environment` is put before the command (NAME=value ...).
  RunResult Fpctl(const std::string& arguments, const std::string& environment = "") {
    const std::string out = dir_ + "/.stdout", err = dir_ + "/.stderr";
    const std::string command = "cd '" + dir_ + "' && XDG_DATA_HOME='" + dir_ + "/data' " + environment + " '" +
                                fpctl_ + "' " + arguments + " >'" + out + "' 2>'" + err + "' </dev/null";
    RunResult run;
    const int status = std::system(command.c_str());
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = ReadAll(out);
    run.err = ReadAll(err);
    return run;
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string fpctl_;
  std::string dir_;
};

}  // namespace fpctl_test

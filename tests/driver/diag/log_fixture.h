/*
 * Gives each log test an empty directory of its own and a simulated clock, so that expected file
 * names and line prefixes can be written out literally in the tests.
 */
#pragma once
// A private log directory per test, with a simulated clock at a fixed time.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "driver/diag/log.h"
#include "platform/clock.h"

namespace diagtest {

class LogDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Suite, test name and process id together keep test processes running at the same time out of
    // each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           (std::string("fp_diag_") + info->test_suite_name() + "_" + info->name() + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    driver::SetLogDirectoryForTesting(dir_.string());
  }
  void TearDown() override {
    // The log settings are process-wide, so they are reset before the directory they point to is
    // deleted.
    driver::ResetLogForTesting();
    std::filesystem::remove_all(dir_);
  }

  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }
  std::string ReadDefault() const { return Read("wbf_quorvex.log"); }

  std::filesystem::path dir_;
  // Tue Mar  5 07:08:09.250 2024 local, one hour ahead of UTC.
  platform::SimulatedClock clock_{SYSTEMTIME{2024, 3, 0, 5, 7, 8, 9, 250}, 60};
  platform::ScopedClock useClock_{clock_};
};

}  // namespace diagtest

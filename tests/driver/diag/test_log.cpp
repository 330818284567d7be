// The diagnostic log file: where messages go, their prefixes, and what happens
// without the log directory.
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include "driver/diag/log.h"
#include "log_fixture.h"

namespace {

using diagtest::LogDirectory;
using LogFile = LogDirectory;

TEST_F(LogFile, PrefixesEachLineWithLocalTimeAndMilliseconds) {
  driver::WriteLog("[%s(%d)] IN\n", "OnCaptureData", 42);
  EXPECT_EQ(ReadDefault(), "[Tue Mar  5 07:08:09 2024(250)] [OnCaptureData(42)] IN\n");
}

// A prefix is written only when the previous message closed its line, so the three pieces share
// the first one's. Advancing 1001 ms takes 09.250 to 10.251, which shows that the next line reads
// the clock afresh.
TEST_F(LogFile, MessageWrittenInPiecesGetsOnePrefix) {
  driver::WriteLog("[%s(%d)] serial=", "OnGetAttributes", 7);
  driver::WriteLog("%s", "000-");
  driver::WriteLog("%s\n", "111");
  clock_.Advance(1001);
  driver::WriteLog("next\n");
  EXPECT_EQ(ReadDefault(),
            "[Tue Mar  5 07:08:09 2024(250)] [OnGetAttributes(7)] serial=000-111\n"
            "[Tue Mar  5 07:08:10 2024(251)] next\n");
}

// A newline anywhere in a message marks the line as closed, not just one at its end. So "b"
// follows the newline without a prefix, and "c" gets one although "b" left its line unfinished.
TEST_F(LogFile, NewlineInsideAMessageEndsTheLine) {
  driver::WriteLog("a\nb");
  driver::WriteLog("c\n");
  EXPECT_EQ(ReadDefault(), "[Tue Mar  5 07:08:09 2024(250)] a\nb[Tue Mar  5 07:08:09 2024(250)] c\n");
}

TEST_F(LogFile, LongMessagesAreCutTo511Characters) {
  const std::string longText(2000, 'x');
  driver::WriteLog("%s\n", longText.c_str());
  driver::WriteLog("after\n");
  const std::string content = ReadDefault();
  const std::string prefix = "[Tue Mar  5 07:08:09 2024(250)] ";
  ASSERT_GE(content.size(), prefix.size() + 511);
  // The limit applies to the formatted message alone; the prefix comes on top of it.
  EXPECT_EQ(content.substr(prefix.size(), 511), std::string(511, 'x'));
  // The newline was cut away, so the next message continues the line.
  EXPECT_EQ(content.substr(prefix.size() + 511), "after\n");
}

// Wide messages carry "[...]" in place of the time and are stored as UTF-8. Narrow and wide text
// each remember whether their own line is open: the first wide message gets a prefix although
// "narrow " is unfinished, and "end" gets none because that narrow line was never closed.
TEST_F(LogFile, WideMessagesGetTheFixedPrefixAndTheirOwnLineFlag) {
  driver::WriteLog("narrow ");  // leaves the narrow line open
  driver::WriteLogW(u"[%s(%d)] name=%s\n", u"OnPrepareHardware", 12, u"Gr\u00FC\u00DF");
  driver::WriteLogW(u"part %S", "one");
  driver::WriteLogW(u" and two\n");
  driver::WriteLog("end\n");
  EXPECT_EQ(ReadDefault(),
            "[Tue Mar  5 07:08:09 2024(250)] narrow "
            "[...] [OnPrepareHardware(12)] name=Gr\xC3\xBC\xC3\x9F\n"
            "[...] part one and two\n"
            "end\n");
}

TEST_F(LogFile, ProcessFileNameComesFromLocalTimeAndIsChosenOnce) {
  driver::WriteLog("before\n");
  driver::InitProcessLogFileName();
  EXPECT_EQ(driver::CurrentLogFilePath(), (dir_ / "wbf_quorvex_20240305_070809.log").string());
  clock_.Advance(3'600'000);  // a second device an hour later
  // Neither this second call nor SetLogFileName replaces the name chosen first. The file keeps
  // 070809 in its name while the line inside it is stamped 08:08:09.
  driver::InitProcessLogFileName();
  driver::SetLogFileName("elsewhere.log", 13);
  driver::WriteLog("after\n");
  EXPECT_EQ(ReadDefault(), "[Tue Mar  5 07:08:09 2024(250)] before\n");
  EXPECT_EQ(Read("wbf_quorvex_20240305_070809.log"), "[Tue Mar  5 08:08:09 2024(250)] after\n");
}

// The third SYSTEMTIME field is the day of the week and does not appear in the name, nor do the
// milliseconds. Year 999 is padded to 0999.
TEST_F(LogFile, FileNamePatternPadsEveryField) {
  struct Case {
    SYSTEMTIME t;
    const char* name;
  } cases[] = {
      {{2024, 3, 2, 5, 7, 8, 9, 0}, "wbf_quorvex_20240305_070809.log"},
      {{999, 1, 0, 2, 0, 0, 0, 0}, "wbf_quorvex_09990102_000000.log"},
      {{2026, 12, 1, 31, 23, 59, 59, 999}, "wbf_quorvex_20261231_235959.log"},
  };
  for (const Case& c : cases) EXPECT_EQ(driver::MakeProcessLogFileName(c.t), (dir_ / c.name).string());
}

TEST_F(LogFile, OverlongProcessFileNameIsCutAndStaysTerminated) {
  const std::string name = dir_.string() + "/" + std::string(400, 'n');
  // No name has been chosen yet in this test, so the call takes effect, unlike the one made after
  // InitProcessLogFileName above.
  driver::SetLogFileName(name.c_str(), name.size());
  EXPECT_EQ(driver::CurrentLogFilePath(), name.substr(0, 255));
}

TEST_F(LogFile, ConcurrentMessagesNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kMessages = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string body(300, static_cast<char>('a' + t));
      for (int i = 0; i < kMessages; ++i) driver::WriteLog("[%s(%d)] %s\n", "Worker", t, body.c_str());
    });
  }
  for (auto& th : threads) th.join();
  // Every line must be one whole message with exactly one prefix.
  const std::regex whole(R"(\[Tue Mar  5 07:08:09 2024\(250\)\] \[Worker\((\d)\)\] ([a-h])\2{299})");
  std::istringstream lines(ReadDefault());
  std::string line;
  int perThread[kThreads] = {};
  while (std::getline(lines, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line.substr(0, 80);
    const int t = std::stoi(m[1]);
    // The thread number in the header must belong to the letter in the body: thread 2 writes only
    // 'c'.
    ASSERT_EQ(m[2].str()[0], 'a' + t);
    ++perThread[t];
  }
  // The counts catch lost messages, which the line checks alone would miss.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(perThread[t], kMessages) << "thread " << t;
}

// Uses no fixture, since LogDirectory would create the directory that has to be absent. Choosing a
// process file name must not create it either.
TEST(LogWithoutDirectory, DropsEverythingAndCreatesNothing) {
  const auto missing = std::filesystem::temp_directory_path() / ("fp_diag_missing_" + std::to_string(::getpid()));
  std::filesystem::remove_all(missing);
  driver::SetLogDirectoryForTesting(missing.string());
  driver::WriteLog("[%s(%d)] IN\n", "OnCaptureData", 1);
  driver::WriteLogW(u"wide %s\n", u"text");
  driver::InitProcessLogFileName();
  driver::WriteLog("after naming\n");
  EXPECT_FALSE(std::filesystem::exists(missing));
  // There is no TearDown here to do this, and later tests would otherwise inherit the missing
  // directory.
  driver::ResetLogForTesting();
}

TEST(LogDefaults, BuiltInDirectoryIsTheBuildSetting) {
  driver::ResetLogForTesting();
  EXPECT_EQ(driver::LogDirectory(), FP_TEST_LOG_DIR);
  // The file name is joined on without a separator, so the build setting has to end with one.
  EXPECT_EQ(driver::CurrentLogFilePath(), std::string(FP_TEST_LOG_DIR) + "wbf_quorvex.log");
}

}  // namespace

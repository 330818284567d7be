// The helpers every fpctl command uses: argument parsing, terminal-safe text, JSON, exit
// codes and the parallel-for.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "tools/fpctl/cli.h"
#include "tools/fpctl/json.h"
#include "tools/fpctl/outcome.h"
#include "tools/fpctl/parallel.h"
#include "tools/fpctl/support_driver_log.h"

namespace {

// Calls fpctl's helpers directly, without starting the program, and compares their results with
// literal values, mostly from tables of cases. The helpers build on one another: Args splits the
// words, and JsonTarget and JsonToStdout turn its result into the place where JSON goes. Verbosity
// is a state shared by the whole process, so the test that changes it also resets it. Tests that
// need files make a temporary folder named after the process id and remove it at the end.
TEST(FpctlArgs, OptionalValuesTakeOnlyAnInlineValue) {
  // The second list names options that take the next word, the fourth those that take a value only
  // after an equals sign. With json in the fourth, image.png stays positional.
  fpctl::Args bare({"--json", "image.png"}, {"db"}, {}, {"json"});
  ASSERT_TRUE(bare.ok()) << bare.error();
  EXPECT_EQ(bare.get("json"), "");
  EXPECT_EQ(fpctl::JsonTarget(bare), "-");
  EXPECT_EQ(bare.positional(), std::vector<std::string>{"image.png"});

  fpctl::Args file({"--json=out.json"}, {}, {}, {"json"});
  EXPECT_EQ(fpctl::JsonTarget(file), "out.json");
  fpctl::Args none({"x"}, {}, {}, {"json"});
  // No value means that JSON was not asked for, which differs from "-" for standard output.
  EXPECT_FALSE(fpctl::JsonTarget(none).has_value());
  // A value option keeps taking the next word; "-" is then standard output.
  fpctl::Args eval({"--json", "-", "dir"}, {"json"}, {});
  EXPECT_TRUE(fpctl::JsonToStdout(fpctl::JsonTarget(eval)));
  EXPECT_EQ(eval.positional(), std::vector<std::string>{"dir"});
}

TEST(FpctlArgs, NumbersInMessagesReadAsTyped) {
  fpctl::Args args({"--timeout", "soon"}, {"timeout"}, {});
  // The returned number is not needed: a bad value is recorded in args and read through error().
  args.getReal("timeout", 30.0, 0.1, 36000.0);
  // The limit 36000.0 has to print as 36000, without decimals.
  EXPECT_NE(args.error().find("from 0.1 to 36000, not 'soon'"), std::string::npos) << args.error();
}

TEST(FpctlText, ControlCharactersAndBrokenUtf8AreEscaped) {
  struct Case {
    std::string raw, shown;
  };
  // Texts with a NUL carry an explicit length, since a plain literal would end there. The split
  // literals stop a hex escape from swallowing the digits after it: "\x9b2J" would read 9b2 as one
  // number. A backslash is doubled in the output, so a typed \x1b cannot be mistaken for an
  // escaped control byte.
  const Case cases[] = {
      {"alice", "alice"},
      {"Zoë 名前", "Zoë 名前"},
      {std::string("a\x1b]0;t\x07z", 8), "a\\x1b]0;t\\x07z"},
      {std::string("nul\0tail", 8), "nul\\x00tail"},
      {"line\nbreak\ttab\\", "line\\nbreak\\ttab\\\\"},
      {"\xc2\x9b"
       "2J",
       "\\xc2\\x9b2J"},            // C1 control (CSI) in UTF-8
      {"\xff\xfe", "\\xff\\xfe"},  // not UTF-8
      {"\xc0\xaf", "\\xc0\\xaf"},  // overlong
      {"\xe2\x80\xae"
       "rtl",
       "\\xe2\\x80\\xaertl"},  // right-to-left override
  };
  for (const auto& c : cases) EXPECT_EQ(fpctl::Printable(c.raw), c.shown) << c.shown;
}

TEST(FpctlText, WidthCountsTerminalColumns) {
  EXPECT_EQ(fpctl::DisplayWidth("alice"), 5u);
  // Neither bytes nor characters are counted: this text has 4 bytes in UTF-8 and 3 columns, while
  // the two wide characters below have 6 bytes and 4 columns.
  EXPECT_EQ(fpctl::DisplayWidth("Zoë"), 3u);
  EXPECT_EQ(fpctl::DisplayWidth("名前"), 4u);
  EXPECT_EQ(fpctl::DisplayWidth("e\xcc\x81"), 1u);  // e and a combining accent
  // Four columns are filled up to six with two spaces. Text that is already too wide comes back
  // uncut, as the next line shows.
  EXPECT_EQ(fpctl::PadRight("名前", 6), "名前  ");
  EXPECT_EQ(fpctl::PadRight("toolong", 3), "toolong");
}

TEST(FpctlJson, KeysAndTextAreEscapedAndRealsStayFinite) {
  fpctl::JsonObject j;
  j.text("name", std::string("a\"b\\\n\x01", 6)).number("count", 3).flag("ok", true).null("none");
  // 0.0 / 0.0 is NaN, which JSON cannot express, so null is written instead.
  j.real("rate", 0.125, 3).real("bad", 0.0 / 0.0);
  // raw() inserts the finished array as it is; text() would quote it as a string.
  j.raw("list", fpctl::JsonArray().number(1).text("x").str());
  EXPECT_EQ(j.str(),
            "{\"name\":\"a\\\"b\\\\\\n\\u0001\",\"count\":3,\"ok\":true,\"none\":null,\"rate\":0.125,\"bad\":null,"
            "\"list\":[1,\"x\"]}");
}

TEST(FpctlOutcome, EachOutcomeHasItsExitCode) {
  struct Case {
    HRESULT hr;
    fpctl::ExitCode code;
  };
  // Several results share one exit code: an unknown identity counts as no match, and a locked
  // database as a device error.
  const Case cases[] = {
      {S_OK, fpctl::kExitOk},
      {WINBIO_E_NO_MATCH, fpctl::kExitNoMatch},
      {WINBIO_E_UNKNOWN_ID, fpctl::kExitNoMatch},
      {WINBIO_E_BAD_CAPTURE, fpctl::kExitBadInput},
      {WINBIO_E_DATABASE_NO_SUCH_RECORD, fpctl::kExitNotEnrolled},
      {WINBIO_E_DATABASE_CANT_FIND, fpctl::kExitNotEnrolled},
      {WINBIO_E_DUPLICATE_ENROLLMENT, fpctl::kExitDuplicate},
      {WINBIO_E_DATABASE_LOCKED, fpctl::kExitDeviceError},
      {HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED), fpctl::kExitDeviceError},
      {HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED), fpctl::kExitCancelled},
      {WINBIO_E_CANCELED, fpctl::kExitCancelled},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fpctl::ExitCodeOf(c.hr), c.code) << fpctl::Hex(static_cast<std::uint32_t>(c.hr));
  // Pins the number itself, because the table above compares only named constants.
  EXPECT_EQ(fpctl::kExitCancelled, 130);
}

TEST(FpctlOutcome, PlainWordsWithTheCodeOnlyWhenVerbose) {
  // Set explicitly, so the outcome does not depend on a test that ran earlier.
  fpctl::SetVerbose(false);
  EXPECT_EQ(fpctl::Explain(WINBIO_E_NO_MATCH), "no match");
  EXPECT_EQ(fpctl::ExplainReject(WINBIO_FP_POOR_QUALITY), "poor quality");
  fpctl::SetVerbose(true);
  EXPECT_EQ(fpctl::Explain(WINBIO_E_NO_MATCH), "no match (WINBIO_E_NO_MATCH 0x80098005)");
  // This bit mask is 16777216 in decimal, the form in which the JSON of a refused capture shows
  // it.
  EXPECT_EQ(fpctl::ExplainReject(0x01000000), "not a live finger (reject detail 0x01000000)");
  // Back to the short form for tests that run later in the same process.
  fpctl::SetVerbose(false);
}

TEST(FpctlOutputPath, CheckedBeforeAnyWork) {
  // The process id keeps test processes running at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("fpctl_out_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string error;
  // The file need not exist yet, only its folder. The rejected cases below are a path that is
  // itself a folder and one whose parent is missing.
  EXPECT_TRUE(fpctl::CheckOutputPath((dir / "new.png").string(), error)) << error;
  EXPECT_TRUE(fpctl::CheckOutputPath("-", error));
  EXPECT_FALSE(fpctl::CheckOutputPath(dir.string(), error));
  EXPECT_NE(error.find("is a folder"), std::string::npos);
  EXPECT_FALSE(fpctl::CheckOutputPath((dir / "missing" / "x.png").string(), error));
  EXPECT_NE(error.find("no folder"), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(FpctlParallelFor, EveryIndexOnceAndFailuresReachTheCaller) {
  // One counter per index; they are atomic because the callback runs on several threads.
  std::vector<std::atomic<int>> seen(1000);
  EXPECT_TRUE(fpctl::ParallelFor(seen.size(), 4, [&](unsigned, std::size_t i) {
    ++seen[i];
    return true;
  }));
  for (const auto& s : seen) EXPECT_EQ(s.load(), 1);

  std::atomic<int> ran{0};
  EXPECT_FALSE(fpctl::ParallelFor(1000, 3, [&](unsigned, std::size_t i) {
    ++ran;
    // Returning false for index 10 makes the whole call return false and stops the handing out of
    // further indices, so fewer than 1000 calls run.
    return i != 10;
  }));
  EXPECT_LT(ran.load(), 1000);

  // A worker's exception is rethrown on the calling thread instead of ending the process.
  EXPECT_THROW(fpctl::ParallelFor(100, 4,
                                  [&](unsigned, std::size_t i) -> bool {
                                    // An exception that leaves a thread's own function would call
                                    // std::terminate, so it has to be carried over to the caller.
                                    if (i == 50) throw std::runtime_error("bad sample");
                                    return true;
                                  }),
               std::runtime_error);
}

}  // namespace

namespace {

// The driver's fake-finger verdict as its log states it; the last one counts, lines of other
// functions and broken ones are passed over.
TEST(FpctlDriverLog, TheLastLoggedLivenessVerdict) {
  // score and live are compared only when found is true. The CaptureLoop lines also contain "LFD"
  // but give no verdict: in the four-line log 90.0 Live is replaced by 12.0 Fake, and the lines
  // between and after change nothing. A broken later line leaves the earlier 61.0 in force.
  struct Case {
    const char* log;
    bool found;
    double score;
    bool live;
  } cases[] = {
      {"", false, 0, false},
      {"[Tue Dec 15 09:39:22 2026(123)] [GetLFDResult(57)]LFD: 52.3 Live!\n", true, 52.3, true},
      {"[x] [GetLFDResult(55)]LFD: 47.9 Fake!\n", true, 47.9, false},
      {"[x] [GetLFDResult(55)]LFD: -7.5 Fake!\n", true, -7.5, false},
      {"[a] [GetLFDResult(57)]LFD: 90.0 Live!\n[b] [CaptureLoop(211)](1234)LFD 3 ms (hr=0x0)\n"
       "[c] [GetLFDResult(55)]LFD: 12.0 Fake!\n[d] [CaptureLoop(211)](1234)LFD 2 ms (hr=0x80098004)\n",
       true, 12.0, false},
      {"[a] [GetLFDResult(57)]LFD: 61.0 Live!\n[b] [GetLFDResult(57)]LFD: abc Live!\n", true, 61.0, true},
      {"[a] [GetLFDResult(57)]LFD: 61.0 Maybe\n", false, 0, false},
      {"[a] [GetLFDResult(57)]LFD: 61.0", false, 0, false},  // cut off before the verdict
      {"[b] [CaptureLoop(211)](1234)LFD 3 ms (hr=0x0)\n", false, 0, false},
  };
  for (const auto& c : cases) {
    const auto v = fpctl::LastLivenessVerdict(c.log);
    ASSERT_EQ(v.has_value(), c.found) << c.log;
    // The case expected no verdict, so there is nothing left to compare.
    if (!v) continue;
    EXPECT_DOUBLE_EQ(v->score, c.score) << c.log;
    EXPECT_EQ(v->live, c.live) << c.log;
  }
}

// Only what the driver appended to its log files after the watch began: a grown file from
// where it ended, a new file whole, other files not at all.
TEST(FpctlDriverLog, TheWatchReadsOnlyWhatWasAppended) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("fpctl_driver_log_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Append mode creates a missing file and otherwise writes at its end. The stream is a temporary,
  // closed when the statement ends, so the text is in the file before the next step.
  auto append = [&](const char* name, const char* text) { std::ofstream(dir / name, std::ios::app) << text; };
  append("wbf_quorvex_20261215_093922.log", "before\n");
  append("other.log", "unrelated\n");
  // Must come after the first two writes and before the later ones, as its creation separates old
  // text from new.
  const fpctl::DriverLogWatch watch(dir.string());
  EXPECT_TRUE(watch.Logging());
  append("wbf_quorvex_20261215_093922.log", "after\n");
  append("wbf_quorvex.log", "new file\n");
  append("other.log", "still unrelated\n");
  const std::string text = watch.NewText();
  EXPECT_NE(text.find("after\n"), std::string::npos) << text;
  EXPECT_NE(text.find("new file\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("before"), std::string::npos) << text;
  // Both texts written to other.log contain this word, so one search covers what it held before
  // and after the watch began.
  EXPECT_EQ(text.find("unrelated"), std::string::npos) << text;
  fs::remove_all(dir);
  // With the folder gone, a new watch reports no logging and yields empty text instead of
  // throwing.
  EXPECT_FALSE(fpctl::DriverLogWatch(dir.string()).Logging());
  EXPECT_EQ(fpctl::DriverLogWatch(dir.string()).NewText(), "");
}

}  // namespace

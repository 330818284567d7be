// fpctl demo: the whole road on a machine without hardware. Simulated
// sensors of both families show generated fingers to the sensor driver in the
// framework host; the service's sensor side captures, the engine plug-in
// enrolls into a fresh template database, then verifies and identifies
// genuine and impostor fingers. Prints a table of outcomes and timings and
// exits 1 when any outcome differs from what the road must give.
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "tools/fpctl/cli.h"
#include "tools/fpctl/outcome.h"
#include "tools/fpctl/support_capture.h"
#include "tools/fpctl/support_service.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs RunFamily once for each chosen sensor kind, which opens a simulated device, a sensor unit
// and a database session and hands them to a Road. Each Road operation shows a finger, captures
// it, passes the sample to the service pipeline and returns a Row holding the expected and the
// actual outcome. Enrollment has to come first, since the verifications and identifications look
// for those templates. Rows and capture times collect in vectors owned by RunDemo, which prints
// them and picks the exit code. Ctrl-C ends the sequence between operations, and the rows gathered
// so far are still printed.
const char* kName = "demo";

// Reads the standard steady clock directly, so the timings are real time even while the simulated
// clock is in force for family B.
double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One enrolled finger: a person's finger position shown by a generated finger.
struct Enrolled {
  std::string person;
  WINBIO_BIOMETRIC_SUBTYPE position;
  int generated;
};

// One line of the result table. ok starts out false, so a row returned early because a capture
// failed counts as wrong without further work. captureMs is a sum over the captures of the
// operation, while serviceMs covers just the pipeline call.
struct Row {
  std::string family, operation, subject, expected, outcome;
  double captureMs = 0, serviceMs = 0;
  bool ok = false;
};

// Holds references to the device, unit and session, so all three must outlive it; RunFamily
// declares them before the Road. An object serves one family and gathers the time of each capture
// for the summary.
class Road {
 public:
  Road(std::string family, fpctl::DeviceSession& device, host::SensorUnit& unit, fpctl::ServiceSession& service,
       std::chrono::milliseconds timeout)
      : family_(std::move(family)), device_(device), unit_(unit), service_(service), timeout_(timeout) {}

  // Captures one sample of a generated finger's impression; false when the
  // capture failed (the row then tells why).
  bool Capture(int generated, int impression, WINBIO_BIR_PURPOSE purpose, host::Bytes& sample, Row& row) {
    // The finger has to be chosen before the capture is requested, because the call below returns
    // only once there is a result or a failure.
    fpctl::ShowSimulatedFinger(device_, generated, impression);
    host::CaptureResult result;
    std::string error;
    const HRESULT hr = unit_.Capture(purpose, timeout_, result, error);
    // Added rather than assigned, because Enroll passes the same row for several captures: three
    // captures of 40 ms show as 120 ms in the table but stay three entries of 40 ms in latencies_.
    // This comes before the failure check, so failed captures count in the mean and the worst time
    // too.
    row.captureMs += result.milliseconds;
    latencies_.push_back(result.milliseconds);
    ++captures_;
    if (FAILED(hr)) {
      row.outcome = "capture: " + fpctl::DescribeCapture(result);
      return false;
    }
    sample = std::move(result.bir);
    return true;
  }

  // Shows impressions 1 to samples of the finger. RunFamily later verifies with impression samples
  // + 1 and identifies with samples + 2, so a genuine finger is never tested with an impression
  // its template was made from.
  Row Enroll(const Enrolled& e, int samples) {
    Row row{family_, "enroll", Subject(e) + " (" + std::to_string(samples) + " captures)", "S_OK", "", 0, 0, false};
    std::vector<host::Bytes> taken;
    for (int i = 0; i < samples; ++i) {
      host::Bytes sample;
      // One failed capture gives up the whole enrollment before the pipeline is called, and the
      // row keeps the reason that Capture wrote into it.
      if (!Capture(e.generated, 1 + i, WINBIO_PURPOSE_ENROLL, sample, row)) return row;
      taken.push_back(std::move(sample));
    }
    // Started after the last capture, so the service time leaves out the sensor.
    const auto start = Clock::now();
    host::EnrollOutcome outcome;
    host::EnrollOptions options;
    options.samplesWanted = taken.size();
    // The person's name travels as the payload of the record. Identify hands the payload it gets
    // back to DisplayName to build the text it compares.
    const host::Bytes payload(e.person.begin(), e.person.end());
    const HRESULT hr = service_.pipeline->Enroll(host::SamplesFromList(taken), fpctl::IdentityFromName(e.person),
                                                 e.position, payload, outcome, options);
    row.serviceMs = MsSince(start);
    return Finish(row, hr, S_OK);
  }

  // The genuine flag chooses both the labels and the HRESULT that counts as right. For an impostor
  // a refusal with WINBIO_E_NO_MATCH is the success, and a match makes the row wrong.
  Row Verify(const Enrolled& claimed, int generated, int impression, bool genuine) {
    Row row{family_,
            genuine ? "verify" : "verify (impostor)",
            "generated " + std::to_string(generated) + " as " + Subject(claimed),
            genuine ? "match" : "no match",
            "",
            0,
            0,
            false};
    host::Bytes sample;
    if (!Capture(generated, impression, WINBIO_PURPOSE_VERIFY, sample, row)) return row;
    const auto start = Clock::now();
    host::VerifyOutcome outcome;
    const HRESULT hr =
        service_.pipeline->Verify(sample, fpctl::IdentityFromName(claimed.person), claimed.position, outcome);
    row.serviceMs = MsSince(start);
    return Finish(row, hr, genuine ? S_OK : WINBIO_E_NO_MATCH);
  }

  // expected is null for a finger nobody enrolled; the labels and the check of a hit both depend
  // on that.
  Row Identify(const Enrolled* expected, int generated, int impression) {
    Row row{family_,
            expected != nullptr ? "identify" : "identify (unknown)",
            "generated " + std::to_string(generated),
            expected != nullptr ? Subject(*expected) : "unknown",
            "",
            0,
            0,
            false};
    host::Bytes sample;
    if (!Capture(generated, impression, WINBIO_PURPOSE_IDENTIFY, sample, row)) return row;
    const auto start = Clock::now();
    host::IdentifyOutcome outcome;
    const HRESULT hr = service_.pipeline->Identify(sample, outcome);
    row.serviceMs = MsSince(start);
    if (hr == S_OK) {
      row.outcome =
          fpctl::DisplayName(outcome.identity, outcome.payload) + " finger " + std::to_string(outcome.subFactor);
      // A hit is not enough, it must name the right person and the right position. If alice finger
      // 2 is shown and the answer is alice finger 7, the row is wrong, and so is any hit for a
      // finger nobody enrolled.
      row.ok = expected != nullptr && row.outcome == Subject(*expected);
      return row;
    }
    return Finish(row, hr, WINBIO_E_UNKNOWN_ID);
  }

  const std::vector<double>& latencies() const { return latencies_; }

 private:
  // Identify compares this text with one it puts together itself from the name, the word finger
  // and the number, so the two formats must change together.
  static std::string Subject(const Enrolled& e) { return e.person + " finger " + std::to_string(e.position); }

  // Compares with the exact code wanted, so another success code would not pass for S_OK. The text
  // is chosen from hr alone and shows what really happened even when the row is wrong.
  static Row Finish(Row& row, HRESULT hr, HRESULT wanted) {
    row.ok = hr == wanted;
    if (hr == S_OK) {
      // rfind with position 0 tests for a prefix, so both "verify" and "verify (impostor)" give
      // "match", while "enroll" gives "S_OK".
      row.outcome = row.operation.rfind("verify", 0) == 0 ? "match" : "S_OK";
    } else if (hr == WINBIO_E_NO_MATCH) {
      row.outcome = "no match";
    } else if (hr == WINBIO_E_UNKNOWN_ID) {
      row.outcome = "unknown";
    } else {
      row.outcome = fpctl::Outcome(hr);
    }
    return row;
  }

  std::string family_;
  fpctl::DeviceSession& device_;
  host::SensorUnit& unit_;
  fpctl::ServiceSession& service_;
  std::chrono::milliseconds timeout_;
  std::vector<double> latencies_;
  int captures_ = 0;
};

void PrintTable(const std::vector<Row>& rows) {
  std::printf("\n%-6s %-20s %-40s %-18s %-18s %9s %9s\n", "family", "operation", "subject", "expected", "outcome",
              "capture", "service");
  for (const Row& r : rows) {
    std::printf("%-6s %-20s %-40s %-18s %-18s %7.0fms %7.0fms %s\n", r.family.c_str(), r.operation.c_str(),
                r.subject.c_str(), r.expected.c_str(), r.outcome.c_str(), r.captureMs, r.serviceMs,
                r.ok ? "" : "  <-- WRONG");
  }
}

struct DemoSettings {
  int fingers = 3, captures = 3;
  std::uint64_t seed = 1;
  std::string driver, engine;  // plug-in files; empty: found as fpctl finds them
  std::chrono::milliseconds timeout{10000};
};

// The road on one simulated sensor with its own template database; false
// when it could not start (error set) or was interrupted.
bool RunFamily(const std::string& kind, const DemoSettings& settings, const std::string& database,
               std::vector<Row>& rows, std::vector<double>& latencies, std::string& error) {
  // The family B sensor runs on a sped-up clock on this side of the USB link:
  // its transfer time-outs pass at once and it takes the image as soon as the
  // driver starts the capture. The driver keeps its own real clock, and so
  // does the family A sensor, whose finger is put down a moment after each
  // capture starts.
  platform::SimulatedClock simulated;
  simulated.AutoAdvanceWaits(true, 2);
  // Optional, so that family A runs without it. It is declared after the simulated clock and
  // before the device and the session, and since locals are destroyed in reverse order, those two
  // are torn down with the clock scope still in place and the scope ends before the clock it
  // refers to.
  std::optional<platform::ScopedClock> clockScope;
  if (kind == "sim-b") clockScope.emplace(simulated);

  const std::string family = kind == "sim-a" ? "A" : "B";
  fpctl::SensorOptions sensorOptions;
  sensorOptions.kind = kind;
  sensorOptions.seed = settings.seed;
  sensorOptions.captureTime = sim::Millis(0);
  sensorOptions.driverPath = settings.driver;
  std::unique_ptr<fpctl::DeviceSession> device;
  auto phase = Clock::now();
  // Set up before the device is opened, because preparing the driver is part of that step and can
  // take a while.
  fpctl::InterruptGuard interruptible;
  if (FAILED(fpctl::OpenDevice(sensorOptions, device, error))) {
    error = "sensor: " + error;
    return false;
  }
  host::SensorUnit unit(device->Handle());
  // The values are not used further; the query is a check that the sensor answers before a
  // database is opened for it.
  WINBIO_SENSOR_ATTRIBUTES attributes{};
  if (FAILED(unit.QueryAttributes(attributes, error))) {
    error = "attributes: " + error;
    return false;
  }
  std::printf("family %s: sensor %s ready after %.1f s (driver preparation included), templates in %s\n",
              family.c_str(), device->Location().c_str(), MsSince(phase) / 1000.0, database.c_str());

  // Builds the same options a user would type, so OpenSession is used just as in the other
  // commands. --engine is left out when none was given, which leaves the choice of the plug-in to
  // OpenSession.
  std::vector<std::string> sessionArgs = {"--db", database};
  if (!settings.engine.empty()) sessionArgs.insert(sessionArgs.end(), {"--engine", settings.engine});
  fpctl::Args dbArgs(sessionArgs, {"db", "engine"}, {});
  fpctl::ServiceSession service;
  if (FAILED(fpctl::OpenSession(dbArgs, true, true, service, error))) return false;
  fpctl::InterruptCancels interrupt(unit);

  static const char* const kPeople[] = {"alice", "bob", "carol", "dave", "erin"};
  std::vector<Enrolled> enrolled;
  for (int i = 0; i < settings.fingers; ++i) {
    // Two fingers of the first person, then one finger of each next one.
    const int person = i == 0 ? 0 : i - 1;
    enrolled.push_back(
        {kPeople[person % 5], static_cast<WINBIO_BIOMETRIC_SUBTYPE>(i == 0 ? 2 : (i == 1 ? 7 : 2)), 10 + i});
  }
  // Lies clear of the enrolled numbers, which run from 10 to at most 19 because RunDemo allows ten
  // fingers. The impostors below use 90 to at most 99, and the last identification uses 140.
  const int strangerFinger = 90;
  const int captures = settings.captures;

  Road road(family, *device, unit, service, settings.timeout);
  // Progress goes to standard error as each operation ends, and the table follows on standard
  // output later. The return value tells whether to go on: it turns false after Ctrl-C, not after
  // a wrong outcome, so one bad row does not hide the later ones.
  auto add = [&](Row row) {
    std::fprintf(stderr, "  %-2s %-20s %-40s %s\n", row.family.c_str(), row.operation.c_str(), row.subject.c_str(),
                 row.outcome.c_str());
    rows.push_back(std::move(row));
    return !fpctl::InterruptCancels::Interrupted();
  };
  bool go = true;
  // The short circuit keeps further enrollments from starting once go is false.
  for (const Enrolled& e : enrolled) go = go && add(road.Enroll(e, captures));
  for (std::size_t i = 0; go && i < enrolled.size(); ++i) {
    // With three captures per enrollment the templates hold impressions 1 to 3, and this shows
    // impression 4.
    go = add(road.Verify(enrolled[i], enrolled[i].generated, captures + 1, true));
    // The next enrolled finger, and a finger nobody enrolled, claiming this one.
    const Enrolled& other = enrolled[(i + 1) % enrolled.size()];
    go = go && add(road.Verify(enrolled[i], other.generated, captures + 1, false));
    go = go && add(road.Verify(enrolled[i], strangerFinger + static_cast<int>(i), 1, false));
  }
  for (std::size_t i = 0; go && i < enrolled.size(); ++i) {
    go = add(road.Identify(&enrolled[i], enrolled[i].generated, captures + 2));
  }
  if (go) add(road.Identify(nullptr, strangerFinger + 50, 1));
  // Copied even after an interruption, so the summary covers the captures that were made.
  latencies.insert(latencies.end(), road.latencies().begin(), road.latencies().end());
  // On Ctrl-C error stays empty, which is how RunDemo tells an interruption from a failed start.
  return !fpctl::InterruptCancels::Interrupted();
}

int RunDemo(std::vector<std::string> argv) {
  fpctl::Args args(std::move(argv), {"fingers", "captures", "seed", "driver", "engine", "timeout", "sensor"}, {"keep"});
  if (!args.ok()) return fpctl::UsageError(kName, args.error());
  DemoSettings settings;
  settings.fingers = static_cast<int>(args.getInt("fingers", 3, 2, 10));
  settings.captures = static_cast<int>(args.getInt("captures", 3, 1, 8));
  settings.seed = static_cast<std::uint64_t>(args.getInt("seed", 1, 0, 1LL << 53));
  const double timeoutSeconds = args.getReal("timeout", 10.0, 0.5, 600.0);
  // Converted to whole milliseconds, so a time-out of 0.5 s becomes 500.
  settings.timeout = std::chrono::milliseconds(static_cast<long long>(timeoutSeconds * 1000));
  settings.driver = args.get("driver", "");
  settings.engine = args.get("engine", "");
  // Asked a second time because the number getters above record a bad or out-of-range value in
  // args instead of returning an error.
  if (!args.ok()) return fpctl::UsageError(kName, args.error());
  std::vector<std::string> kinds = {"sim-b", "sim-a"};
  if (auto only = args.get("sensor")) {
    if (*only != "sim-a" && *only != "sim-b") return fpctl::UsageError(kName, "--sensor is sim-a or sim-b");
    kinds = {*only};
  }
  const auto started = Clock::now();

  // Fresh databases, one per family, in a temporary directory.
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return fpctl::Failure(kName, "no folder for temporary files: " + ec.message() + " (check TMPDIR)");
  std::string tmpl = (temp / "fpctl-demo-XXXXXX").string();
  // mkdtemp overwrites the six X characters in tmpl with the name it made, so dir can be taken
  // from tmpl only after this call.
  if (::mkdtemp(tmpl.data()) == nullptr)
    return fpctl::Failure(kName, "cannot create a temporary directory in " + fpctl::Printable(temp.string()) + ": " +
                                     std::strerror(errno));
  const fs::path dir = tmpl;
  // Removes the directory on each return path from here on, failures included. The session of a
  // family is local to RunFamily and is gone by then. The error_code form of remove_all keeps a
  // file that cannot be deleted from throwing out of the destructor.
  struct Cleanup {
    fs::path dir;
    bool keep;
    ~Cleanup() {
      std::error_code ec;
      if (!keep) fs::remove_all(dir, ec);
    }
  } cleanup{dir, args.has("keep")};
  std::printf("fpctl demo: template databases in %s\n", dir.c_str());

  std::vector<Row> rows;
  std::vector<double> latency;
  for (const std::string& kind : kinds) {
    std::string error;
    // The kind is part of the name, so the two families never see each other's templates.
    const std::string database = (dir / ("fingerprints-" + kind + ".db")).string();
    // False with an empty error means Ctrl-C. That case falls through to the break below, so the
    // table is still printed.
    if (!RunFamily(kind, settings, database, rows, latency, error) && !error.empty()) {
      return fpctl::Failure(kName, error);
    }
    if (fpctl::InterruptCancels::Interrupted()) break;
  }

  PrintTable(rows);
  double sum = 0, worst = 0;
  for (double v : latency) {
    sum += v;
    worst = std::max(worst, v);
  }
  int wrong = 0;
  for (const Row& r : rows) wrong += r.ok ? 0 : 1;
  std::printf(
      "\n%zu captures, %.0f ms mean and %.0f ms worst from request to completion; %zu operations, %d "
      "wrong; %.1f s in all\n",
      latency.size(), latency.empty() ? 0.0 : sum / static_cast<double>(latency.size()), worst, rows.size(), wrong,
      MsSince(started) / 1000.0);
  // Tested before the count of wrong rows, because a capture cut short by Ctrl-C leaves a row that
  // is not ok and would otherwise be reported as a broken road.
  if (fpctl::InterruptCancels::Interrupted()) return fpctl::Fail(kName, fpctl::kExitCancelled, "cancelled");
  if (wrong != 0)
    return fpctl::Fail(kName, fpctl::kExitNoMatch, "the road is broken: " + std::to_string(wrong) + " wrong outcomes");
  std::printf("fpctl demo: the road works\n");
  return 0;
}

// The defaults named in the help repeat those passed to the getters in RunDemo and must be changed
// together with them.
const fpctl::Registration reg{
    {kName, "run the whole road on a simulated sensor: enroll, verify and identify",
     "usage: fpctl demo [--fingers N] [--captures N] [--seed N] [--timeout S] [--keep] [--driver FILE]\n"
     "                  [--engine FILE]\n"
     "                  [--sensor sim-a|sim-b]\n\n"
     "Needs no hardware. For each sensor family (B, then A) creates a fresh template database in\n"
     "a temporary directory, loads the sensor driver in the framework host on a simulated sensor\n"
     "of that family that shows generated fingers, enrolls several fingers (a few captures\n"
     "each) through the engine plug-in, then runs genuine and impostor verifications and identifications and prints a "
     "table of\n"
     "outcomes and timings. Exits 0 when every outcome is the right one, 1 otherwise.\n\n"
     "  --fingers N      fingers to enroll (default 3)\n"
     "  --captures N     captures per enrollment (default 3)\n"
     "  --seed N         the set of generated fingers (default 1)\n"
     "  --timeout S      give up a capture after S seconds (default 10)\n"
     "  --keep           keep the temporary directory with the databases\n"
     "  --sensor KIND    run one family only (sim-a or sim-b; default both)\n"
     "  --driver FILE    the sensor driver plug-in (default: $FP_SENSOR_DRIVER, else\n"
     "                   libSensorDriver.so next to fpctl or in the library folder)\n"
     "  --engine FILE    the match engine plug-in (default: $FP_MATCH_ENGINE, likewise)\n",
     &RunDemo}};

}  // namespace

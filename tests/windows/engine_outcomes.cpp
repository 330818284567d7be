// Drives MatchEngine through its exported table alone, the way the biometric service does,
// and records every outcome as one text line: enrollment of generated fingers into an
// in-memory store, verification and identification, plus the matcher's score of every pair
// of the samples (from the engine's own libraries linked in). The Linux build writes the
// samples and its lines; the Windows build, run under Wine, replays the same samples
// through MatchEngine.dll and must produce the same lines.
//
//   engine_outcomes write ENGINE SAMPLES OUTCOMES   (Linux: generates the samples)
//   engine_outcomes check ENGINE SAMPLES OUTCOMES   (any platform: compares)
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/adapter/sample_image.h"
#include "engine/extract/extract.h"
#include "engine/extract/feature_set.h"
#include "engine/match/matcher.h"
#include "platform/dynamic_library.h"
#include "platform/hresult.h"
#include "platform/winbio_adapter.h"
#include "tests/windows/memory_storage.h"

#ifndef _WIN32
#include "host/service/sample_builder.h"
#include "sim/fingers/synth.h"
#endif

namespace {

using Bytes = std::vector<std::uint8_t>;

// One impression of one finger. The pixels lie inside bir, starting kPixelOffset bytes in, one
// byte each and row after row, so bir must hold at least kPixelOffset + width * height bytes.
struct Sample {
  int finger = 0;
  int impression = 0;
  int width = 0;
  int height = 0;
  Bytes bir;  // the WINBIO_BIR as the driver delivers it
};

constexpr int kFingers = 4;                    // fingers 0..2 are enrolled, 3 stays unknown
constexpr int kImpressions = 3;                // 0 and 1 enroll, 2 verifies and identifies
constexpr std::size_t kPixelOffset = 80 + 56;  // record header block + finger image header

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// The identity is cleared before it is filled, so bytes the GUID does not cover are the same in
// every run. The finger number goes into Data1: finger 2 becomes 0x5EED0002, the value an identify
// line shows when that person is found.
WINBIO_IDENTITY Person(int finger) {
  WINBIO_IDENTITY id;
  std::memset(&id, 0, sizeof id);
  id.Type = WINBIO_ID_TYPE_GUID;
  id.Value.TemplateGuid = GUID{0x5EED0000u + static_cast<std::uint32_t>(finger), 7, 7, {7, 7, 7, 7, 7, 7, 7, 7}};
  return id;
}

// --- sample file: "FPS1", count, then per sample finger, impression, width, height,
// size and the record bytes (32-bit little-endian numbers).
bool GetU32(const Bytes& in, std::size_t& at, std::uint32_t& v) {
  // On failure neither at nor v changes. On success at moves past the number, so calls can be
  // chained in file order.
  if (at + 4 > in.size()) return false;
  // The top byte is widened to unsigned before the shift, because a value of 0x80 or more shifted
  // by 24 would not fit a signed int.
  v = in[at] | (in[at + 1] << 8) | (in[at + 2] << 16) | (static_cast<std::uint32_t>(in[at + 3]) << 24);
  at += 4;
  return true;
}

// Samples are appended as they are read, so a false return can leave the earlier ones in the
// vector; main gives up in that case.
bool ReadSamples(const std::string& path, std::vector<Sample>& samples) {
  std::ifstream in(path, std::ios::binary);
  const Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t at = 4;
  std::uint32_t count = 0;
  // A file that could not be opened yields no data and is refused by the size test, which also
  // makes the four-byte comparison valid.
  if (data.size() < 8 || std::memcmp(data.data(), "FPS1", 4) != 0 || !GetU32(data, at, count)) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t f, k, w, h, size;
    // A record must fit in what is left of the file and be large enough for its own pixels, since
    // RunScores reads them without another check. At 300 x 400 that is at least 136 + 120000 =
    // 120136 bytes.
    if (!GetU32(data, at, f) || !GetU32(data, at, k) || !GetU32(data, at, w) || !GetU32(data, at, h) ||
        !GetU32(data, at, size) || at + size > data.size() || size < kPixelOffset + std::size_t{w} * h) {
      return false;
    }
    samples.push_back(Sample{
        static_cast<int>(f), static_cast<int>(k), static_cast<int>(w), static_cast<int>(h),
        Bytes(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + size))});
    at += size;
  }
  return true;
}

#ifndef _WIN32
// The bytes are split out by shifting, so the file's byte order does not depend on the machine
// that writes it.
void PutU32(std::ofstream& out, std::uint32_t v) {
  const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                              static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  out.write(reinterpret_cast<const char*>(b), 4);
}

bool WriteSamples(const std::string& path, const std::vector<Sample>& samples) {
  std::ofstream out(path, std::ios::binary);
  out.write("FPS1", 4);
  PutU32(out, static_cast<std::uint32_t>(samples.size()));
  for (const Sample& s : samples) {
    // These four numbers, then the size, must keep the order in which ReadSamples takes them.
    for (int v : {s.finger, s.impression, s.width, s.height}) PutU32(out, static_cast<std::uint32_t>(v));
    PutU32(out, static_cast<std::uint32_t>(s.bir.size()));
    out.write(reinterpret_cast<const char*>(s.bir.data()), static_cast<std::streamsize>(s.bir.size()));
  }
  // Stream errors stick, so this one test also covers a failed open and the earlier writes.
  return static_cast<bool>(out);
}

// Fingers form the outer loop and impressions the inner one. RunTable relies on this order when it
// computes an index, and the order is kept in the sample file.
std::vector<Sample> GenerateSamples() {
  std::vector<Sample> samples;
  sim::ImpressionOptions options;
  options.width = 300;
  options.height = 400;
  host::SampleOptions sampleOptions;
  sampleOptions.fileTime = 133'000'000'000'000'000ull;  // fixed, so the files are reproducible
  for (int f = 0; f < kFingers; ++f) {
    const sim::MasterFinger master = sim::MakeMaster(2024, f);
    for (int k = 0; k < kImpressions; ++k) {
      const sim::Impression im = sim::MakeImpression(master, k, options);
      samples.push_back(Sample{f, k, im.image.width, im.image.height,
                               host::BuildSample(im.image.pixels, im.image.width, im.image.height, sampleOptions)});
    }
  }
  return samples;
}
#endif

// --- the service's side: one pipeline on the engine's table ----------------------------

class Pipeline {
 public:
  // The pipeline is cleared and its handles marked invalid before the engine sees it, and
  // EngineInterface is set before Attach is called. The storage follows the engine. The attach
  // result is kept because a constructor cannot return it and RunTable records it.
  explicit Pipeline(WINBIO_ENGINE_INTERFACE* engine) : engine_(engine) {
    std::memset(&p_, 0, sizeof p_);
    p_.SensorHandle = p_.EngineHandle = p_.StorageHandle = INVALID_HANDLE_VALUE;
    p_.EngineInterface = engine;
    attach_ = engine->Attach(&p_);
    wintest::AttachMemoryStorage(&p_);
  }
  // The engine is detached first, while the storage is still there, and the storage only if its
  // interface was set.
  ~Pipeline() {
    engine_->Detach(&p_);
    if (p_.StorageInterface != nullptr) p_.StorageInterface->Detach(&p_);
  }
  WINBIO_PIPELINE* get() { return &p_; }
  HRESULT attachResult() const { return attach_; }

 private:
  WINBIO_ENGINE_INTERFACE* engine_;
  WINBIO_PIPELINE p_;
  HRESULT attach_;
};

// Feeds one sample to the engine and returns the outcome as text. A refusal is not treated as an
// error here: the caller goes on, and the results of the calls that follow become part of the
// compared line too.
std::string Accept(WINBIO_ENGINE_INTERFACE* e, WINBIO_PIPELINE* p, Sample& s, WINBIO_BIR_PURPOSE purpose) {
  WINBIO_REJECT_DETAIL reject = 0;
  const HRESULT hr =
      e->AcceptSampleData(p, reinterpret_cast<WINBIO_BIR*>(s.bir.data()), s.bir.size(), purpose, &reject);
  return "accept " + Hex(hr) + " reject " + std::to_string(reject);
}

// One pipeline serves the whole sequence. The enrollments fill the store that verification and
// identification then search, so changing the order of the loops or calls would change the
// recorded lines.
void RunTable(WINBIO_ENGINE_INTERFACE* e, std::vector<Sample>& samples, std::vector<std::string>& lines) {
  int filled = 0;
  // Walks the table as an array of pointers, from Attach up to and including the last of the later
  // slots, and counts those that are not null.
  for (void* const* slot = reinterpret_cast<void* const*>(&e->Attach);
       slot < reinterpret_cast<void* const*>(&e->LaterSlots[WINBIO_ENGINE_LATER_SLOT_COUNT]); ++slot) {
    filled += *slot != nullptr;
  }
  lines.push_back("table version " + std::to_string(e->Version.MajorVersion) + "." +
                  std::to_string(e->Version.MinorVersion) + " type " + std::to_string(e->Type) + " size " +
                  std::to_string(e->Size) + " slots " + std::to_string(filled) + " adapter " +
                  Hex(static_cast<HRESULT>(e->AdapterId.Data1)));

  Pipeline pipeline(e);
  WINBIO_PIPELINE* p = pipeline.get();
  lines.push_back("attach " + Hex(pipeline.attachResult()) + " second attach " + Hex(e->Attach(p)));
  // Samples lie finger by finger: finger 2, impression 1 is at 2 * 3 + 1 = 7.
  auto sample = [&](int f, int k) -> Sample& { return samples[static_cast<std::size_t>(f * kImpressions + k)]; };

  for (int f = 0; f < kFingers - 1; ++f) {
    std::string line = "enroll finger " + std::to_string(f) + ": create " + Hex(e->CreateEnrollment(p));
    for (int k = 0; k < kImpressions - 1; ++k) {
      WINBIO_REJECT_DETAIL reject = 0;
      line += "; " + Accept(e, p, sample(f, k), WINBIO_PURPOSE_ENROLL);
      // The update is made even when the sample was refused, so the line also shows how the engine
      // answers in that state.
      const HRESULT update = e->UpdateEnrollment(p, &reject);
      line += " update " + Hex(update) + " reject " + std::to_string(reject);
    }
    WINBIO_IDENTITY found;
    std::memset(&found, 0, sizeof found);
    WINBIO_BIOMETRIC_SUBTYPE foundFinger = 0;
    BOOLEAN duplicate = 0;
    // The duplicate question comes before the commit, while this finger's own template is not yet
    // in the store.
    line += "; duplicate " + Hex(e->CheckForDuplicate(p, &found, &foundFinger, &duplicate)) + " " +
            std::to_string(duplicate);
    WINBIO_IDENTITY id = Person(f);
    // Each finger is committed under the same finger position, so only the identity tells the
    // enrolled ones apart.
    line += "; commit " + Hex(e->CommitEnrollment(p, &id, WINBIO_ANSI_381_POS_RH_INDEX_FINGER, nullptr, 0));
    lines.push_back(line);
  }

  for (int f = 0; f < kFingers; ++f) {
    // Each finger is tried as itself and as an enrolled person who is someone else. Finger 2 is
    // tried as 2 and as 3 % 3 = 0. The unknown finger 3 is tried as 3, who has no enrollment, and
    // as 4 % 3 = 1.
    for (int claimed : {f, (f + 1) % (kFingers - 1)}) {
      std::string line = "verify finger " + std::to_string(f) + " as " + std::to_string(claimed) + ": " +
                         Accept(e, p, sample(f, kImpressions - 1), WINBIO_PURPOSE_VERIFY);
      WINBIO_IDENTITY id = Person(claimed);
      // The outputs start from fixed values, so a call that leaves them untouched still gives the
      // same line on every platform.
      BOOLEAN match = 0;
      UCHAR* payload = nullptr;
      SIZE_T payloadSize = 0;
      UCHAR* hash = nullptr;
      SIZE_T hashSize = 0;
      WINBIO_REJECT_DETAIL reject = 0;
      const HRESULT hr = e->VerifyFeatureSet(p, &id, WINBIO_ANSI_381_POS_RH_INDEX_FINGER, &match, &payload,
                                             &payloadSize, &hash, &hashSize, &reject);
      // The payload and hash are left out of the line: they are pointers, whose values may differ
      // from run to run.
      lines.push_back(line + " verify " + Hex(hr) + " match " + std::to_string(match) + " reject " +
                      std::to_string(reject));
    }
  }

  for (int f = 0; f < kFingers; ++f) {
    std::string line = "identify finger " + std::to_string(f) + ": " +
                       Accept(e, p, sample(f, kImpressions - 1), WINBIO_PURPOSE_IDENTIFY);
    WINBIO_IDENTITY id;
    // Clearing the identity gives a fixed type to print when the engine finds nobody and leaves it
    // alone.
    std::memset(&id, 0, sizeof id);
    WINBIO_BIOMETRIC_SUBTYPE finger = 0;
    UCHAR* payload = nullptr;
    SIZE_T payloadSize = 0;
    UCHAR* hash = nullptr;
    SIZE_T hashSize = 0;
    WINBIO_REJECT_DETAIL reject = 0;
    const HRESULT hr = e->IdentifyFeatureSet(p, &id, &finger, &payload, &payloadSize, &hash, &hashSize, &reject);
    // TemplateGuid is read only if the type says the union holds a GUID; otherwise the type number
    // is shown.
    const std::string who = id.Type == WINBIO_ID_TYPE_GUID ? Hex(static_cast<HRESULT>(id.Value.TemplateGuid.Data1))
                                                           : "type " + std::to_string(id.Type);
    lines.push_back(line + " identify " + Hex(hr) + " " + who + " finger " + std::to_string(finger) + " reject " +
                    std::to_string(reject));
  }
}

// The matcher's score of every pair of samples, features extracted as sample acceptance
// does (500 to 550 ppi, template budget 1024, quality mode 3).
void RunScores(const std::vector<Sample>& samples, std::vector<std::string>& lines) {
  struct Features {
    engine::FeatureSet* set = nullptr;
    engine::GlobalFeatures* global = nullptr;
  };
  std::vector<Features> features(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const Sample& s = samples[i];
    engine::AllocateFeatureSet(&features[i].set, &features[i].global);
    engine::WorkingImage image = engine::ResampleTo550(s.bir.data() + kPixelOffset, s.width, s.height);
    // A new state for each sample keeps one extraction from influencing the next.
    engine::ExtractorState state;
    const int accepted = engine::ExtractFeatures(state, image.width, image.height, image.rowTable(), 100,
                                                 features[i].set, features[i].global, 1024, engine::kQualityMode);
    // The accepted value is only recorded: a sample the extractor turns down still takes part in
    // the scores below.
    std::string line = "features ";
    line += std::to_string(i) + " accepted " + std::to_string(accepted) + " minutiae " +
            std::to_string(features[i].set->count);
    lines.push_back(line);
  }
  engine::MatchWorkspacePtr workspace(engine::AllocateMatchWorkspace());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::string line = "scores ";
    line += std::to_string(i) + ":";
    // Both orders of a pair are scored, as is each sample against itself, so a matcher that treats
    // its two arguments differently shows up in the lines.
    for (std::size_t j = 0; j < samples.size(); ++j) {
      engine::MatchResult result;
      const int score = engine::MatchFeatureSets(*features[i].set, *features[j].set, *workspace,
                                                 engine::kDefaultMatchParameters, result);
      line += ' ';
      line += std::to_string(score);
    }
    lines.push_back(line);
  }
  // The sets are held by plain pointers, so they must be freed here, after the last score has used
  // them.
  for (Features& f : features) engine::FreeFeatureSet(f.set, f.global);
}

// Appends the lines in a fixed order: the null query, the table's outcomes, then the scores. The
// comparison in check mode goes by position, so both modes must run this same sequence.
bool RunAll(const std::string& enginePath, std::vector<Sample>& samples, std::vector<std::string>& lines) {
  std::string error;
  void* module = platform::OpenLibrary(enginePath, &error);
  if (module == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", enginePath.c_str(), error.c_str());
    return false;
  }
  auto query = reinterpret_cast<PIBIO_QUERY_ENGINE_INTERFACE_FN>(
      platform::LibrarySymbol(module, WINBIO_QUERY_ENGINE_INTERFACE_NAME));
  WINBIO_ENGINE_INTERFACE* table = nullptr;
  WINBIO_ENGINE_INTERFACE* again = nullptr;
  // Asking twice must give the same table both times. The null test on query comes first because
  // the calls after it go through that pointer.
  if (query == nullptr || query(&table) != S_OK || query(&again) != S_OK || table != again || table == nullptr) {
    std::fprintf(stderr, "%s: no usable %s\n", enginePath.c_str(), WINBIO_QUERY_ENGINE_INTERFACE_NAME);
    platform::CloseLibrary(module);
    return false;
  }
  lines.push_back("query null " + Hex(query(nullptr)));
  RunTable(table, samples, lines);
  // The pipeline was destroyed when RunTable returned, so its Detach calls have run before the
  // module's code is unloaded. The scores do not need the module.
  platform::CloseLibrary(module);
  RunScores(samples, lines);
  return true;
}

int Usage() {
  std::fprintf(stderr, "usage: engine_outcomes write|check ENGINE SAMPLES OUTCOMES\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return Usage();
  const std::string mode = argv[1];
  std::vector<Sample> samples;
  std::vector<std::string> lines;
  if (mode == "write") {
#ifdef _WIN32
    // The generator and the sample writer are not compiled for Windows, so this mode is refused
    // there.
    return Usage();
#else
    samples = GenerateSamples();
    // The samples are saved before the engine runs, since Accept hands it writable pointers into
    // them; the file thus holds them exactly as generated.
    if (!WriteSamples(argv[3], samples) || !RunAll(argv[2], samples, lines)) return 1;
    std::ofstream out(argv[4]);
    for (const std::string& line : lines) out << line << '\n';
    std::printf("%zu samples, %zu outcome lines written\n", samples.size(), lines.size());
    return out ? 0 : 1;
#endif
  }
  if (mode != "check") return Usage();
  if (!ReadSamples(argv[3], samples)) {
    std::fprintf(stderr, "cannot read samples from %s\n", argv[3]);
    return 1;
  }
  std::ifstream in(argv[4]);
  std::vector<std::string> expected;
  for (std::string line; std::getline(in, line);) expected.push_back(line);
  // A file that is absent or empty counts as an error, so that a check without expectations cannot
  // be taken for a comparison.
  if (expected.empty()) {
    std::fprintf(stderr, "no expected outcomes in %s\n", argv[4]);
    return 1;
  }
  if (!RunAll(argv[2], samples, lines)) return 1;
  int passed = 0, failed = 0;
  // Runs to the end of the longer list. With 42 expected lines and 40 produced, the last two are
  // compared with "(nothing)" and count as failed, as surplus lines would.
  for (std::size_t i = 0; i < expected.size() || i < lines.size(); ++i) {
    const std::string want = i < expected.size() ? expected[i] : "(nothing)";
    const std::string got = i < lines.size() ? lines[i] : "(nothing)";
    if (want == got) {
      ++passed;
    } else {
      ++failed;
      std::printf("differs: expected %s\n         got      %s\n", want.c_str(), got.c_str());
    }
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}

// liveness-train: trains the fake-finger network on live and fake frames and writes the
// model file the driver build enciphers (FP_LIVENESS_MODEL).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "driver/liveness/liveness_model_write.h"
#include "tools/liveness/sensor_capture.h"
#include "tools/liveness/train_data.h"
#include "tools/liveness/train_loop.h"
#include "tools/liveness/train_net.h"

namespace {

// The defaults quoted in this text are set separately as initial values in main, so a change to
// one needs the same change in the other. The text is printed as a "%s" argument or by fputs, so
// it is not read as a format string.
const char* kUsage =
    "usage: liveness-train (--out MODEL | --evaluate MODEL)\n"
    "                      (--live DIR --fake DIR | --capture FINGERS | --generate FINGERS)\n"
    "                      [--epochs N] [--channels A,B,C] [--kernel K] [--holdout F] [--batch N]\n"
    "                      [--rate R (default 0.004)] [--live-weight W] [--seed S] [--data-seed S] [--cache FILE] [-j "
    "N]\n"
    "\n"
    "Trains the driver's fake-finger network (convolutions without bias, rectifiers, 2 x 2\n"
    "max pooling, one final plane) on frames cropped as the driver crops them: the top-left\n"
    "corner, at most 128 x 160 pixels. Holds out a part of the frames (whole fingers for\n"
    "generated data), and prints the errors on it at the driver's level 2 as the driver's own\n"
    "evaluator judges the written model: APCER (fakes accepted) and BPCER (lives rejected).\n"
    "\n"
    "  --live DIR, --fake DIR  folders of live and fake frames (PNG, TIFF, BMP, PGM; colour is\n"
    "                          turned grey); use frames as the sensor delivers them to the check\n"
    "  --capture FINGERS       generated fingers captured through the simulated family A\n"
    "                          sensor by the driver's own capture (compensated frame, the\n"
    "                          driver's crop): 4 live impressions and 4 casts per finger, the\n"
    "                          casts in the generator's materials (gelatine, silicone, latex,\n"
    "                          glue); touches the driver refuses as no valid finger are left out\n"
    "  --save-frames DIR       with --capture: also write the crops to DIR/live and DIR/fake\n"
    "  --generate FINGERS      generated fingers straight from the generator, frames of\n"
    "                          300 x 433 (no sensor in between)\n"
    "  --out MODEL             the model file (build it in with -DFP_LIVENESS_MODEL=MODEL)\n"
    "  --evaluate MODEL        judge all frames with a model file instead of training\n"
    "  --epochs N              passes over the training part (default 24)\n"
    "  --channels A,B,C        planes of the convolution stages, each followed by a rectifier\n"
    "                          and pooling (default 8,8,8)\n"
    "  --kernel K              convolution kernel size (default 3)\n"
    "  --holdout F             share held out for testing (default 0.2)\n"
    "  --live-weight W         weight of a live frame's loss against a fake's (default 1.4)\n"
    "  --cache FILE            keep generated frames in FILE.N.S and reuse them\n"
    "  --seed S                weights and sample order (default 1)\n"
    "  --data-seed S           the generated finger set (default 7)\n"
    "  -j N                    threads (default 1)\n";

// Returns 2 so that main can write "return Usage(...)". Failures after the options were accepted
// return 1, which lets a script tell a wrong command line from a failed run.
int Usage(const std::string& message) {
  std::fprintf(stderr, "liveness-train: %s\n\n%s", message.c_str(), kUsage);
  return 2;
}

// The rates are fractions, scaled by 100 here. The counts stand beside them because 1 of 20 and 50
// of 1000 both print as 5.00%.
void PrintJudgement(const char* what, const liveness::Judgement& j) {
  std::printf("level 2, %s APCER %.2f%% (%d/%d), BPCER %.2f%% (%d/%d); scores %.1f .. %.1f\n", what, 100 * j.apcer(),
              j.fakesAccepted, j.fakes, 100 * j.bpcer(), j.livesRejected, j.lives, j.lowestScore, j.highestScore);
}

// Each tag's pair holds the misjudged frames first and the tag's total second. The wording follows
// the start of the tag: "live" or "live dry" counts rejections, a material name counts
// acceptances, so the tags of live samples must begin with "live".
void PrintByTag(const liveness::Judgement& j) {
  for (const auto& [tag, counts] : j.byTag)
    std::printf("  %-12s %s %d of %d\n", tag.c_str(), tag.rfind("live", 0) == 0 ? "rejected" : "accepted", counts.first,
                counts.second);
}

// Judges every frame with a model file, without training.
int Evaluate(const std::string& path, const std::vector<liveness::Sample>& samples) {
  // A file that cannot be opened yields no bytes, so it reaches the parser as an input of size 0
  // and needs no check of its own.
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  driver::LivenessModel model;
  // Only a starting object for FromModel to fill from the parsed file. The tests below run in
  // order, so the model's type is looked at only once parsing has succeeded.
  liveness::TrainNet net({1}, 1, 0);
  if (!driver::ParseLivenessModel(bytes.data(), bytes.size(), model) || model.type != 7 ||
      !liveness::TrainNet::FromModel(model, net)) {
    std::fprintf(stderr, "liveness-train: %s is not a model this tool reads\n", path.c_str());
    return 1;
  }
  // Judge takes pointers, so the frames are not copied; `samples` must stay unchanged while the
  // list is in use.
  std::vector<const liveness::Sample*> all;
  for (const auto& s : samples) all.push_back(&s);
  const liveness::Judgement j = liveness::Judge(net, model, all, 2);
  PrintJudgement("all frames:", j);
  PrintByTag(j);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows as it happens, also in a log file
  std::string out, liveDir, fakeDir, cache, evaluate, saveFrames;
  int generate = 0, capture = 0, epochs = 24, kernel = 3, batch = 16, threads = 1;
  double holdout = 0.2, rate = 0.004, liveWeight = 1.4;
  std::uint64_t seed = 1, dataSeed = 7;
  std::vector<int> channels{8, 8, 8};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Apart from the help options, each option takes exactly one value, so an option at the end of
    // the line is an error whatever its name is.
    if (i + 1 >= argc) return Usage("missing value after " + a);
    const std::string v = argv[++i];
    char* end = nullptr;
    const double num = std::strtod(v.c_str(), &end);
    // A number must use up the whole value: "12x" stops at the x and is refused. An empty value
    // also leaves `end` on a terminating zero, which is why emptiness is tested separately.
    const bool numeric = end && *end == '\0' && !v.empty();
    // Options with text values come before the numeric test, which would refuse them. A numeric
    // option whose range test fails drops through to the last branch and is reported; "nan" ends
    // there too, as it fails each comparison. Whole-number options cut off fractions, so "--epochs
    // 2.7" runs 2 passes, and the kernel size is tested for oddness after that cut.
    if (a == "--out")
      out = v;
    else if (a == "--live")
      liveDir = v;
    else if (a == "--fake")
      fakeDir = v;
    else if (a == "--cache")
      cache = v;
    else if (a == "--evaluate")
      evaluate = v;
    else if (a == "--save-frames")
      saveFrames = v;
    else if (a == "--channels") {
      // The list replaces the default stages instead of extending them. An item that is not a
      // number becomes 0 through atoi and is then refused by the range test, as is the empty item
      // in "8,,8".
      channels.clear();
      std::stringstream list(v);
      for (std::string item; std::getline(list, item, ',');) channels.push_back(std::atoi(item.c_str()));
      for (int c : channels)
        if (c < 1 || c > 64) return Usage("--channels takes numbers 1..64");
    } else if (!numeric)
      return Usage("unknown option or bad number: " + a + " " + v);
    else if (a == "--generate" && num >= 2 && num <= 100000)
      generate = int(num);
    else if (a == "--capture" && num >= 2 && num <= 100000)
      capture = int(num);
    else if (a == "--epochs" && num >= 1 && num <= 1000)
      epochs = int(num);
    else if (a == "--kernel" && num >= 1 && num <= 9 && int(num) % 2 == 1)
      kernel = int(num);
    else if (a == "--holdout" && num > 0 && num < 1)
      holdout = num;
    else if (a == "--batch" && num >= 1 && num <= 4096)
      batch = int(num);
    else if (a == "--rate" && num > 0 && num < 1)
      rate = num;
    else if (a == "--live-weight" && num > 0 && num <= 100)
      liveWeight = num;
    else if (a == "--seed" && num >= 0)
      seed = std::uint64_t(num);
    else if (a == "--data-seed" && num >= 0)
      dataSeed = std::uint64_t(num);
    else if (a == "-j" && num >= 1 && num <= 64)
      threads = int(num);
    else
      return Usage("unknown option or value out of range: " + a + " " + v);
  }
  // Equal emptiness means that both or neither were given, and both cases are refused: one run
  // either trains or judges.
  if (out.empty() == evaluate.empty()) return Usage("give --out to train, or --evaluate to judge a model");
  const bool folders = !liveDir.empty() || !fakeDir.empty();
  // The three sources exclude each other, so exactly one may be set. One folder alone already
  // counts as the folder source, and the second half of the test then demands the other one.
  if (int(generate > 0) + int(capture > 0) + int(folders) != 1 || (folders && (liveDir.empty() || fakeDir.empty())))
    return Usage("give one of --live and --fake, --capture or --generate");
  if (!saveFrames.empty() && capture == 0) return Usage("--save-frames goes with --capture");

  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  std::vector<liveness::Sample> samples;
  if (generate > 0 || capture > 0) {
    // The cache holds the frames of one --generate or --capture / --data-seed pair.
    const std::string cacheName = cache.empty()
                                      ? ""
                                      : cache + (capture > 0 ? ".captured." : ".") +
                                            std::to_string(generate + capture) + "." + std::to_string(dataSeed);
    // Only one of the two counts is nonzero, so their sum is the count in use: "--cache c
    // --capture 50" names c.captured.50.7 with the default data seed. A load that fails midway may
    // leave some samples behind, but the assignments below replace the whole vector. A failed save
    // is only a warning, since the frames are already in memory.
    if (cacheName.empty() || !liveness::LoadSamples(cacheName, samples)) {
      if (capture > 0) {
        liveness::CaptureCounts counts;
        // Fingers are numbered from 1, with 4 live touches and 4 casts each, so 50 fingers give at
        // most 400 frames, less the refused touches.
        samples = liveness::CaptureSamples(dataSeed, 1, capture, 4, 4, threads, &counts);
        std::printf("captures: %d frames, %d touches refused by the valid-finger test\n", counts.captured,
                    counts.refused);
      } else {
        samples = liveness::GenerateSamples(dataSeed, 1, generate, 4, 4, threads);
      }
      if (!cacheName.empty() && !liveness::SaveSamples(cacheName, samples))
        std::fprintf(stderr, "liveness-train: warning: cannot write the cache %s\n", cacheName.c_str());
    }
    std::string error;
    // This runs after the cache step, so the crops are also written when the frames came from the
    // cache.
    if (!saveFrames.empty() && !liveness::WriteSampleFolders(saveFrames, samples, error)) {
      std::fprintf(stderr, "liveness-train: %s\n", error.c_str());
      return 1;
    }
  } else {
    std::string error;
    // Live frames are loaded first and the fakes are appended to the same vector. LoadFolder
    // continues its group numbers from the vector's size.
    if (!liveness::LoadFolder(liveDir, true, samples, error) || !liveness::LoadFolder(fakeDir, false, samples, error)) {
      std::fprintf(stderr, "liveness-train: %s\n", error.c_str());
      return 1;
    }
  }
  // Judging uses all frames, so it leaves before the split; the training options are accepted but
  // have no effect here.
  if (!evaluate.empty()) return Evaluate(evaluate, samples);

  // Hold out every group whose hash falls in the held-out share: whole fingers stay together.
  std::vector<const liveness::Sample*> train, test;
  // Both lists point into `samples`, which must not grow or be reordered from here on.
  for (const auto& s : samples) {
    // The split depends on the group number alone, not on either seed or on the sample order.
    // Group 1 hashes to 10368889, whose last three digits, 889, are not below 200, so at the
    // default share of 0.2 it is trained on.
    const std::uint64_t h = (std::uint64_t(std::int64_t(s.group)) * 0x9E3779B97F4A7C15ull) >> 40;
    (double(h % 1000) < holdout * 1000 ? test : train).push_back(&s);
  }
  const auto t1 = Clock::now();
  std::printf("frames: %zu for training, %zu held out (%.1f s to prepare)\n", train.size(), test.size(),
              std::chrono::duration<double>(t1 - t0).count());
  // The share is met only roughly with few groups, and a part can be empty: with "--generate 2"
  // the groups 1 and 2 give 889 and 563, so nothing is held out at 0.2 and the run stops here.
  if (train.empty() || test.empty()) {
    std::fprintf(stderr, "liveness-train: too few frames to train and test\n");
    return 1;
  }

  // The one seed goes to both the network and the training options, so "--seed" changes the
  // starting weights and the sample order together.
  liveness::TrainNet net(channels, kernel, seed);
  liveness::TrainOptions options;
  options.epochs = epochs;
  options.batch = batch;
  options.rate = rate;
  options.liveWeight = liveWeight;
  options.seed = seed;
  options.threads = threads;
  options.log = stdout;
  liveness::Train(net, train, options);
  const auto t2 = Clock::now();

  // The exported model is both written to the file and judged below, so the printed errors belong
  // to the weights that were saved, not just to the trainer's network.
  const driver::LivenessModel model = net.Export("generated liveness model");
  const std::vector<std::uint8_t> bytes = driver::SerializeLivenessModel(model);
  std::ofstream file(out, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  // A failed open or write leaves the stream in a failed state, so this one test covers both. The
  // explicit flush matters because an error at closing in the destructor would go unnoticed.
  if (!file.flush()) {
    std::fprintf(stderr, "liveness-train: cannot write %s\n", out.c_str());
    return 1;
  }
  // Both parts are judged at level 2. A training part much better than the held-out part shows
  // that the network has learnt its frames by heart.
  const liveness::Judgement held = liveness::Judge(net, model, test, 2);
  const liveness::Judgement seen = liveness::Judge(net, model, train, 2);
  std::printf("training: %.1f s; model: %zu weights, %zu bytes -> %s\n", std::chrono::duration<double>(t2 - t1).count(),
              net.WeightCount(), bytes.size(), out.c_str());
  std::printf("level 2, training part: APCER %.2f%% (%d/%d), BPCER %.2f%% (%d/%d)\n", 100 * seen.apcer(),
              seen.fakesAccepted, seen.fakes, 100 * seen.bpcer(), seen.livesRejected, seen.lives);
  std::printf("level 2, held out:      APCER %.2f%% (%d/%d), BPCER %.2f%% (%d/%d)\n", 100 * held.apcer(),
              held.fakesAccepted, held.fakes, 100 * held.bpcer(), held.livesRejected, held.lives);
  for (const auto& [tag, counts] : held.byTag)
    std::printf("  %-12s %s %d of %d\n", tag.c_str(), tag.rfind("live", 0) == 0 ? "rejected" : "accepted", counts.first,
                counts.second);
  // Judge gets the network and the exported model together, so this figure covers both parts and
  // shows how closely the two ways of scoring agree.
  std::printf("largest difference between trainer and driver scores: %.2e\n",
              std::max(held.largestScoreDifference, seen.largestScoreDifference));
  return 0;
}

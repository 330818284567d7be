// Training and judging the fake-finger network.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "driver/liveness/liveness_model.h"
#include "tools/liveness/train_data.h"
#include "tools/liveness/train_net.h"

namespace liveness {

struct TrainOptions {
  int epochs = 12;
  int batch = 16;
  double rate = 0.003;      // Adam step, halved over the last third of the epochs
  double margin = 0.4;      // wanted distance of the mean from the decision point
  double liveWeight = 1.0;  // weight of a live sample's loss against a fake's
  int level = 2;            // the driver's security level; sets the decision point
  std::uint64_t seed = 1;   // sample order
  int threads = 1;
  std::FILE* log = nullptr;  // progress lines, or none
};

// The final-plane mean at which the driver's score meets the threshold of `level`.
double DecisionMean(int level);

// Squared hinge on the side of the decision point: live wants mean >= point + margin,
// fake mean <= point - margin; means beyond +-0.9 are pulled back so scores stay within
// 0..100. Returns the mean loss of the last epoch.
double Train(TrainNet& net, const std::vector<const Sample*>& samples, const TrainOptions& options);

struct Judgement {
  int lives = 0, livesRejected = 0;                  // BPCER = livesRejected / lives
  int fakes = 0, fakesAccepted = 0;                  // APCER = fakesAccepted / fakes
  std::map<std::string, std::pair<int, int>> byTag;  // tag -> (wrongly judged, count)
  double apcer() const { return fakes ? double(fakesAccepted) / fakes : 0.0; }
  double bpcer() const { return lives ? double(livesRejected) / lives : 0.0; }
  double lowestScore = 1e9, highestScore = -1e9;  // the driver's scores
  double largestScoreDifference = 0;              // between the trainer's and the driver's scores
};

// Judges samples with the driver's evaluator on `model` at `level`, and compares its
// scores with the trainer's own forward pass.
Judgement Judge(const TrainNet& net, const driver::LivenessModel& model, const std::vector<const Sample*>& samples,
                int level);

}  // namespace liveness

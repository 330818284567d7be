/*
 * Trains a network against the driver's decision threshold and then measures it with the driver's
 * own evaluator. Train turns every sample into an input plane once, then shuffles the order each
 * epoch and cuts it into batches. Threads run forward and backward passes on a batch with private
 * gradients, which are summed after the join and applied in a single step. Judge works on an
 * exported model as well as the trainer's network, so a gap between the two scores shows up as a
 * number.
 */
#include "tools/liveness/train_loop.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <thread>

#include "driver/liveness/liveness_evaluator.h"

namespace liveness {

double DecisionMean(int level) {
  // Levels outside 0..5 use the nearest end of the table. The next line inverts ScoreOfMean: a
  // threshold of 60 would give 60 / 50 - 1 = 0.2.
  const float t = driver::LivenessEvaluator::kThresholds[std::size_t(std::clamp(level, 0, 5))];
  return double(t) / 50.0 - 1.0;
}

namespace {

struct Worker {
  Activations acts;
  std::vector<std::vector<float>> grads;
  double loss = 0;
};

// Loss and its derivative for one sample: a squared hinge on the right side of the
// decision point, and a squared penalty on a mean beyond +-kMeanLimit, which keeps the
// driver's score within 0..100.
constexpr double kMeanLimit = 0.9;

double Hinge(double mean, bool live, double point, double margin, double& dmean) {
  const double y = live ? 1.0 : -1.0;
  // For a live sample with point 0, margin 0.4 and mean 0.1, gap is 0.3, so the loss is 0.09 and
  // dmean is -0.6; the negative slope makes the step raise the mean.
  const double gap = margin - y * (mean - point);
  const double over = std::abs(mean) - kMeanLimit;
  double loss = 0;
  dmean = 0;
  if (gap > 0) {
    loss += gap * gap;
    dmean += -2.0 * y * gap;
  }
  if (over > 0) {
    loss += over * over;
    dmean += 2.0 * over * (mean > 0 ? 1.0 : -1.0);
  }
  return loss;
}

}  // namespace

double Train(TrainNet& net, const std::vector<const Sample*>& samples, const TrainOptions& o) {
  std::vector<Plane> planes;
  planes.reserve(samples.size());
  for (const Sample* s : samples) planes.push_back(InputPlane(*s));
  std::vector<std::size_t> order(samples.size());
  std::iota(order.begin(), order.end(), 0);
  std::mt19937_64 rng(o.seed);
  const double point = DecisionMean(o.level);
  const int threads = std::max(1, o.threads);
  std::vector<Worker> workers(std::size_t(threads), Worker{});
  double epochLoss = 0;
  for (int epoch = 0; epoch < o.epochs; ++epoch) {
    std::shuffle(order.begin(), order.end(), rng);
    // With 12 epochs the bound is 8, so epochs 0 to 7 run at the full rate and 8 to 11 at half.
    const double rate = epoch >= o.epochs * 2 / 3 ? o.rate / 2 : o.rate;
    epochLoss = 0;
    int errors = 0;
    for (std::size_t start = 0; start < order.size(); start += std::size_t(o.batch)) {
      const std::size_t end = std::min(order.size(), start + std::size_t(o.batch));
      std::vector<int> wrong(std::size_t(threads), 0);
      auto run = [&](int t) {
        Worker& w = workers[std::size_t(t)];
        w.grads = net.ZeroGradients();
        w.loss = 0;
        // Thread t takes every threads-th sample from start + t, so the shares don't overlap. Each
        // thread writes only its own worker and its own slot of wrong, and the network is only
        // read until the join, so no lock is needed.
        for (std::size_t k = start + std::size_t(t); k < end; k += std::size_t(threads)) {
          const std::size_t i = order[k];
          const double mean = net.Forward(planes[i], w.acts);
          double dmean = 0;
          const double weight = samples[i]->live ? o.liveWeight : 1.0;
          w.loss += weight * Hinge(mean, samples[i]->live, point, o.margin, dmean);
          dmean *= weight;
          if ((mean >= point) != samples[i]->live) ++wrong[std::size_t(t)];
          // A sample beyond the margin and within the mean limit has no slope, so its backward
          // pass would add only zeros.
          if (dmean != 0) net.Backward(w.acts, dmean, w.grads);
        }
      };
      std::vector<std::thread> pool;
      for (int t = 1; t < threads; ++t) pool.emplace_back(run, t);
      run(0);
      for (auto& t : pool) t.join();
      // Worker 0 already holds its own share, so the sum starts at worker 1.
      for (int t = 1; t < threads; ++t)
        for (std::size_t l = 0; l < workers[0].grads.size(); ++l)
          for (std::size_t k = 0; k < workers[0].grads[l].size(); ++k)
            workers[0].grads[l][k] += workers[std::size_t(t)].grads[l][k];
      for (int t = 0; t < threads; ++t) {
        epochLoss += workers[std::size_t(t)].loss;
        errors += wrong[std::size_t(t)];
      }
      // The last batch may be shorter, so the real sample count is passed for averaging.
      net.Step(workers[0].grads, int(end - start), rate);
    }
    epochLoss /= double(std::max<std::size_t>(1, samples.size()));
    if (o.log)
      std::fprintf(o.log, "epoch %2d: loss %.4f, training errors %d of %zu\n", epoch + 1, epochLoss, errors,
                   samples.size());
  }
  return epochLoss;
}

Judgement Judge(const TrainNet& net, const driver::LivenessModel& model, const std::vector<const Sample*>& samples,
                int level) {
  Judgement j;
  const driver::LivenessEvaluator evaluator(model);
  Activations acts;
  for (const Sample* s : samples) {
    std::int32_t score10 = 0;
    // Only a result of exactly 1 counts as live.
    const bool live = evaluator.GetLFDResult(s->pixels.data(), s->width, s->height, level, &score10) == 1;
    const double driverScore = evaluator.Score(s->pixels.data(), s->width, s->height);
    const double trainerScore = ScoreOfMean(net.Forward(InputPlane(*s), acts));
    j.lowestScore = std::min(j.lowestScore, driverScore);
    j.highestScore = std::max(j.highestScore, driverScore);
    j.largestScoreDifference = std::max(j.largestScoreDifference, std::abs(driverScore - trainerScore));
    const bool wrong = live != s->live;
    auto& [wrongly, count] = j.byTag[s->tag];
    ++count;
    wrongly += wrong;
    if (s->live) {
      ++j.lives;
      j.livesRejected += wrong;
    } else {
      ++j.fakes;
      j.fakesAccepted += wrong;
    }
  }
  return j;
}

}  // namespace liveness

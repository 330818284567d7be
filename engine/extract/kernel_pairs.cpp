#include "engine/extract/kernel_pairs.h"

#include <bitset>
#include <vector>

namespace engine {
namespace {

struct Position {
  int dy, dx;
  std::bitset<kOrientationUnits> users;  // orientations with a weight here
};

std::vector<Position> KernelPositions() {
  std::vector<Position> positions{{0, 0, {}}};
  positions[0].users.set();
  for (int theta = 0; theta < kOrientationUnits; ++theta) {
    const SmoothingKernelRow& row = SmoothingKernel[theta];
    for (int t = 0; t < row.count; ++t) {
      const int dy = row.taps[t].dy, dx = row.taps[t].dx;
      std::size_t i = 0;
      while (i < positions.size() && (positions[i].dy != dy || positions[i].dx != dx)) ++i;
      if (i == positions.size()) positions.push_back({dy, dx, {}});
      positions[i].users.set(static_cast<std::size_t>(theta));
    }
  }
  return positions;
}

// Pairs positions that serve the same orientations, greedily: the fewer positions a run of
// close orientations leaves alone in a pair, the fewer pairs it has to load.
std::vector<std::pair<int, int>> PairPositions(const std::vector<Position>& positions) {
  std::vector<int> left;
  for (int i = 0; i < static_cast<int>(positions.size()); ++i) left.push_back(i);
  std::vector<std::pair<int, int>> pairs;
  while (left.size() > 1) {
    long best = -(1L << 30);
    std::size_t first = 0, second = 1;
    for (std::size_t a = 0; a < left.size(); ++a)
      for (std::size_t b = a + 1; b < left.size(); ++b) {
        const auto& ua = positions[left[a]].users;
        const auto& ub = positions[left[b]].users;
        const long score = 2 * static_cast<long>((ua & ub).count()) - static_cast<long>((ua ^ ub).count());
        if (score > best) best = score, first = a, second = b;
      }
    pairs.emplace_back(left[first], left[second]);
    left.erase(left.begin() + static_cast<long>(second));
    left.erase(left.begin() + static_cast<long>(first));
  }
  if (!left.empty()) pairs.emplace_back(left[0], -1);
  // The centre's pair goes first, the centre as its first member.
  for (std::size_t j = 0; j < pairs.size(); ++j) {
    if (pairs[j].second == 0) std::swap(pairs[j].first, pairs[j].second);
    if (pairs[j].first == 0) std::swap(pairs[j], pairs[0]);
  }
  return pairs;
}

KernelPairs Build() {
  KernelPairs table;
  const std::vector<Position> positions = KernelPositions();
  const std::vector<std::pair<int, int>> pairs = PairPositions(positions);
  if (static_cast<int>(pairs.size()) > KernelPairs::kMostPairs) return table;  // count 0: unusable
  std::vector<int> pairOf(positions.size()), memberOf(positions.size());
  for (std::size_t j = 0; j < pairs.size(); ++j) {
    const int members[2] = {pairs[j].first, pairs[j].second};
    for (int m = 0; m < 2; ++m) {
      if (members[m] < 0) continue;  // the single position's partner stays (0, 0) with weight 0
      table.dy[j][m] = static_cast<std::int8_t>(positions[members[m]].dy);
      table.dx[j][m] = static_cast<std::int8_t>(positions[members[m]].dx);
      pairOf[members[m]] = static_cast<int>(j);
      memberOf[members[m]] = m;
    }
  }
  table.count = static_cast<int>(pairs.size());
  std::uint32_t usedBy[kOrientationUnits] = {};
  for (int theta = 0; theta < kOrientationUnits; ++theta) {
    const SmoothingKernelRow& row = SmoothingKernel[theta];
    std::int32_t weight[KernelPairs::kMostPairs][2] = {};
    weight[0][0] = row.centre;
    for (int t = 0; t < row.count; ++t) {
      std::size_t i = 1;
      while (positions[i].dy != row.taps[t].dy || positions[i].dx != row.taps[t].dx) ++i;
      weight[pairOf[i]][memberOf[i]] += row.taps[t].weight;
      if (pairOf[i] != 0) usedBy[theta] |= std::uint32_t{1} << pairOf[i];
    }
    for (int j = 0; j < table.count; ++j) {
      // 16-bit multiply-adds take weights below 2^15 only.
      if (weight[j][0] >= 1 << 15 || weight[j][1] >= 1 << 15) return KernelPairs{};
      const std::uint32_t packed =
          static_cast<std::uint32_t>(weight[j][0] & 0xFFFF) | (static_cast<std::uint32_t>(weight[j][1] & 0xFFFF) << 16);
      for (int column = theta; column < KernelPairs::kWeightColumns; column += kOrientationUnits)
        table.weights[j][column] = packed;
    }
  }
  for (int start = 0; start < kOrientationUnits; ++start) {
    std::uint32_t mask = 0;
    for (int span = 0; span < KernelPairs::kSpan; ++span) {
      mask |= usedBy[(start + span) % kOrientationUnits];
      table.used[start][span] = mask;
    }
  }
  return table;
}

}  // namespace

const KernelPairs& KernelPairs::Get() {
  static const KernelPairs table = Build();
  return table;
}

}  // namespace engine

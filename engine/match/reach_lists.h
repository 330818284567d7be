// Per gallery block, the gallery minutiae within pairing reach of some point of it, shared by
// the alignment search and the threshold decision.
#pragma once

#include <algorithm>
#include <cstdint>

#include "engine/match/match_workspace.h"

namespace engine::match_detail {

// The gallery minutiae within reach of each block that takes listings, so that those near a
// probe minutia mapped onto a block are found from the block without reading the whole side.
// Blocks are numbered as the presence map numbers them (a row of kStride), so a mapped
// minutia's offset there names its block; a minutia is listed for every taking block that
// holds a point within reach of it (up to three per axis for a reach up to kLargestReach).
// The lists' heads live in storage the caller keeps: a block's head is only read once the
// block is listed in the build at hand (its first listing ends its list there), so what an
// earlier build left is never read and nothing is cleared.
class ReachLists {
 public:
  static constexpr int kStride = kMatchGrid + 1;  // a presence row
  static constexpr int kLargestReach = 16;
  static constexpr int kMostBlocksEach = 9;
  static constexpr int kHeads = (kMatchGrid + 1) * kStride;
  // What a block answers when offered a minutia: it takes no listings, it takes its first
  // (starting its list), or it takes one more.
  enum Taking { kRefuses, kFirst, kMore };

  explicit ReachLists(std::uint16_t* heads) : first_(heads) {}
  ReachLists(const ReachLists&) = delete;
  ReachLists& operator=(const ReachLists&) = delete;

  // Offers every gallery minutia within reach of a block to the block:
  // take(block, row, column, x, y) marks the block as the caller keeps it and answers.
  template <typename Take>
  void Build(const MatchSet& g, int reach, Take take) {
    const int columns = std::clamp(g.columns, 0, kMatchGrid), rows = std::clamp(g.rows, 0, kMatchGrid);
    int entries = 0;
    for (int L = 0; L < g.n; ++L) {
      const int x = g.x[L], y = g.y[L];
      const int left = std::max((x - reach) >> 4, 0), right = std::min((x + reach) >> 4, columns - 1);
      const int top = std::max((y - reach) >> 4, 0), bottom = std::min((y + reach) >> 4, rows - 1);
      Entry listed{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 0, static_cast<std::uint8_t>(L)};
      for (int row = top; row <= bottom; ++row)
        for (int column = left; column <= right; ++column) {
          const int block = row * kStride + column;
          const Taking taking = take(block, row, column, x, y);
          if (taking == kRefuses) continue;
          listed.next = taking == kFirst ? 0 : first_[block];
          entry_[++entries] = listed;
          first_[block] = static_cast<std::uint16_t>(entries);
        }
    }
  }

  // The first entry listed for a listing block, the next one (0: none), and an entry's
  // minutia and its position (kept with the entry, as most entries are passed over by their
  // distance alone).
  int First(int block) const { return first_[block]; }
  int Next(int entry) const { return entry_[entry].next; }
  int Minutia(int entry) const { return entry_[entry].minutia; }
  int X(int entry) const { return entry_[entry].x; }
  int Y(int entry) const { return entry_[entry].y; }

 private:
  struct Entry {
    std::int16_t x, y;
    std::uint16_t next;
    std::uint8_t minutia;
  };
  std::uint16_t* first_;
  Entry entry_[kMatchMaxMinutiae * kMostBlocksEach + 1];
};

}  // namespace engine::match_detail

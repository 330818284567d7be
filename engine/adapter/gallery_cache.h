// The stored records of the last identification, decoded and prepared for the matcher once
// and kept in the engine context for the identifications that follow.
//
// Each record is keyed by its position in the storage walk and an exact copy of its template
// bytes: a record whose bytes changed (added, deleted, replaced or moved in storage) is
// rebuilt when the walk next reads it, so the cache never needs to be told of a change.
// Memory: the template copy plus, per entry, the gallery side as stored and turned by half a
// turn, each about 3 n^2 + 4 e + 6 n + 2 b bytes and the neighbour lists for n minutiae, e
// edges and b blocks (some 18 kB per one-entry record at 40 minutiae). Past the cap, records
// keep their bytes only and are decoded and prepared at every comparison, as without the
// cache; results are the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/adapter/engine_context.h"
#include "engine/match/prepared_side.h"

namespace engine {

inline constexpr std::size_t kGalleryCacheCap = std::size_t{256} << 20;

class GalleryCache {
 public:
  struct Record {
    std::vector<std::uint8_t> bytes;  // the template as last read
    bool usable = false;              // the template passed validation
    std::vector<PreparedSide> sides;  // per entry: as stored, then turned; empty when not kept
    Record() = default;
    Record(Record&&) = default;
    Record& operator=(Record&&) = default;
    ~Record() { Wipe(bytes.data(), bytes.size()); }
  };

  explicit GalleryCache(std::size_t cap = kGalleryCacheCap) : cap_(cap) {}

  // Brings record `index` (at most size()) up to date with the stored bytes. Throws
  // std::bad_alloc when memory runs out (the record is then dropped).
  void Refresh(std::size_t index, const std::uint8_t* data, std::size_t size, const MatchParameters& parameters,
               MatchSet& scratch, FeaturePair& decoded, FeaturePair& turned);
  // Forgets the records from `count` on.
  void Truncate(std::size_t count);
  void Clear() { Truncate(0); }

  std::size_t size() const { return records_.size(); }
  const Record& operator[](std::size_t index) const { return records_[index]; }
  // Bytes held by the kept sides.
  std::size_t keptBytes() const { return keptBytes_; }

 private:
  void Forget(Record& record);
  std::vector<Record> records_;
  std::size_t cap_;
  std::size_t keptBytes_ = 0;
};

// Compares the prepared probe in workspace with every entry of a record, as stored and
// turned, in entry order; true at the first score at or above the threshold. decoded and
// turned are scratch for a record kept as bytes only.
bool RecordMatches(const GalleryCache::Record& record, MatchWorkspace& workspace, const MatchParameters& parameters,
                   int threshold, FeaturePair& decoded, FeaturePair& turned);

// What identification keeps between calls: the gallery, and per extra thread a workspace
// and scratch features.
struct IdentifyWorker {
  MatchWorkspacePtr workspace;
  FeaturePair decoded, turned;
};

struct IdentifyState {
  GalleryCache gallery;
  FeaturePair decoded, turned;  // scratch of the calling thread
  std::vector<IdentifyWorker> workers;
};

// Galleries at least this large are split over threads (up to kMaxIdentifyThreads).
inline constexpr std::size_t kParallelRecords = 512;
inline constexpr unsigned kMaxIdentifyThreads = 8;

// The first record, in walk order, that the probe prepared in `workspace` matches; the
// gallery's size when none does. Large galleries are split over threads; the answer is the
// one the walk in order gives (the lowest matching record). Throws std::bad_alloc when
// memory runs out.
// maxThreads 0 means as many as the machine has.
std::size_t FindFirstMatch(IdentifyState& state, const FeatureSet& probe, MatchWorkspace& workspace,
                           const MatchParameters& parameters, int threshold, unsigned maxThreads);

}  // namespace engine

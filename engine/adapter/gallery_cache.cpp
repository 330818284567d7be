#include "engine/adapter/gallery_cache.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <thread>

#include "engine/match/matcher.h"
#include "engine/template/enrollment_template.h"

namespace engine {
namespace {

bool DecodePair(const TemplateEntry& entry, FeaturePair& decoded, FeaturePair& turned) {
  if (!_AdapterEnsureFeatures(decoded) || !_AdapterEnsureFeatures(turned)) throw std::bad_alloc();
  if (!DecodeTemplateEntry(entry, *decoded.features, *decoded.global)) return false;
  RotateFeatureSet180(*turned.features, *decoded.features);
  return true;
}

}  // namespace

void GalleryCache::Forget(Record& record) {
  for (const PreparedSide& side : record.sides) keptBytes_ -= side.Bytes();
  record.sides.clear();
  Wipe(record.bytes.data(), record.bytes.size());
  record.bytes.clear();
  record.usable = false;
}

void GalleryCache::Truncate(std::size_t count) {
  while (records_.size() > count) {
    Forget(records_.back());
    records_.pop_back();
  }
}

void GalleryCache::Refresh(std::size_t index, const std::uint8_t* data, std::size_t size,
                           const MatchParameters& parameters, MatchSet& scratch, FeaturePair& decoded,
                           FeaturePair& turned) {
  if (index == records_.size()) records_.emplace_back();
  Record& record = records_[index];
  const bool same = record.bytes.size() == size && (size == 0 || std::memcmp(record.bytes.data(), data, size) == 0);
  const bool preparedAlike =
      record.sides.empty() || (record.sides.front().neighbourRadius == parameters.NeighbourRadius &&
                               record.sides.front().minEdgeLength == parameters.MinEdgeLength);
  if (same && preparedAlike) return;
  Forget(record);
  try {
    if (size != 0) record.bytes.assign(data, data + size);
    const TemplateEntries entries(data, size);
    record.usable = entries.usable();
    if (!record.usable) return;
    std::vector<PreparedSide> sides(2 * static_cast<std::size_t>(entries.count()));
    std::size_t bytes = 0, s = 0;
    for (const TemplateEntry entry : entries) {
      if (!DecodePair(entry, decoded, turned)) {
        record.usable = false;
        return;
      }
      PrepareSide(*decoded.features, scratch, sides[s], parameters);
      PrepareSide(*turned.features, scratch, sides[s + 1], parameters);
      bytes += sides[s].Bytes() + sides[s + 1].Bytes();
      s += 2;
    }
    if (keptBytes_ + bytes > cap_) return;  // kept as bytes only
    keptBytes_ += bytes;
    record.sides = std::move(sides);
  } catch (const std::bad_alloc&) {
    Forget(record);
    throw;
  }
}

bool RecordMatches(const GalleryCache::Record& record, MatchWorkspace& workspace, const MatchParameters& parameters,
                   int threshold, FeaturePair& decoded, FeaturePair& turned) {
  if (!record.usable) return false;
  MatchResult result;
  if (!record.sides.empty()) {
    for (const PreparedSide& side : record.sides)
      if (PreparedSideReaches(side, workspace, parameters, threshold, result)) return true;
    return false;
  }
  for (const TemplateEntry entry : TemplateEntries(record.bytes.data(), record.bytes.size())) {
    if (!DecodePair(entry, decoded, turned)) return false;
    if (PreparedProbeReaches(*decoded.features, workspace, parameters, threshold, result)) return true;
    if (PreparedProbeReaches(*turned.features, workspace, parameters, threshold, result)) return true;
  }
  return false;
}

namespace {

constexpr std::size_t kChunk = 32;

unsigned ThreadsFor(std::size_t records, unsigned maxThreads) {
  if (records < kParallelRecords) return 1;
  const unsigned hardware = std::max(1u, maxThreads != 0 ? maxThreads : std::thread::hardware_concurrency());
  return std::min<unsigned>({hardware, kMaxIdentifyThreads, static_cast<unsigned>(records / kChunk)});
}

// Workers with the probe prepared; fewer than asked when memory runs short.
unsigned PrepareWorkers(IdentifyState& state, unsigned wanted, const FeatureSet& probe,
                        const MatchParameters& parameters) {
  try {
    while (state.workers.size() < wanted) {
      IdentifyWorker worker;
      worker.workspace.reset(AllocateMatchWorkspace());
      if (!worker.workspace) break;
      state.workers.push_back(std::move(worker));
    }
  } catch (const std::bad_alloc&) {
  }
  const unsigned ready = std::min<unsigned>(wanted, static_cast<unsigned>(state.workers.size()));
  for (unsigned w = 0; w < ready; ++w) PrepareProbe(probe, *state.workers[w].workspace, parameters);
  return ready;
}

}  // namespace

std::size_t FindFirstMatch(IdentifyState& state, const FeatureSet& probe, MatchWorkspace& workspace,
                           const MatchParameters& parameters, int threshold, unsigned maxThreads) {
  const GalleryCache& gallery = state.gallery;
  const std::size_t count = gallery.size();
  const unsigned wanted = ThreadsFor(count, maxThreads);
  const unsigned extra = wanted > 1 ? PrepareWorkers(state, wanted - 1, probe, parameters) : 0;
  if (extra == 0) {
    for (std::size_t i = 0; i < count; ++i)
      if (RecordMatches(gallery[i], workspace, parameters, threshold, state.decoded, state.turned)) return i;
    return count;
  }

  // Chunks are handed out in walk order and each taken chunk is walked until its end or a
  // match, so every record before the lowest match is compared: that match is the answer.
  std::atomic<std::size_t> next{0}, best{count};
  std::atomic<bool> outOfMemory{false};
  auto walk = [&](MatchWorkspace& ws, FeaturePair& decoded, FeaturePair& turned) noexcept {
    try {
      for (;;) {
        const std::size_t start = next.fetch_add(kChunk);
        if (start >= count || start >= best.load()) return;
        const std::size_t stop = std::min(count, start + kChunk);
        for (std::size_t i = start; i < stop && i < best.load(std::memory_order_relaxed); ++i) {
          if (!RecordMatches(gallery[i], ws, parameters, threshold, decoded, turned)) continue;
          std::size_t seen = best.load();
          while (i < seen && !best.compare_exchange_weak(seen, i)) {
          }
          break;
        }
      }
    } catch (const std::bad_alloc&) {
      outOfMemory = true;
      best = 0;  // stops every walker
    }
  };
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < extra; ++w) {
    IdentifyWorker& worker = state.workers[w];
    try {
      threads.emplace_back(walk, std::ref(*worker.workspace), std::ref(worker.decoded), std::ref(worker.turned));
    } catch (const std::exception&) {
      break;  // the threads started and this one share the rest
    }
  }
  walk(workspace, state.decoded, state.turned);
  for (std::thread& t : threads) t.join();
  if (outOfMemory) throw std::bad_alloc();
  return best.load();
}

}  // namespace engine

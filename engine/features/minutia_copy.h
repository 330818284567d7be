// The one minutia copy: the five per-minutia fields of any record that holds them as arrays
// (FeatureSet, ExtractionResult).
#pragma once

namespace engine {

template <typename From, typename To>
inline void CopyMinutia(const From& from, int i, To& to, int j) {
  to.x[j] = from.x[i];
  to.y[j] = from.y[i];
  to.angle[j] = from.angle[i];
  to.spread[j] = from.spread[i];
  to.kind[j] = from.kind[i];
}

// Keeps, in order, the minutiae for which keep(x, y) holds.
template <typename Record, typename Keep>
inline void KeepMinutiae(Record& record, Keep&& keep) {
  int kept = 0;
  for (int i = 0; i < record.count; ++i) {
    if (!keep(record.x[i], record.y[i])) continue;
    CopyMinutia(record, i, record, kept++);
  }
  record.count = kept;
}

}  // namespace engine

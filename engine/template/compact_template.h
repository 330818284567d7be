// CompactTemplate: the size-bounded byte encoding of one FeatureSet.
//
// Header (8 bytes): byte 0 = header length << 3 | bytes per minutia record (0x45 or 0x44);
// byte 1 = minutiae count; byte 2 = block columns (bits 0-5), bit 7 set for a one-byte-per-block
// map; byte 3 = block rows (bits 0-5); byte 4 = ridge density; bytes 5-7 = the extractor's
// header bytes. Then the minutia records (5 or 4 bytes each), then the block map (one byte
// per block, or one 4-bit code per block, two per byte, high nibble first).
// All readers take the number of bytes they may read and never read beyond it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/features/feature_set.h"

namespace engine {

inline constexpr std::size_t kCompactHeaderLength = 8;
inline constexpr std::size_t kMaxTemplateSize = 1024;
// The decoder and the matcher take at most this many minutiae; the encoder writes no more.
inline constexpr int kTemplateMaxMinutiae = 250;
// The header's 6-bit grid fields hold at most 63 blocks; the encoder crops wider grids.
inline constexpr int kTemplateMaxGrid = 63;
// A 4-byte record stores x / 2 and y / 2 in one byte each, so coordinates must stay below 512.
inline constexpr int kCompactRecordReach = 512;

// Encodes the feature set into output (zeroed first, limit bytes) and returns the encoded
// length, 0 when there is nothing to encode. May shrink the feature set in place so that the
// encoding fits the limit; records the record and map forms chosen in state.
std::size_t EncodeCompactTemplate(ExtractorState& state, FeatureSet& features, std::uint8_t ridgeDensity,
                                  std::uint8_t* output, std::size_t limit);

// Encoded length computed from the header: header length + n x record size + map bytes.
// 0 when fewer than 8 bytes are available.
std::size_t CompactTemplateLength(const std::uint8_t* entry, std::size_t available);

// The minutiae count an entry's header declares; 0 when fewer than 8 bytes are available.
int CompactTemplateMinutiaCount(const std::uint8_t* entry, std::size_t available);

// Whether an entry of `available` bytes may be decoded: 1..250 minutiae, a non-empty grid,
// 4- or 5-byte records, every byte the decoder reads present, every record inside the grid.
bool ValidateCompactTemplate(const std::uint8_t* entry, std::size_t available);

// Fills a feature set from one entry; ridge density goes into the GlobalFeatures. Returns
// false, leaving both untouched, when the header is malformed or the entry is shorter than
// what it declares.
bool DecodeCompactTemplate(FeatureSet& features, GlobalFeatures& global, const std::uint8_t* entry,
                           std::size_t available);

}  // namespace engine

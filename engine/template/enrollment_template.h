// EnrollmentTemplate: the stored template, a small header followed by CompactTemplate entries.
//
// bytes 0-3 reserved (0), byte 4 reserved (must be 0), byte 5 entry count, bytes 6-7 format
// code 2001 (little-endian); then per entry a 2-byte little-endian length L and L bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/features/feature_set.h"

namespace engine {

inline constexpr std::size_t kEnrollmentHeaderLength = 8;
inline constexpr std::uint16_t kCompactFormatCode = 2001;
inline constexpr int kMaxEnrollmentEntries = 255;

// Non-null, at least a header long, byte 4 = 0, entry count >= 1 and format code 2001.
bool IsUsableEnrollmentTemplate(const std::uint8_t* data, std::size_t size);

// Appends one encoded entry, writing the header when the template is empty. Fails, leaving
// the template unchanged, for an empty entry, an entry longer than 65535 bytes, a template
// that is not usable or one that already holds 255 entries.
bool AppendEnrollmentEntry(std::vector<std::uint8_t>& data, const std::uint8_t* entry, std::size_t length);

// The entry count of a usable template, else 0.
int EnrollmentEntryCount(const std::uint8_t* data, std::size_t size);

// The bytes of one entry of a stored template.
struct TemplateEntry {
  const std::uint8_t* data = nullptr;
  std::size_t length = 0;
};

// The entries of a stored template, validated once on construction: a usable header, and
// every entry inside the size, not empty and passing ValidateCompactTemplate. A template
// that fails any check has no entries. Iteration reads only the entry lengths.
class TemplateEntries {
 public:
  TemplateEntries(const std::uint8_t* data, std::size_t size);
  bool usable() const { return count_ > 0; }
  int count() const { return count_; }

  class Iterator {
   public:
    Iterator(const std::uint8_t* at, int left) : at_(at), left_(left) {}
    TemplateEntry operator*() const;
    Iterator& operator++();
    bool operator==(const Iterator& other) const { return left_ == other.left_; }

   private:
    const std::uint8_t* at_;  // the length field of the current entry
    int left_;                // entries from here to the end
  };
  Iterator begin() const { return Iterator(first_, count_); }
  Iterator end() const { return Iterator(nullptr, 0); }

 private:
  const std::uint8_t* first_ = nullptr;
  int count_ = 0;
};

// Decodes one validated entry into a feature pair; false when the decoder refuses it.
bool DecodeTemplateEntry(const TemplateEntry& entry, FeatureSet& features, GlobalFeatures& global);

// Fetches entry `index` (0-based), validates it and decodes it into the slot pair, allocating
// the pair first when either pointer is null. Every read stays inside the size given.
bool _AdapterExtractSubTemplate(const std::uint8_t* data, std::size_t size, int index, FeatureSet** features,
                                GlobalFeatures** global);

}  // namespace engine

// The stored template: header checks, appending entries and fetching one entry.
#include "engine/template/enrollment_template.h"

#include "engine/template/compact_template.h"

namespace engine {
namespace {

inline constexpr std::size_t kEntryCountOffset = 5;
inline constexpr std::size_t kEntryLengthBytes = 2;

// The caller must have checked that two bytes are readable; bytes 2C 01 give 0x012C = 300.
std::uint16_t ReadLittle16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace

// The size test comes before the header bytes are read, so a null or short buffer is refused
// without being touched.
bool IsUsableEnrollmentTemplate(const std::uint8_t* data, std::size_t size) {
  return data != nullptr && size >= kEnrollmentHeaderLength && data[4] == 0 && data[kEntryCountOffset] >= 1 &&
         ReadLittle16(data + 6) == kCompactFormatCode;
}

int EnrollmentEntryCount(const std::uint8_t* data, std::size_t size) {
  return IsUsableEnrollmentTemplate(data, size) ? data[kEntryCountOffset] : 0;
}

// The members are set only after the last entry passes, so an early return leaves a null start and
// a count of 0, and begin() equals end().
TemplateEntries::TemplateEntries(const std::uint8_t* data, std::size_t size) {
  const int count = EnrollmentEntryCount(data, size);
  std::size_t offset = kEnrollmentHeaderLength;
  for (int i = 0; i < count; ++i) {
    // offset never exceeds size here, so the unsigned subtraction cannot wrap: a usable header
    // guarantees the first 8 bytes, and each length is checked before it is added.
    if (size - offset < kEntryLengthBytes) return;
    const std::size_t length = ReadLittle16(data + offset);
    offset += kEntryLengthBytes;
    if (length == 0 || length > size - offset || !ValidateCompactTemplate(data + offset, length)) return;
    offset += length;
  }
  first_ = data + kEnrollmentHeaderLength;
  count_ = count;
}

TemplateEntry TemplateEntries::Iterator::operator*() const {
  return TemplateEntry{at_ + kEntryLengthBytes, ReadLittle16(at_)};
}

// Steps over the length field and the entry, 302 bytes for a length of 300, with no bounds check;
// it relies on the constructor's walk. Comparison uses left_ alone, so reaching 0 matches end()
// despite its null pointer.
TemplateEntries::Iterator& TemplateEntries::Iterator::operator++() {
  at_ += kEntryLengthBytes + ReadLittle16(at_);
  --left_;
  return *this;
}

bool DecodeTemplateEntry(const TemplateEntry& entry, FeatureSet& features, GlobalFeatures& global) {
  return DecodeCompactTemplate(features, global, entry.data, entry.length);
}

// entry must not point into data, because growing the vector may move its storage.
bool AppendEnrollmentEntry(std::vector<std::uint8_t>& data, const std::uint8_t* entry, std::size_t length) {
  if (entry == nullptr || length == 0 || length > 0xFFFF) return false;
  if (data.empty()) {
    data.assign(kEnrollmentHeaderLength, 0);
    data[6] = static_cast<std::uint8_t>(kCompactFormatCode & 0xFF);
    data[7] = static_cast<std::uint8_t>(kCompactFormatCode >> 8);
  } else if (!IsUsableEnrollmentTemplate(data.data(), data.size()) ||
             data[kEntryCountOffset] >= kMaxEnrollmentEntries) {
    return false;
  }
  data.push_back(static_cast<std::uint8_t>(length & 0xFF));
  data.push_back(static_cast<std::uint8_t>(length >> 8));
  data.insert(data.end(), entry, entry + length);
  // The count is one byte; the limit of 255 checked above keeps it from wrapping to 0.
  ++data[kEntryCountOffset];
  return true;
}

bool _AdapterExtractSubTemplate(const std::uint8_t* data, std::size_t size, int index, FeatureSet** features,
                                GlobalFeatures** global) {
  if (data == nullptr || size < kEnrollmentHeaderLength || index < 0 || index >= data[kEntryCountOffset]) return false;
  if (features == nullptr || global == nullptr) return false;
  std::size_t offset = kEnrollmentHeaderLength;
  std::size_t length = 0;
  // Earlier entries are skipped by length alone; only the requested one is validated. On the last
  // pass offset stays at that entry's first byte.
  for (int e = 0; e <= index; ++e) {
    if (size - offset < kEntryLengthBytes) return false;
    length = ReadLittle16(data + offset);
    offset += kEntryLengthBytes;
    if (size - offset < length) return false;
    if (e < index) offset += length;
  }
  const std::uint8_t* entry = data + offset;
  if (length == 0 || !ValidateCompactTemplate(entry, length)) return false;
  // A half-filled pair is released and replaced as a whole, so both pointers come from the same
  // allocation.
  if (*features == nullptr || *global == nullptr) {
    FreeFeatureSet(*features, *global);
    *features = nullptr;
    *global = nullptr;
    AllocateFeatureSet(features, global);
    if (*features == nullptr || *global == nullptr) return false;
  }
  return DecodeCompactTemplate(**features, **global, entry, length);
}

}  // namespace engine

// The enrollment template: appending entries and the bounded walk to one entry.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "engine/template/compact_template.h"
#include "engine/template/enrollment_template.h"
#include "testsupport/synthetic_features.h"

namespace {

using testfeatures::OwnedFeatures;

// Encodes n pseudo-random minutiae over a columns x rows block grid and trims the buffer to the
// length the encoder returns. These sets are small enough to keep every minutia, so tests can
// expect n back as the count: 20 minutiae on 10 x 12 blocks take 8 + 100 + 120 = 228 bytes.
std::vector<std::uint8_t> EntryFor(int n, int columns, int rows, std::uint32_t seed) {
  OwnedFeatures f;
  f.SetGrid(columns, rows, 20);
  std::mt19937 rng(seed);
  // The order in which the five arguments draw from rng is unspecified, so the coordinates may
  // differ between compilers. Expectations must rest on counts, grid sizes and bytes from this
  // same helper, not on fixed positions.
  for (int i = 0; i < n; ++i) f.Add(rng() % (16 * columns), rng() % (16 * rows), rng() % 360, rng() % 2, rng() % 30);
  engine::ExtractorState state;
  std::vector<std::uint8_t> out(engine::kMaxTemplateSize);
  out.resize(engine::EncodeCompactTemplate(state, *f, 5, out.data(), out.size()));
  return out;
}

std::vector<std::uint8_t> TemplateOf(const std::vector<std::vector<std::uint8_t>>& entries) {
  std::vector<std::uint8_t> t;
  // EXPECT, because ASSERT needs a void function; a refused append is reported and the remaining
  // entries are still tried.
  for (const auto& e : entries) EXPECT_TRUE(engine::AppendEnrollmentEntry(t, e.data(), e.size()));
  return t;
}

// Owns the feature pair that extraction hands back through the two addresses. Both slots start
// null so the first call has to allocate, and the destructor releases them together, even when an
// ASSERT leaves the test early.
struct Slots {
  engine::FeatureSet* features = nullptr;
  engine::GlobalFeatures* global = nullptr;
  ~Slots() { engine::FreeFeatureSet(features, global); }
  bool Extract(const std::vector<std::uint8_t>& t, int index, std::size_t size) {
    return engine::_AdapterExtractSubTemplate(t.data(), size, index, &features, &global);
  }
};

TEST(EnrollmentTemplate, AppendingWritesHeaderLengthsAndCount) {
  const auto a = EntryFor(20, 10, 12, 1), b = EntryFor(30, 12, 10, 2);
  const auto t = TemplateOf({a, b});
  // An 8-byte header, then each entry behind a 2-byte length: 8 + (2 + 228) + (2 + 278) = 518.
  ASSERT_EQ(t.size(), 8 + (2 + a.size()) + (2 + b.size()));
  EXPECT_EQ(t[5], 2);
  EXPECT_EQ(t[6], 0xD1);
  EXPECT_EQ(t[7], 0x07);
  // The length is stored low byte first.
  EXPECT_EQ(t[8] | (t[9] << 8), static_cast<int>(a.size()));
  EXPECT_TRUE(engine::IsUsableEnrollmentTemplate(t.data(), t.size()));
}

TEST(EnrollmentTemplate, UsabilityChecksTheHeader) {
  const auto good = TemplateOf({EntryFor(20, 10, 12, 1)});
  struct Case {
    const char* what;
    int offset, value;
    std::size_t size;
    bool usable;
  } cases[] = {
      {"as built", -1, 0, good.size(), true},     {"byte 4 set", 4, 1, good.size(), false},
      {"no entries", 5, 0, good.size(), false},   {"other format", 6, 0xD2, good.size(), false},
      {"shorter than a header", -1, 0, 7, false},
  };
  for (const auto& c : cases) {
    auto t = good;
    if (c.offset >= 0) t[static_cast<std::size_t>(c.offset)] = static_cast<std::uint8_t>(c.value);
    // The buffer keeps its full length; only the size passed in shrinks, so the 7-byte case is
    // decided by the size alone.
    EXPECT_EQ(engine::IsUsableEnrollmentTemplate(t.data(), c.size), c.usable) << c.what;
  }
  EXPECT_FALSE(engine::IsUsableEnrollmentTemplate(nullptr, 100));
}

TEST(EnrollmentTemplate, ExtractsEachEntryAllocatingTheSlots) {
  const auto a = EntryFor(20, 10, 12, 1), b = EntryFor(30, 12, 10, 2), c = EntryFor(25, 9, 9, 3);
  const auto t = TemplateOf({a, b, c});
  // One pair serves all three extractions: the first call fills null slots, later ones get slots
  // already in use. Going from 30 minutiae to 25 and from 12 columns to 9 shows that nothing of
  // the larger entry remains.
  Slots slots;
  const int counts[] = {20, 30, 25};
  const int columns[] = {10, 12, 9};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(slots.Extract(t, i, t.size())) << i;
    ASSERT_NE(slots.features, nullptr);
    EXPECT_EQ(slots.features->count, counts[i]);
    EXPECT_EQ(slots.features->mapColumns, columns[i]);
    // The density that EntryFor gives the encoder.
    EXPECT_EQ(slots.global->ridgeDensity, 5);
  }
}

TEST(EnrollmentTemplate, WalkRefusesBadIndicesAndEntriesBeyondTheSize) {
  const auto a = EntryFor(20, 10, 12, 1), b = EntryFor(30, 12, 10, 2);
  const auto one = TemplateOf({a});
  const auto two = TemplateOf({a, b});
  auto zeroLength = two;
  // The second entry's length field, at 8 + 2 + 228 = 238. Both bytes must be cleared: the length
  // 278 is 0x0116, so clearing one would leave 256 or 22 rather than zero.
  zeroLength[8 + 2 + a.size()] = 0;
  zeroLength[8 + 2 + a.size() + 1] = 0;
  auto claimsMore = one;
  claimsMore[5] = 2;  // says two entries, holds one
  auto invalidEntry = one;
  // One more than the 250 minutiae validation accepts; the header and length field stay intact, so
  // the refusal has to come from checking the entry itself.
  invalidEntry[8 + 2 + 1] = 251;  // the entry's minutiae count
  struct Case {
    const char* what;
    const std::vector<std::uint8_t>* t;
    int index;
    std::size_t size;
    bool ok;
  } cases[] = {
      {"entry 0", &one, 0, one.size(), true},
      {"entry 1 of one", &one, 1, one.size(), false},
      {"negative index", &one, -1, one.size(), false},
      {"entry one byte short", &one, 0, one.size() - 1, false},
      {"length field cut", &one, 0, 9, false},
      {"header only", &one, 0, 8, false},
      {"shorter than a header", &one, 0, 5, false},
      {"size 0", &one, 0, 0, false},
      {"second entry cut", &two, 1, two.size() - 1, false},
      {"first entry still fine when the second is cut", &two, 0, two.size() - 1, true},
      {"zero-length entry", &zeroLength, 1, zeroLength.size(), false},
      {"count beyond the entries", &claimsMore, 1, claimsMore.size(), false},
      {"entry failing validation", &invalidEntry, 0, invalidEntry.size(), false},
  };
  // The walk to one index judges only what it needs to get there, so entry 0 is still extracted
  // when entry 1 is cut.
  for (const auto& c : cases) {
    // Copy exactly `size` bytes so a read past them is caught by the address sanitizer.
    std::vector<std::uint8_t> exact(c.t->begin(), c.t->begin() + static_cast<long>(c.size));
    Slots slots;
    EXPECT_EQ(slots.Extract(exact, c.index, exact.size()), c.ok) << c.what;
  }
  Slots slots;
  EXPECT_FALSE(engine::_AdapterExtractSubTemplate(nullptr, 100, 0, &slots.features, &slots.global));
}

TEST(EnrollmentTemplate, MutatedTemplatesAreRefusedOrDecodedWithinBounds) {
  // Three entries of different shapes: byte maps in the first and last, 4-byte records with a
  // packed map in the middle one.
  const auto base = TemplateOf({EntryFor(40, 20, 25, 1), EntryFor(120, 30, 30, 2), EntryFor(12, 4, 4, 3)});
  std::mt19937 rng(99);
  Slots slots;
  for (int round = 0; round < 3000; ++round) {
    auto t = base;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) t[rng() % t.size()] = static_cast<std::uint8_t>(rng());
    // About one round in four also cuts the template to a random length, from 0 to one byte short
    // of the whole.
    t.resize(rng() % 4 == 0 ? rng() % t.size() : t.size());
    // Index 3 lies past the three real entries, so it gets beyond the count check only when a
    // mutation has raised the count byte.
    for (int index = 0; index < 4; ++index) {
      // A refusal is a correct outcome here; the slots are inspected only after a success, since
      // they may still hold an earlier round's entry.
      if (!slots.Extract(t, index, t.size())) continue;
      const auto& f = *slots.features;
      ASSERT_LE(f.count, engine::kTemplateMaxMinutiae);
      for (int i = 0; i < f.count; ++i) {
        ASSERT_LT(f.x[i], 16 * f.mapColumns);
        ASSERT_LT(f.y[i], 16 * f.mapRows);
      }
    }
  }
}

TEST(EnrollmentTemplate, AppendRefusesEmptyAndOverfullTemplates) {
  const auto a = EntryFor(12, 4, 4, 1);
  std::vector<std::uint8_t> t;
  EXPECT_FALSE(engine::AppendEnrollmentEntry(t, a.data(), 0));
  // A refused first append must not leave a bare header behind.
  EXPECT_TRUE(t.empty());
  for (int i = 0; i < engine::kMaxEnrollmentEntries; ++i)
    ASSERT_TRUE(engine::AppendEnrollmentEntry(t, a.data(), a.size()));
  // Kept for a byte-by-byte comparison: a refused append may change neither the count nor the
  // length.
  const auto full = t;
  EXPECT_FALSE(engine::AppendEnrollmentEntry(t, a.data(), a.size()));
  EXPECT_EQ(t, full);
  Slots slots;
  // The last of 255 entries, the most a one-byte count can express. Reaching it means stepping
  // over 254 length fields.
  EXPECT_TRUE(slots.Extract(t, 254, t.size()));
}

}  // namespace

namespace {

// The entry walk validates the whole template once: every entry is offered in order with its
// own bytes, and one damaged entry anywhere leaves the template with none.
TEST(TemplateEntries, OfferEveryEntryInOrderOrNoneWhenOneIsDamaged) {
  const auto a = EntryFor(20, 10, 12, 1), b = EntryFor(30, 12, 10, 2), c = EntryFor(12, 8, 8, 3);
  const auto t = TemplateOf({a, b, c});
  const engine::TemplateEntries entries(t.data(), t.size());
  ASSERT_TRUE(entries.usable());
  EXPECT_EQ(entries.count(), 3);
  EXPECT_EQ(engine::EnrollmentEntryCount(t.data(), t.size()), 3);
  std::vector<std::vector<std::uint8_t>> seen;
  // Copying each entry's bytes lets a single comparison check number, order, start and length
  // together.
  for (const engine::TemplateEntry e : entries) seen.emplace_back(e.data, e.data + e.length);
  EXPECT_EQ(seen, (std::vector<std::vector<std::uint8_t>>{a, b, c}));
  // Byte 1 of an entry holds its minutiae count, 30 here.
  EXPECT_EQ(engine::CompactTemplateMinutiaCount(b.data(), b.size()), b[1]);

  struct Case {
    const char* what;
    // Zero means no byte is changed; that case relies on the shortened size alone.
    std::size_t offset;
    std::uint8_t value;
    std::size_t size;
  } cases[] = {
      {"last entry cut short", 0, 0, t.size() - 1},
      {"last entry's minutiae count zero", 8 + 2 + a.size() + 2 + b.size() + 2 + 1, 0, t.size()},
      {"middle entry's length zero", 8 + 2 + a.size(), 0, t.size()},
      {"count beyond the entries", 5, 4, t.size()},
  };
  for (const Case& k : cases) {
    auto damaged = t;
    if (k.offset != 0) damaged[k.offset] = k.value;
    // The middle entry's length, 278, occupies both bytes, so the high one has to be cleared as
    // well.
    if (k.offset == 8 + 2 + a.size()) damaged[k.offset + 1] = 0;
    const engine::TemplateEntries broken(damaged.data(), k.size);
    EXPECT_FALSE(broken.usable()) << k.what;
    EXPECT_EQ(broken.count(), 0) << k.what;
    // Equal iterators make a range loop over a refused template run zero times, even for a caller
    // that skips usable().
    EXPECT_EQ(broken.begin(), broken.end()) << k.what;
  }
  EXPECT_EQ(engine::EnrollmentEntryCount(nullptr, 100), 0);
}

}  // namespace

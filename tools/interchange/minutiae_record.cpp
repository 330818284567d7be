/*
 * Converts finger minutiae records between structs and the big-endian bytes of two related
 * layouts, international and American, which differ in the length field, the product identifier
 * and the angle unit. Encoding checks all ranges with CheckFits, computes the total length with
 * BodySize because it precedes the body, then appends fields through Writer. Decoding tells the
 * layouts apart by their length fields, then walks the same fields through Reader and demands that
 * the views end exactly at the last byte. WriteViews, ReadViews and BodySize must agree on the
 * view layout, so a change to one needs the others.
 */
#include "tools/interchange/minutiae_record.h"

#include <cstdio>

namespace interchange {
namespace {

// Bytes before the first view: 8 of signature and version, 4 of length, 2 of equipment, 8 of size
// and resolution, the view count and a reserved byte. The American headers add a 4-byte product
// identifier and have their own length fields.
constexpr std::size_t kIsoHeader = 24;
constexpr std::size_t kAnsiHeader = 26;      // with the 2-byte length
constexpr std::size_t kAnsiLongHeader = 30;  // with the 0 + 4-byte length
constexpr std::size_t kViewHeader = 4;
constexpr std::size_t kMinutiaBytes = 6;
constexpr std::size_t kExtendedLength = 2;
// Coordinates have 14 bits; the two bits above x carry the minutia type.
constexpr std::uint16_t kMaxCoordinate = 0x3FFF;

// Appends big-endian fields to a vector owned by the caller, which must outlive the writer. U8
// keeps only the low 8 bits, so U16 can pass its value unmasked: 0x1234 becomes 0x12, 0x34.
class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
  void U8(unsigned v) { out_.push_back(static_cast<std::uint8_t>(v)); }
  void U16(unsigned v) {
    U8(v >> 8);
    U8(v);
  }
  void U32(std::uint32_t v) {
    U16(v >> 16);
    U16(v & 0xFFFF);
  }
  void Bytes(const char* text, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) U8(static_cast<unsigned char>(text[i]));
  }

 private:
  std::vector<std::uint8_t>& out_;
};

// Reads big-endian fields; a read past the end sets `failed` and yields zeros.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::size_t Remaining() const { return size_ - pos_; }
  std::size_t Position() const { return pos_; }
  bool Failed() const { return failed_; }
  unsigned U8() {
    if (pos_ >= size_) {
      failed_ = true;
      return 0;
    }
    return data_[pos_++];
  }
  unsigned U16() {
    // The high part is read in a statement of its own, because the two operands of | may be
    // evaluated in either order. U32 does the same.
    const unsigned high = U8();
    return high << 8 | U8();
  }
  std::uint32_t U32() {
    const std::uint32_t high = U16();
    return high << 16 | U16();
  }
  bool Skip(std::size_t n) {
    if (n > Remaining()) {
      // Jumps to the end as well, so nothing after a failed skip can read real bytes. The flag is
      // never cleared.
      failed_ = true;
      pos_ = size_;
      return false;
    }
    pos_ += n;
    return true;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

// Must count exactly what WriteViews emits: a view with 30 minutiae takes 4 + 180 + 2 = 186 bytes.
std::size_t BodySize(const MinutiaeRecord& record) {
  std::size_t n = 0;
  for (const FingerView& view : record.views) n += kViewHeader + view.minutiae.size() * kMinutiaBytes + kExtendedLength;
  return n;
}

// Every limit except the quality bound of 100 comes from the width of a field, and WriteViews
// packs without masking, so a value let through here would spill into its neighbour. Counts are
// single bytes, hence 255.
bool CheckFits(const MinutiaeRecord& record, std::string& error) {
  if (record.views.size() > 255) {
    error = "more than 255 finger views";
    return false;
  }
  if (record.equipmentId > 0x0FFF || record.compliance > 0x0F) {
    error = "capture equipment identifier or compliance out of range";
    return false;
  }
  for (const FingerView& view : record.views) {
    if (view.minutiae.size() > 255) {
      error = "more than 255 minutiae in a finger view";
      return false;
    }
    if (view.viewNumber > 15 || view.impressionType > 15 || view.quality > 100) {
      error = "finger view number, impression type or quality out of range";
      return false;
    }
    for (const Minutia& m : view.minutiae) {
      if (m.x > kMaxCoordinate || m.y > kMaxCoordinate || m.quality > 100 || static_cast<unsigned>(m.type) > 3) {
        error = "minutia coordinate, type or quality out of range";
        return false;
      }
    }
  }
  return true;
}

void WriteViews(Writer& w, const MinutiaeRecord& record, RecordFormat format) {
  for (const FingerView& view : record.views) {
    w.U8(view.fingerPosition);
    w.U8(static_cast<unsigned>(view.viewNumber) << 4 | view.impressionType);
    w.U8(view.quality);
    w.U8(static_cast<unsigned>(view.minutiae.size()));
    for (const Minutia& m : view.minutiae) {
      // Type 1 at x 100 gives 0x4000 | 0x0064 = 0x4064.
      w.U16(static_cast<unsigned>(m.type) << 14 | m.x);
      w.U16(m.y);
      w.U8(EncodeAngle(format, m.angleDegrees));
      w.U8(m.quality);
    }
    w.U16(0);  // no extended data
  }
}

bool ReadViews(Reader& r, unsigned viewCount, RecordFormat format, MinutiaeRecord& record, std::string& error) {
  record.views.clear();
  for (unsigned v = 0; v < viewCount; ++v) {
    if (r.Remaining() < kViewHeader) {
      error = "finger view " + std::to_string(v + 1) + " is cut short";
      return false;
    }
    FingerView view;
    view.fingerPosition = static_cast<std::uint8_t>(r.U8());
    const unsigned viewByte = r.U8();
    view.viewNumber = static_cast<std::uint8_t>(viewByte >> 4);
    view.impressionType = static_cast<std::uint8_t>(viewByte & 0x0F);
    view.quality = static_cast<std::uint8_t>(r.U8());
    const unsigned count = r.U8();
    // Covers all minutiae plus the extended length, so the reads up to that length cannot run out
    // and need no checks of their own.
    if (r.Remaining() < count * kMinutiaBytes + kExtendedLength) {
      error = "finger view " + std::to_string(v + 1) + " declares " + std::to_string(count) +
              " minutiae but the record ends first";
      return false;
    }
    view.minutiae.resize(count);
    for (Minutia& m : view.minutiae) {
      const unsigned xWord = r.U16();
      m.type = static_cast<MinutiaType>(xWord >> 14);
      m.x = static_cast<std::uint16_t>(xWord & kMaxCoordinate);
      // The top two bits of the y word are dropped, not checked.
      m.y = static_cast<std::uint16_t>(r.U16() & kMaxCoordinate);
      m.angleDegrees = DecodeAngle(format, static_cast<std::uint8_t>(r.U8()));
      m.quality = static_cast<std::uint8_t>(r.U8());
    }
    const unsigned extended = r.U16();
    // Extended data is stepped over and not kept, so encoding a decoded record again writes a
    // length of 0 in its place.
    if (!r.Skip(extended)) {
      error = "extended data of finger view " + std::to_string(v + 1) + " runs past the record";
      return false;
    }
    record.views.push_back(std::move(view));
  }
  return true;
}

}  // namespace

// An inch is 2.54 cm, so this divides by 2.54 and rounds to nearest: 500 gives 50127 / 254 = 197.
std::uint16_t PixelsPerCentimetre(int pixelsPerInch) {
  return static_cast<std::uint16_t>((pixelsPerInch * 100 + 127) / 254);
}

// Rounded inverse of PixelsPerCentimetre, though not exact for every value: 197 returns to 500,
// but 1000 becomes 394 and returns as 1001.
int PixelsPerInch(std::uint16_t pixelsPerCentimetre) {
  return (pixelsPerCentimetre * 254 + 50) / 100;
}

// Brings any angle, negative included, into 0..359 and rounds it to the unit of the layout: 2
// degrees for the American one, 1/256 of a turn for the international one. So -90 becomes 270 and
// is stored as 135 or 192.
std::uint8_t EncodeAngle(RecordFormat format, int degrees) {
  degrees %= 360;
  if (degrees < 0) degrees += 360;
  // 359 rounds up to unit 180, a full turn, which the remainder brings back to 0.
  if (format == RecordFormat::kAnsi) return static_cast<std::uint8_t>(((degrees + 1) / 2) % 180);
  return static_cast<std::uint8_t>(((degrees * 256 + 180) / 360) % 256);
}

std::uint16_t DecodeAngle(RecordFormat format, std::uint8_t unit) {
  // A byte can hold units beyond a full turn; the remainder folds them back, so 200 reads as unit
  // 20, or 40 degrees.
  if (format == RecordFormat::kAnsi) return static_cast<std::uint16_t>((unit % 180) * 2);
  return static_cast<std::uint16_t>((unit * 360 + 128) / 256 % 360);
}

bool EncodeMinutiaeRecord(const MinutiaeRecord& record, RecordFormat format, std::vector<std::uint8_t>& out,
                          std::string& error) {
  // Runs before out is cleared, so a refused record leaves the caller's bytes alone.
  if (!CheckFits(record, error)) return false;
  const std::size_t body = BodySize(record);
  out.clear();
  Writer w(out);
  // The count is given explicitly because the signature contains zero bytes, which would end a C
  // string early.
  w.Bytes("FMR\0 20\0", 8);
  if (format == RecordFormat::kIso) {
    w.U32(static_cast<std::uint32_t>(kIsoHeader + body));
  } else if (kAnsiHeader + body <= 0xFFFF) {
    w.U16(static_cast<unsigned>(kAnsiHeader + body));
  } else {
    // A 2-byte zero announces that the real length follows in four bytes, for records longer than
    // 65535 bytes.
    w.U16(0);
    w.U32(static_cast<std::uint32_t>(kAnsiLongHeader + body));
  }
  if (format == RecordFormat::kAnsi) w.U32(record.productId);
  w.U16(static_cast<unsigned>(record.compliance) << 12 | record.equipmentId);
  w.U16(record.width);
  w.U16(record.height);
  w.U16(record.xResolution);
  w.U16(record.yResolution);
  w.U8(static_cast<unsigned>(record.views.size()));
  w.U8(0);  // reserved
  WriteViews(w, record, format);
  return true;
}

bool DecodeMinutiaeRecord(const std::uint8_t* data, std::size_t size, MinutiaeRecord& record, RecordFormat& format,
                          std::string& error) {
  // Cleared first, so nothing from an earlier record survives. After a failure it may hold some of
  // the new fields.
  record = MinutiaeRecord{};
  static const std::uint8_t kMagic[8] = {'F', 'M', 'R', 0, ' ', '2', '0', 0};
  if (data == nullptr || size < kIsoHeader) {
    error = "too short for a finger minutiae record";
    return false;
  }
  for (int i = 0; i < 8; ++i) {
    if (data[i] != kMagic[i]) {
      error = "not a finger minutiae record (no \"FMR\" version 20 header)";
      return false;
    }
  }
  // The American layout's 2-byte length is the whole record (or 0 before a 4-byte length);
  // the international layout's 4-byte length is the whole record.
  Reader r(data + 8, size - 8);
  const std::uint32_t iso =
      (std::uint32_t{data[8]} << 24) | (std::uint32_t{data[9]} << 16) | (std::uint32_t{data[10]} << 8) | data[11];
  const std::uint32_t ansiShort = (std::uint32_t{data[8]} << 8) | data[9];
  std::uint32_t declared = 0;
  // Must be tried first: an international record under 65536 bytes begins its length with two zero
  // bytes, which the last branch would take for the long American form. A 210-byte record starts
  // 00 00 00 D2.
  if (iso == size) {
    format = RecordFormat::kIso;
    declared = r.U32();
  } else if (ansiShort == size && size >= kAnsiHeader) {
    format = RecordFormat::kAnsi;
    declared = r.U16();
  } else if (ansiShort == 0 && size >= kAnsiLongHeader) {
    format = RecordFormat::kAnsi;
    r.U16();
    declared = r.U32();
  } else {
    error = "record length field does not match the " + std::to_string(size) + " bytes given";
    return false;
  }
  // The first two branches have already matched the length; this settles the long form, which was
  // chosen on its leading zero alone.
  if (declared != size) {
    error = "record length field does not match the " + std::to_string(size) + " bytes given";
    return false;
  }
  if (format == RecordFormat::kAnsi) record.productId = r.U32();
  const unsigned equipment = r.U16();
  record.compliance = static_cast<std::uint8_t>(equipment >> 12);
  record.equipmentId = static_cast<std::uint16_t>(equipment & 0x0FFF);
  record.width = static_cast<std::uint16_t>(r.U16());
  record.height = static_cast<std::uint16_t>(r.U16());
  record.xResolution = static_cast<std::uint16_t>(r.U16());
  record.yResolution = static_cast<std::uint16_t>(r.U16());
  const unsigned viewCount = r.U8();
  r.U8();  // reserved
  if (r.Failed()) {
    error = "record header is cut short";
    return false;
  }
  if (!ReadViews(r, viewCount, format, record, error)) return false;
  // The length field covers the whole record, so bytes left over mean that the views and the
  // header disagree.
  if (r.Remaining() != 0) {
    error = std::to_string(r.Remaining()) + " bytes after the last finger view";
    return false;
  }
  return true;
}

// Gives one line per minutia with x, y, angle and quality; the type is left out, and an empty list
// gives an empty string.
std::string FormatMinutiaeText(const std::vector<Minutia>& minutiae) {
  std::string text;
  char line[64];
  for (const Minutia& m : minutiae) {
    // Four unsigned values of at most ten digits, with separators and terminator, need 45 bytes,
    // so the 64-byte buffer never cuts a line.
    std::snprintf(line, sizeof line, "%u %u %u %u\n", m.x, m.y, m.angleDegrees, m.quality);
    text += line;
  }
  return text;
}

}  // namespace interchange

/*
 * Turns the stored model text into layers the network can run. The text is decoded from base64,
 * padded to whole cipher blocks, deciphered in place and parsed front to back through one
 * bounds-checked reader. Each parsing step returns false at the first mismatch, and that result
 * passes up unchanged to the entry point, which then empties the model. The deciphered bytes are
 * wiped whether or not parsing worked.
 */
#include "driver/liveness/liveness_model.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace driver {

namespace {

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == ' ') return 62;
  if (c == '/') return 63;
  return -1;
}

// Reads the model bytes front to back; every read fails cleanly at the end of the data.
class ModelReader {
 public:
  // Does not own the data: the buffer must outlive the reader and the pointers that Bytes hands
  // out.
  ModelReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool AtEnd() const { return pos_ >= size_; }
  // Cannot wrap below zero, because pos_ advances only after a check that enough bytes remain.
  std::size_t Remaining() const { return size_ - pos_; }
  bool Byte(std::uint8_t& value) {
    if (Remaining() < 1) return false;
    value = data_[pos_++];
    return true;
  }
  bool U16(std::uint16_t& value) {
    if (Remaining() < 2) return false;
    value = static_cast<std::uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
    pos_ += 2;
    return true;
  }
  bool Bytes(std::size_t count, const std::uint8_t*& where) {
    if (Remaining() < count) return false;
    where = data_ + pos_;
    pos_ += count;
    return true;
  }
  // Compares three letters and hands back the fourth byte as the digit. A mismatch has still
  // consumed four bytes, so callers give up instead of trying another tag.
  bool Tag(const char (&text)[4], std::uint8_t& digit) {
    const std::uint8_t* tag = nullptr;
    if (!Bytes(4, tag)) return false;
    if (tag[0] != text[0] || tag[1] != text[1] || tag[2] != text[2]) return false;
    digit = tag[3];
    return true;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Stops after the zero tag, leaving the reader at the layer count. With several name entries the
// last one wins.
bool ParseMeta(ModelReader& in, LivenessModel& model) {
  for (;;) {
    std::uint8_t tag = 0;
    if (!in.Byte(tag)) return false;
    if (tag == 0) return true;
    if (tag != 1) continue;  // unknown entries are one byte long
    std::uint8_t length = 0;
    const std::uint8_t* name = nullptr;
    if (!in.Byte(length) || length == 255 || !in.Bytes(length, name)) return false;
    model.name.assign(reinterpret_cast<const char*>(name), std::min<std::size_t>(length, kMaxModelNameLength));
  }
}

// Four u16 values widened to 32 bits.
bool ReadFour(ModelReader& in, std::int32_t& a, std::int32_t& b, std::int32_t& c, std::int32_t& d) {
  std::uint16_t v[4];
  for (auto& x : v)
    if (!in.U16(x)) return false;
  a = v[0], b = v[1], c = v[2], d = v[3];
  return true;
}

template <typename T>
void CopyElements(const std::uint8_t* bytes, std::size_t count, std::vector<T>& out) {
  out.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t v = 0;
    // Assembles the value from its lowest byte up, so the result does not depend on the host's
    // byte order or on the alignment of bytes. For int16 elements, 00 40 becomes 0x4000.
    for (std::size_t b = 0; b < sizeof(T); ++b) v |= std::uint32_t{bytes[i * sizeof(T) + b]} << (8 * b);
    if constexpr (sizeof(T) == 4) {
      std::memcpy(&out[i], &v, 4);
    } else {
      out[i] = static_cast<T>(static_cast<std::uint16_t>(v));
    }
  }
}

bool ReadElements(ModelReader& in, std::uint8_t elementType, NetLayer& layer) {
  // Four 16-bit factors cannot overflow 64 bits, so the limit is tested on the true product. A 3 x
  // 3 kernel with 8 input and 16 output planes has 1152 elements.
  const std::uint64_t count = std::uint64_t(layer.kernelHeight) * std::uint64_t(layer.kernelWidth) *
                              std::uint64_t(layer.inputPlanes) * std::uint64_t(layer.outputPlanes);
  if (count > kMaxLayerElements) return false;
  const std::size_t width = elementType == '4' ? 4 : elementType == 'S' ? 2 : 0;
  const std::uint8_t* bytes = nullptr;
  // Bytes confirms that the elements are present before CopyElements allocates, so a false
  // dimension cannot cause a large allocation.
  if (width == 0 || !in.Bytes(count * width, bytes)) return false;
  if (width == 4)
    CopyElements(bytes, count, layer.floatWeights);
  else
    CopyElements(bytes, count, layer.intWeights);
  return true;
}

// One layer of a type 6 or 7 model: tag, 21-byte block, elements for kinds 0 and 1.
bool ParseLayer(ModelReader& in, NetLayer& layer) {
  std::uint8_t digit = 0;
  if (!in.Tag("LTY", digit) || digit < '0' || digit > '9') return false;
  layer.kind = static_cast<std::uint8_t>(digit - '0');
  const std::uint8_t* head = nullptr;
  if (!in.Bytes(5, head)) return false;
  // Only weighted layers have their block tag and element type checked; for the other kinds these
  // five bytes are skipped unread.
  const bool weighted = layer.kind == 0 || layer.kind == 1;
  if (weighted && (head[0] != 'N' || head[1] != 'P' || head[2] != 'Y')) return false;
  if (!ReadFour(in, layer.kernelHeight, layer.kernelWidth, layer.inputPlanes, layer.outputPlanes) ||
      !ReadFour(in, layer.param0, layer.strideY, layer.strideX, layer.param3))
    return false;
  return !weighted || ReadElements(in, head[3], layer);
}

// The older layout: a 13-byte block (tag, element type, one byte, four dimensions) and
// float elements. Such models are kept but never evaluated.
bool ParseOldLayer(ModelReader& in, NetLayer& layer) {
  std::uint8_t digit = 0;
  if (!in.Tag("LTY", digit) || digit < '0' || digit > '9') return false;
  layer.kind = static_cast<std::uint8_t>(digit - '0');
  const std::uint8_t* head = nullptr;
  if (!in.Bytes(5, head) || !ReadFour(in, layer.kernelHeight, layer.kernelWidth, layer.inputPlanes, layer.outputPlanes))
    return false;
  // This layout's element type byte is not consulted; elements are read as floats.
  return !(layer.kind == 0 || layer.kind == 1) || ReadElements(in, '4', layer);
}

bool ParseBody(ModelReader& in, LivenessModel& model) {
  std::uint8_t version = 0;
  if (!in.Tag("MT0", version) || version < '0' || version > '9' || version == '1') return false;
  model.type = version - '0';
  if (!ParseMeta(in, model)) return false;
  std::uint16_t count = 0;
  if (!in.U16(count)) return false;
  // The count is signed: 0x8000 and above turn negative and are refused, leaving at most 32767
  // layers.
  const auto layers = static_cast<std::int16_t>(count);
  if (layers < 0) return false;
  // For other types the layers are not read, so layerCount holds the stored count while layers
  // stays empty.
  if (model.type != 2 && model.type != 6 && model.type != 7) {
    model.layerCount = layers;
    return true;
  }
  // A clean end of the data before a layer tag ends the model early.
  for (int i = 0; i < layers && !in.AtEnd(); ++i) {
    NetLayer layer;
    if (!(model.type == 2 ? ParseOldLayer(in, layer) : ParseLayer(in, layer))) return false;
    model.layers.push_back(std::move(layer));
  }
  // Counts the layers really read, which can be fewer than the stored count after an early end.
  model.layerCount = static_cast<std::int32_t>(model.layers.size());
  return true;
}

}  // namespace

bool DecodeModelBase64(std::string_view text, std::vector<std::uint8_t>& out) {
  out.clear();
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t group = 0;
  int have = 0;
  for (char c : text) {
    // By now only an incomplete group can be pending. With two or three characters it is finished
    // after the loop.
    if (c == '=') {
      if (have < 2) {
        out.clear();
        return false;
      }
      break;
    }
    const int v = Base64Value(c);
    if (v < 0) continue;
    // Each character adds six bits, so four make three bytes: "QUJD" has the values 16, 20, 9, 3
    // and gives 0x414243, "ABC".
    group = (group << 6) | static_cast<std::uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<std::uint8_t>(group >> 16));
      out.push_back(static_cast<std::uint8_t>(group >> 8));
      out.push_back(static_cast<std::uint8_t>(group));
      group = 0;
      have = 0;
    }
  }
  // An incomplete group gives its complete bytes: 2 characters one byte, 3 two.
  if (have >= 2) {
    // Shifts the pending bits to where a full group would hold them: "QUI" moves up by 6 and
    // yields "AB". A single leftover character holds only six bits and yields nothing.
    group <<= 6 * (4 - have);
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (have == 3) out.push_back(static_cast<std::uint8_t>(group >> 8));
  }
  return true;
}

bool ParseLivenessModel(const std::uint8_t* data, std::size_t size, LivenessModel& model) {
  model = LivenessModel{};
  ModelReader in(data, size);
  if (ParseBody(in, model)) return true;
  // Drops the type, name and layers that were stored before the failure.
  model = LivenessModel{};
  return false;
}

bool LoadLivenessModel(std::string_view text, const ModelKey& key, LivenessModel& model) {
  model = LivenessModel{};
  std::vector<std::uint8_t> bytes;
  if (!DecodeModelBase64(text, bytes)) return false;
  // Rounds up to 16: 20 bytes become 32, and 32 stay 32.
  bytes.resize((bytes.size() + 15) / 16 * 16, 0);
  // The result is held instead of returned at once, so the wipe below also runs after a failure.
  bool ok = ApplyModelCipher(key, bytes) && ParseLivenessModel(bytes.data(), bytes.size(), model);
  // The deciphered model is not left lying in freed memory.
  WipeModelBytes(bytes);
  return ok;
}

}  // namespace driver

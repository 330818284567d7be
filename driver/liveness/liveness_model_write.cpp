/*
 * Produces what the model loader reads, for building model files. A parsed model is written out as
 * bytes, enciphered with the key and encoded as base64; the key itself comes from a small text
 * file of name=value lines. The byte layout has to stay in step with ParseLayer, since the loader
 * finds each field by position alone.
 */
#include "driver/liveness/liveness_model_write.h"

#include <cstring>
#include <sstream>

namespace driver {

namespace {

// Low byte first, keeping only the lower 16 bits. Negative weights come out in two's complement:
// -2 is written as FE FF.
void PutU16(std::vector<std::uint8_t>& out, std::int32_t v) {
  out.push_back(std::uint8_t(v & 0xFF));
  out.push_back(std::uint8_t((v >> 8) & 0xFF));
}

void PutText(std::vector<std::uint8_t>& out, const char* text) {
  for (; *text; ++text) out.push_back(std::uint8_t(*text));
}

// Stripping '\r' as well lets key files with Windows line endings parse.
std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

}  // namespace

std::vector<std::uint8_t> SerializeLivenessModel(const LivenessModel& model) {
  std::vector<std::uint8_t> out;
  PutText(out, "MT0");
  out.push_back(std::uint8_t('0' + model.type));
  if (!model.name.empty()) {
    // The limit of 254 also keeps the length byte off 255, which the parser refuses.
    const std::size_t n = std::min(model.name.size(), kMaxModelNameLength);
    out.push_back(1);
    out.push_back(std::uint8_t(n));
    out.insert(out.end(), model.name.begin(), model.name.begin() + std::ptrdiff_t(n));
  }
  // The zero tag ends the meta entries and is needed even when there is no name.
  out.push_back(0);
  PutU16(out, std::int32_t(model.layers.size()));
  for (const NetLayer& layer : model.layers) {
    PutText(out, "LTY");
    out.push_back(std::uint8_t('0' + layer.kind));
    PutText(out, "NPY");
    // Layers without elements get '4' too; the parser does not look at the type for those kinds.
    out.push_back(layer.intWeights.empty() ? '4' : 'S');
    out.push_back(0);
    for (std::int32_t v : {layer.kernelHeight, layer.kernelWidth, layer.inputPlanes, layer.outputPlanes, layer.param0,
                           layer.strideY, layer.strideX, layer.param3})
      PutU16(out, v);
    for (float w : layer.floatWeights) {
      std::uint32_t bits = 0;
      // Copies the float's bit pattern, so the weight is read back exactly.
      std::memcpy(&bits, &w, 4);
      for (int b = 0; b < 4; ++b) out.push_back(std::uint8_t(bits >> (8 * b)));
    }
    for (std::int16_t w : layer.intWeights) PutU16(out, w);
  }
  return out;
}

std::string EncodeModelBase64(const std::vector<std::uint8_t>& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t g = std::uint32_t(bytes[i]) << 16;
    if (n > 1) g |= std::uint32_t(bytes[i + 1]) << 8;
    if (n > 2) g |= bytes[i + 2];
    // n input bytes fill n + 1 characters and '=' fills the rest: the single byte 0x41 becomes
    // "QQ==".
    for (std::size_t k = 0; k < 4; ++k) text += k <= n ? kAlphabet[(g >> (18 - 6 * k)) & 63] : '=';
  }
  return text;
}

// Takes the bytes by value, so the caller's plain copy stays unchanged. An empty string signals a
// cipher failure.
std::string EncipherModelText(std::vector<std::uint8_t> bytes, const ModelKey& key) {
  if (!ApplyModelCipher(key, bytes)) return {};
  return EncodeModelBase64(bytes);
}

// Writes into key while reading, so after a false return it may be partly filled and must not be
// used. If a setting is repeated, the last line wins.
bool ParseModelKeyFile(const std::string& text, ModelKey& key, std::string& error) {
  bool haveKey = false, haveCounter = false;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Cuts the comment before anything else is examined, so a value cannot contain '#'. The split
    // is at the first '=', so a key may contain further ones.
    line = line.substr(0, line.find('#'));
    const auto eq = line.find('=');
    if (Trim(line).empty()) continue;
    if (eq == std::string::npos) {
      error = "a line without '='";
      return false;
    }
    const std::string name = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
    if (name == "key") {
      if (value.size() != 15) {
        error = "the key must be 15 printable characters";
        return false;
      }
      for (std::size_t i = 0; i < 15; ++i) {
        if (value[i] < 0x21 || value[i] > 0x7E) {
          error = "the key must be 15 printable characters";
          return false;
        }
        key.key[i] = std::uint8_t(value[i]);
      }
      // The 15 characters fill bytes 0 to 14; the sixteenth is fixed at zero.
      key.key[15] = 0;
      haveKey = true;
    } else if (name == "counter") {
      // Checking length and digits first means std::stoul below cannot throw. Each pair of digits
      // makes one byte, in order: "0a1f" starts with 0x0A, 0x1F.
      if (value.size() != 32 || value.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        error = "the counter must be 32 hexadecimal digits";
        return false;
      }
      for (std::size_t i = 0; i < 16; ++i)
        key.counter[i] = std::uint8_t(std::stoul(value.substr(2 * i, 2), nullptr, 16));
      haveCounter = true;
    } else {
      error = "unknown setting '" + name + "'";
      return false;
    }
  }
  if (!haveKey || !haveCounter) {
    error = "the key file needs both 'key' and 'counter'";
    return false;
  }
  return true;
}

}  // namespace driver

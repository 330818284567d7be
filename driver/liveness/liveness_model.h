// The fake-finger network model: how it is stored in the driver (base64 text of
// the enciphered model bytes), how it is deciphered, and the parsed layers.
//
// Model bytes (little-endian):
//   "MT0" + version digit ("1" refused, "2" older layer layout, d gives type d)
//   meta entries: tag 0 ends, tag 1 + length byte (255 refused) + name, other tags skipped
//   int16 layer count
//   per layer: "LTY" + kind digit, then a 21-byte block "NPY" + element type ("4" float,
//   "S" int16) + 1 byte + 4 x u16 dimensions (kernel height, kernel width, input planes,
//   output planes) + 4 x u16 parameters (parameter 0, stride y, stride x, parameter 3);
//   kinds 0 and 1 are followed by their elements, output plane fastest, then input plane,
//   kernel column, kernel row.
// Every read is checked against the end of the data: a truncated or lying model is
// refused, never read past.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace driver {

enum class LayerKind : std::uint8_t { kConvolution = 0, kRectifier = 2, kMaxPooling = 3 };

struct NetLayer {
  std::int32_t kernelHeight = 0;
  std::int32_t kernelWidth = 0;
  std::int32_t inputPlanes = 0;
  std::int32_t outputPlanes = 0;
  std::int32_t param0 = 0;
  std::int32_t strideY = 0;
  std::int32_t strideX = 0;
  std::int32_t param3 = 0;
  std::vector<float> floatWeights;       // empty when absent
  std::vector<std::int16_t> intWeights;  // empty when absent; value / 16384
  std::uint8_t kind = 0;
};

struct LivenessModel {
  std::int32_t type = 0;  // only type 7 is evaluated
  std::int32_t layerCount = 0;
  std::vector<NetLayer> layers;
  std::string name;  // from the meta block, up to 254 bytes
};

// The model key (16 bytes, used as an AES-128 key) and the first counter block.
struct ModelKey {
  std::array<std::uint8_t, 16> key{};
  std::array<std::uint8_t, 16> counter{};
};

inline constexpr std::uint32_t kMaxLayerElements = 9'999'999;
inline constexpr std::size_t kMaxModelNameLength = 254;

// Base64 with the model text's rules: characters outside the alphabet are skipped, a
// space counts as '+', decoding stops at the first '=' or the end of the text. An '='
// after zero or one character of a group is an error (false, no output); an incomplete
// group at the end without '=' gives only its complete bytes.
bool DecodeModelBase64(std::string_view text, std::vector<std::uint8_t>& out);

// AES-128 in counter mode; the counter block is incremented as one 128-bit big-endian
// number per 16-byte block. Enciphering and deciphering are the same operation.
bool ApplyModelCipher(const ModelKey& key, std::vector<std::uint8_t>& data);
// Overwrites deciphered bytes in a way the compiler does not drop as a dead store.
void WipeModelBytes(std::vector<std::uint8_t>& data);

// Parses deciphered model bytes; on failure `model` is left empty (type 0).
bool ParseLivenessModel(const std::uint8_t* data, std::size_t size, LivenessModel& model);

// Decodes, deciphers (the decoded length rounded up to whole blocks) and parses.
bool LoadLivenessModel(std::string_view text, const ModelKey& key, LivenessModel& model);
// The same with the key built into the driver.
bool LoadLivenessModel(std::string_view text, LivenessModel& model);

// The model text and key built into the driver (a build setting).
std::string BuiltInModelText();
const ModelKey& BuiltInModelKey();

}  // namespace driver

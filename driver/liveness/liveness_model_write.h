// Writing fake-finger models: the layer layout the parser reads, and the stored text
// (enciphered, base64). Used by the build's model packer, the trainer and tests; the
// driver itself only reads models.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/liveness/liveness_model.h"

namespace driver {

// The model's bytes: version digit from model.type, the name as a meta entry when set,
// each layer's block with float weights ("4"), 16-bit weights ("S") or none.
std::vector<std::uint8_t> SerializeLivenessModel(const LivenessModel& model);

// Standard base64 with '=' padding, no line breaks.
std::string EncodeModelBase64(const std::vector<std::uint8_t>& bytes);

// Enciphers model bytes with the key and encodes them as model text.
std::string EncipherModelText(std::vector<std::uint8_t> bytes, const ModelKey& key);

// Reads a key file: "key = " 15 printable characters (a zero byte completes the 16),
// "counter = " 32 hexadecimal digits; '#' starts a comment. False with a reason.
bool ParseModelKeyFile(const std::string& text, ModelKey& key, std::string& error);

}  // namespace driver

// Model text decoding, the counter-mode cipher and the layer layout parser.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/liveness/liveness_model.h"
#include "driver/liveness/liveness_model_write.h"
#include "tests/driver/liveness/model_builder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using livenesstest::Convolution;
using livenesstest::Model;
using livenesstest::Plain;
using livenesstest::TestKey;

Bytes B(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

TEST(ModelBase64, DecodesWithTheModelTextRules) {
  struct Case {
    const char* text;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"TWFu", true, "Man"},
      {"TW\nF\r\nu", true, "Man"},      // line breaks are skipped
      {"T!W@F#u", true, "Man"},         // so is anything outside the alphabet
      {"TWE=", true, "Ma"},             // '=' after three characters: two bytes
      {"TQ==", true, "M"},              // after two: one byte
      {"TWFuTWE=TWFu", true, "ManMa"},  // decoding stops at the first '='
      {"TWFuT=", false, ""},            // '=' after one character: error
      {"TWFu=", false, ""},             // '=' at the start of a group: error
      {"=", false, ""},
      {"TWFuTWE", true, "ManMa"},  // incomplete group without '=': its whole bytes
      {"TWFuT", true, "Man"},      // one character is no byte
      {"", true, ""},
      {"+/+/", true, "\xfb\xff\xbf"},
      {" / /", true, "\xfb\xff\xbf"},  // a space counts as '+'
  };
  for (const Case& c : cases) {
    Bytes out{1, 2, 3};
    EXPECT_EQ(driver::DecodeModelBase64(c.text, out), c.ok) << c.text;
    EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes) << c.text;
  }
}

TEST(ModelBase64, EncoderAndDecoderAgreeOnEveryLength) {
  Bytes data;
  for (int n = 0; n < 40; ++n) {
    Bytes out;
    ASSERT_TRUE(driver::DecodeModelBase64(driver::EncodeModelBase64(data), out)) << n;
    EXPECT_EQ(out, data) << n;
    data.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

// Counter mode known answer: the key stream is the block cipher applied to the counter
// blocks, the counter counting as one 128-bit big-endian number (the carry runs through
// every byte). The block cipher itself is checked against the published AES-128 vector.
TEST(ModelCipher, CounterModeCarriesAcrossBytes) {
  const std::uint8_t fipsKey[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                    0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
  const std::uint8_t fipsPlain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                      0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  const std::uint8_t fipsCipher[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                       0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
  driver::ModelKey key;
  std::memcpy(key.key.data(), fipsKey, 16);
  // The first counter ends in 00 ff ff ff, so the second one's carry runs through three bytes.
  std::memcpy(key.counter.data(), fipsPlain, 16);
  key.counter[12] = 0x00;
  key.counter[13] = 0xff;
  key.counter[14] = 0xff;
  key.counter[15] = 0xff;
  Bytes second(key.counter.begin(), key.counter.end());
  second[12] = 0x01, second[13] = second[14] = second[15] = 0x00;

  // The zero message enciphers to the key stream itself.
  Bytes stream(40, 0);
  ASSERT_TRUE(driver::ApplyModelCipher(key, stream));

  auto block = [&](const Bytes& counter) {
    Bytes out(16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, fipsKey, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, counter.data(), 16);
    EVP_CIPHER_CTX_free(ctx);
    return out;
  };
  EXPECT_EQ(block(Bytes(fipsPlain, fipsPlain + 16)), Bytes(fipsCipher, fipsCipher + 16));
  const Bytes k0 = block(Bytes(key.counter.begin(), key.counter.end()));
  const Bytes k1 = block(second);
  Bytes third = second;
  third[15] = 0x01;
  const Bytes k2 = block(third);
  EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 16), k0);
  EXPECT_EQ(Bytes(stream.begin() + 16, stream.begin() + 32), k1);
  EXPECT_EQ(Bytes(stream.begin() + 32, stream.end()), Bytes(k2.begin(), k2.begin() + 8));

  // The whole block wraps: ff..ff is followed by 00..00.
  key.counter.fill(0xff);
  Bytes wrap(32, 0);
  ASSERT_TRUE(driver::ApplyModelCipher(key, wrap));
  EXPECT_EQ(Bytes(wrap.begin() + 16, wrap.end()), block(Bytes(16, 0)));
}

// A valid model of one convolution and one rectifier, as bytes.
Bytes SmallModelBytes() {
  return driver::SerializeLivenessModel(
      Model({Convolution(3, 3, 1, 2, std::vector<float>(18, 0.25f)), Plain(2, 2, 1)}));
}

TEST(ModelParser, ReadsTheLayerLayout) {
  driver::LivenessModel m = Model({Convolution(3, 1, 1, 2, {1, 2, 3, 4, 5, 6}), Plain(2, 2, 1), Plain(3, 2, 2)});
  m.name = "test model";
  m.layers[0].param0 = 9;
  m.layers[0].param3 = 65535;
  const Bytes bytes = driver::SerializeLivenessModel(m);
  driver::LivenessModel parsed;
  ASSERT_TRUE(driver::ParseLivenessModel(bytes.data(), bytes.size(), parsed));
  EXPECT_EQ(parsed.type, 7);
  EXPECT_EQ(parsed.name, "test model");
  ASSERT_EQ(parsed.layerCount, 3);
  ASSERT_EQ(parsed.layers.size(), 3u);
  const driver::NetLayer& c = parsed.layers[0];
  EXPECT_EQ(c.kind, 0);
  EXPECT_EQ(std::vector<std::int32_t>({c.kernelHeight, c.kernelWidth, c.inputPlanes, c.outputPlanes, c.param0,
                                       c.strideY, c.strideX, c.param3}),
            std::vector<std::int32_t>({3, 1, 1, 2, 9, 1, 1, 65535}));
  EXPECT_EQ(c.floatWeights, std::vector<float>({1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(parsed.layers[1].kind, 2);
  EXPECT_EQ(parsed.layers[2].kind, 3);
  EXPECT_EQ(parsed.layers[2].strideX, 2);
  EXPECT_TRUE(parsed.layers[2].floatWeights.empty());

  // 16-bit weights, little-endian, signed.
  driver::NetLayer q = Convolution(1, 1, 1, 2, {});
  q.intWeights = {-16384, 12345};
  const Bytes qb = driver::SerializeLivenessModel(Model({q}));
  ASSERT_TRUE(driver::ParseLivenessModel(qb.data(), qb.size(), parsed));
  EXPECT_EQ(parsed.layers[0].intWeights, std::vector<std::int16_t>({-16384, 12345}));
}

// Builds model bytes by hand: format tag, meta bytes, count, then raw layer bytes.
Bytes Hand(const std::string& tag, const Bytes& meta, std::int16_t count, const Bytes& layers = {}) {
  Bytes b = B(tag);
  b.insert(b.end(), meta.begin(), meta.end());
  b.push_back(static_cast<std::uint8_t>(count & 0xff));
  b.push_back(static_cast<std::uint8_t>((count >> 8) & 0xff));
  b.insert(b.end(), layers.begin(), layers.end());
  return b;
}

Bytes LayerBlock(char kind, char element, std::vector<std::uint16_t> fields, std::size_t elementBytes) {
  Bytes b = B(std::string("LTY") + kind + "NPY" + element);
  b.push_back(0);
  for (std::uint16_t f : fields) b.push_back(f & 0xff), b.push_back(f >> 8);
  b.resize(b.size() + elementBytes, 0);
  return b;
}

TEST(ModelParser, FormatTagAndMetaBlock) {
  struct Case {
    const char* what;
    Bytes bytes;
    bool ok;
    std::int32_t type;
    std::string name;
  } cases[] = {
      {"version 7", Hand("MT07", {0}, 0), true, 7, ""},
      {"version 1 refused", Hand("MT01", {0}, 0), false, 0, ""},
      {"version 2: the older layout", Hand("MT02", {0}, 0), true, 2, ""},
      {"version 6", Hand("MT06", {0}, 0), true, 6, ""},
      {"version 9 is type 9, no layers read", Hand("MT09", {0}, 3, B("garbage")), true, 9, ""},
      {"not a digit", Hand("MT0x", {0}, 0), false, 0, ""},
      {"wrong format tag", Hand("MX07", {0}, 0), false, 0, ""},
      {"meta tags 5, 7, 0: 5 and 7 skipped", Hand("MT07", {5, 7, 0}, 0), true, 7, ""},
      {"name entry", Hand("MT07", {1, 3, 'a', 'b', 'c', 9, 0}, 0), true, 7, "abc"},
      {"name length 255 refused", Hand("MT07", {1, 255, 0}, 0), false, 0, ""},
      {"name longer than the data", Hand("MT07", {1, 40, 'a'}, 0), false, 0, ""},
      {"meta block without end", B("MT07\x05\x07"), false, 0, ""},
      {"no layer count", B(std::string("MT07\0", 5)), false, 0, ""},
      {"negative layer count", Hand("MT07", {0}, -1), false, 0, ""},
  };
  for (const Case& c : cases) {
    driver::LivenessModel m;
    m.name = "stale";
    EXPECT_EQ(driver::ParseLivenessModel(c.bytes.data(), c.bytes.size(), m), c.ok) << c.what;
    EXPECT_EQ(m.type, c.type) << c.what;
    EXPECT_EQ(m.name, c.name) << c.what;
  }
}

TEST(ModelParser, LayerBlocks) {
  const std::vector<std::uint16_t> conv{3, 3, 1, 2, 0, 1, 1, 0};
  struct Case {
    const char* what;
    Bytes layers;
    std::int16_t count;
    bool ok;
    std::size_t parsedLayers;
  } cases[] = {
      {"float convolution", LayerBlock('0', '4', conv, 18 * 4), 1, true, 1},
      {"16-bit convolution", LayerBlock('0', 'S', conv, 18 * 2), 1, true, 1},
      {"unknown element type", LayerBlock('0', 'Q', conv, 18 * 4), 1, false, 0},
      {"elements cut short", LayerBlock('0', '4', conv, 18 * 4 - 1), 1, false, 0},
      {"weight block with a wrong tag",
       [] {
         Bytes b = LayerBlock('0', '4', {1, 1, 1, 1, 0, 1, 1, 0}, 4);
         b[4] = 'X';
         return b;
       }(),
       1, false, 0},
      {"rectifier block: first five bytes not checked",
       [] {
         Bytes b = LayerBlock('2', '4', {1, 1, 2, 2, 0, 1, 1, 0}, 0);
         std::memcpy(&b[4], "?????", 5);
         return b;
       }(),
       1, true, 1},
      {"clean end before a layer tag", LayerBlock('2', '4', {1, 1, 1, 1, 0, 1, 1, 0}, 0), 5, true, 1},
      {"wrong layer tag", B("LTX2NPY4"), 1, false, 0},
      {"layer tag cut short", B("LT"), 1, false, 0},
      {"block cut short", B("LTY2NPY4\0\1"), 1, false, 0},
      // 10 x 10 x 100 x 1000 = 10 000 000 elements: refused before anything is read.
      {"10 000 000 elements", LayerBlock('0', '4', {10, 10, 100, 1000, 0, 1, 1, 0}, 0), 1, false, 0},
      // 9 x 239 x 4649 = 9 999 999: the count is allowed, the data is not there.
      {"9 999 999 elements, data missing", LayerBlock('0', 'S', {9, 239, 4649, 1, 0, 1, 1, 0}, 16), 1, false, 0},
      {"dimensions multiplying past 32 bits", LayerBlock('0', '4', {65535, 65535, 65535, 65535, 0, 1, 1, 0}, 0), 1,
       false, 0},
  };
  for (const Case& c : cases) {
    const Bytes bytes = Hand("MT07", {0}, c.count, c.layers);
    driver::LivenessModel m;
    EXPECT_EQ(driver::ParseLivenessModel(bytes.data(), bytes.size(), m), c.ok) << c.what;
    EXPECT_EQ(m.layers.size(), c.parsedLayers) << c.what;
    EXPECT_EQ(m.layerCount, static_cast<std::int32_t>(c.parsedLayers)) << c.what;
  }
}

// Every prefix of a valid model and every single-byte change of it is either refused or
// parsed within the data; under AddressSanitizer a read past the end would stop the test.
TEST(ModelParser, HostileBytesAreNeverReadPast) {
  const Bytes good = SmallModelBytes();
  for (std::size_t n = 0; n < good.size(); ++n) {
    Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    cut.shrink_to_fit();
    driver::LivenessModel m;
    if (driver::ParseLivenessModel(cut.data(), cut.size(), m)) {
      // Only a cut at a layer boundary parses: fewer layers, all complete.
      EXPECT_LT(m.layers.size(), 2u) << n;
    }
  }
  for (std::size_t at = 0; at < good.size(); ++at) {
    for (std::uint8_t v : {0x00, 0x01, 0x7f, 0xff}) {
      Bytes bad = good;
      bad[at] = v;
      driver::LivenessModel m;
      if (!driver::ParseLivenessModel(bad.data(), bad.size(), m)) continue;
      for (const driver::NetLayer& l : m.layers) {
        EXPECT_EQ(l.floatWeights.size() + l.intWeights.size(),
                  l.kind <= 1 ? std::size_t(l.kernelHeight) * l.kernelWidth * l.inputPlanes * l.outputPlanes : 0u);
      }
    }
  }
}

TEST(ModelLoad, EncipheredTextRoundTrip) {
  const Bytes bytes = SmallModelBytes();
  const driver::ModelKey key = TestKey();
  std::string text = driver::EncipherModelText(bytes, key);
  ASSERT_FALSE(text.empty());
  // The stored text is kept as lines; the line breaks do not matter.
  for (std::size_t i = 64; i < text.size(); i += 65) text.insert(i, "\n");
  driver::LivenessModel m;
  ASSERT_TRUE(driver::LoadLivenessModel(text, key, m));
  EXPECT_EQ(m.type, 7);
  ASSERT_EQ(m.layers.size(), 2u);
  EXPECT_EQ(m.layers[0].floatWeights, std::vector<float>(18, 0.25f));

  // Another key deciphers to noise: refused, and the model is left empty.
  driver::ModelKey other = key;
  other.key[0] ^= 1;
  EXPECT_FALSE(driver::LoadLivenessModel(text, other, m));
  EXPECT_EQ(m.type, 0);
  EXPECT_TRUE(m.layers.empty());
  // A decode error is refused too.
  EXPECT_FALSE(driver::LoadLivenessModel("QQ=" + text, key, m));
  EXPECT_EQ(m.type, 0);
}

TEST(ModelKeyFile, ReadsKeyAndCounter) {
  driver::ModelKey key;
  std::string error;
  ASSERT_TRUE(driver::ParseModelKeyFile("# note\nkey = abcdefghijklmno\ncounter=000102030405060708090a0b0c0d0eFF\n",
                                        key, error))
      << error;
  EXPECT_EQ(std::string(key.key.begin(), key.key.begin() + 15), "abcdefghijklmno");
  EXPECT_EQ(key.key[15], 0);
  EXPECT_EQ(key.counter[1], 1);
  EXPECT_EQ(key.counter[15], 0xff);
  for (const char* bad :
       {"key = short\ncounter = 000102030405060708090a0b0c0d0e0f\n", "key = abcdefghijklmno\n",
        "key = abcdefghijklmno\ncounter = 0001\n",
        "key = abcdefg ijklmno\ncounter = 000102030405060708090a0b0c0d0e0f\n",
        "key = abcdefghijklmno\ncounter = 000102030405060708090a0b0c0d0e0g\n", "colour = blue\n", "just words\n"}) {
    EXPECT_FALSE(driver::ParseModelKeyFile(bad, key, error)) << bad;
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace

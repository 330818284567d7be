// The parts that have a Windows implementation of their own beside the Linux one: the
// fake-finger model cipher (AES-128 counter mode) and the firmware package listing (ZIP
// central directory). Built for Linux and for Windows (run under Wine) with the same
// expectations, so both implementations answer alike; prints "N passed, N failed".
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "driver/liveness/liveness_model.h"
#include "driver/sensor/firmware_package.h"

namespace {

int g_passed = 0;
int g_failed = 0;

void Check(bool ok, const std::string& what) {
  if (ok) {
    ++g_passed;
  } else {
    ++g_failed;
    std::printf("FAILED: %s\n", what.c_str());
  }
}

using Bytes = std::vector<std::uint8_t>;

Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

driver::ModelKey KeyOf(const std::string& key, const std::string& counter) {
  driver::ModelKey k;
  const Bytes a = FromHex(key), b = FromHex(counter);
  std::copy(a.begin(), a.end(), k.key.begin());
  std::copy(b.begin(), b.end(), k.counter.begin());
  return k;
}

// The key stream block at `counter` plus `step` (big-endian addition over all 16 bytes).
Bytes StreamBlock(driver::ModelKey key, std::uint32_t step) {
  for (std::size_t i = key.counter.size(); i-- > 0 && step != 0;) {
    const std::uint32_t sum = key.counter[i] + (step & 0xFF);
    key.counter[i] = static_cast<std::uint8_t>(sum);
    step = (step >> 8) + (sum >> 8);
  }
  Bytes block(16, 0);
  driver::ApplyModelCipher(key, block);
  return block;
}

void CheckCipher() {
  // The published counter-mode example for AES-128, cut inside its last block.
  const driver::ModelKey example = KeyOf("2b7e151628aed2a6abf7158809cf4f3c", "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  Bytes data = FromHex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17"
      "ad2b417be66c3710");
  const Bytes expected = FromHex(
      "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1"
      "792170a0f3009cee");
  data.resize(61);
  Check(driver::ApplyModelCipher(example, data) && data == Bytes(expected.begin(), expected.begin() + 61),
        "counter-mode example");

  // The whole counter carries: after all ones comes all zeros.
  const driver::ModelKey top = KeyOf("000102030405060708090a0b0c0d0e0f", "ffffffffffffffffffffffffffffffff");
  Bytes two(32, 0);
  Check(driver::ApplyModelCipher(top, two) &&
            Bytes(two.begin() + 16, two.end()) ==
                StreamBlock(KeyOf("000102030405060708090a0b0c0d0e0f", "00000000000000000000000000000000"), 0),
        "counter wraps over all 16 bytes");

  // A long buffer: blocks far into it, and deciphering gives the original back.
  const driver::ModelKey key = KeyOf("00112233445566778899aabbccddeeff", "0123456789abcdef00000000fffffff0");
  Bytes big(200000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 131 >> 3);
  Bytes work = big;
  Check(driver::ApplyModelCipher(key, work), "long buffer enciphered");
  for (std::uint32_t block : {0u, 15u, 16u, 4095u, 4096u, 4097u, 12499u}) {
    Bytes stream(16);
    for (std::size_t i = 0; i < 16; ++i) stream[i] = work[block * 16 + i] ^ big[block * 16 + i];
    Check(stream == StreamBlock(key, block), "key stream block " + std::to_string(block));
  }
  Check(driver::ApplyModelCipher(key, work) && work == big, "deciphering gives the original");
  Bytes empty;
  Check(driver::ApplyModelCipher(key, empty) && empty.empty(), "empty buffer");

  driver::LivenessModel model;
  Check(driver::LoadLivenessModel(driver::BuiltInModelText(), model), "built-in model deciphers and parses");
}

void Put16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(Bytes& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

// A ZIP archive of empty stored entries with the given names and archive comment.
Bytes MakeZip(const std::vector<std::string>& names, std::size_t commentSize) {
  Bytes zip, directory;
  for (const std::string& name : names) {
    const std::uint32_t local = static_cast<std::uint32_t>(zip.size());
    Put32(zip, 0x04034b50);
    for (std::uint32_t v : {20u, 0u, 0u, 0u, 0u}) Put16(zip, v);  // version, flags, method, time, date
    for (int i = 0; i < 3; ++i) Put32(zip, 0);                    // crc, sizes
    Put16(zip, static_cast<std::uint32_t>(name.size()));
    Put16(zip, 0);
    zip.insert(zip.end(), name.begin(), name.end());
    Put32(directory, 0x02014b50);
    for (std::uint32_t v : {20u, 20u, 0u, 0u, 0u, 0u}) Put16(directory, v);
    for (int i = 0; i < 3; ++i) Put32(directory, 0);
    Put16(directory, static_cast<std::uint32_t>(name.size()));
    for (int i = 0; i < 4; ++i) Put16(directory, 0);  // extra, comment, disk, internal attributes
    Put32(directory, 0);
    Put32(directory, local);
    directory.insert(directory.end(), name.begin(), name.end());
  }
  const std::uint32_t offset = static_cast<std::uint32_t>(zip.size());
  zip.insert(zip.end(), directory.begin(), directory.end());
  Put32(zip, 0x06054b50);
  Put16(zip, 0);
  Put16(zip, 0);
  Put16(zip, static_cast<std::uint32_t>(names.size()));
  Put16(zip, static_cast<std::uint32_t>(names.size()));
  Put32(zip, static_cast<std::uint32_t>(directory.size()));
  Put32(zip, offset);
  Put16(zip, static_cast<std::uint32_t>(commentSize));
  zip.insert(zip.end(), commentSize, 'c');
  return zip;
}

driver::PackageListing ListBytes(const Bytes& bytes) {
  const std::filesystem::path path = std::filesystem::temp_directory_path() / "fp_windows_ports.zip";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  driver::PackageListing listing = driver::ListPackageEntries(path.string());
  std::filesystem::remove(path);
  return listing;
}

void CheckPackageListing() {
  const std::string longName = "KRX3_" + std::string(5000, 'L');
  const std::vector<std::string> names = {"C:\\..\\..\\KRX3_B02.bin", "/../vWork_2.0.1", longName};
  const std::vector<std::string> clean = {"KRX3_B02.bin", "vWork_2.0.1", longName.substr(0, driver::kMaxEntryName)};
  for (std::size_t comment : {std::size_t{0}, std::size_t{1000}, std::size_t{0xFFFF - 22}}) {
    const driver::PackageListing listing = ListBytes(MakeZip(names, comment));
    Check(listing.opened && listing.names == clean, "names listed, comment of " + std::to_string(comment));
  }

  const Bytes plain = MakeZip(names, 0);
  const std::size_t end = plain.size() - 22;
  Bytes lying = plain;  // the end record claims more entries than the directory holds
  lying[end + 8] = lying[end + 10] = 0xFF;
  lying[end + 9] = lying[end + 11] = 0x7F;
  Check(ListBytes(lying).names.size() <= 3, "lying entry count");
  Bytes beyond = plain;  // the directory said to lie past the end record
  beyond[end + 19] = 0x7F;
  Check(!ListBytes(beyond).opened, "directory offset past the end record");
  Bytes longLast = plain;  // the last entry's name runs past the end of the file
  const std::size_t lastHeader = end - 46 - longName.size();
  longLast[lastHeader + 28] = longLast[lastHeader + 29] = 0xFF;
  const driver::PackageListing cutName = ListBytes(longLast);
  Check(cutName.names.size() <= 3 && cutName.names.size() >= 2 && cutName.names[0] == clean[0],
        "name running past the end");
  for (std::size_t keep : {plain.size() - 10, plain.size() - 40, std::size_t{30}, std::size_t{0}}) {
    const driver::PackageListing listing = ListBytes(Bytes(plain.begin(), plain.begin() + static_cast<long>(keep)));
    Check(listing.names.size() <= 3 && (keep > 0 || !listing.opened), "cut to " + std::to_string(keep));
  }
  Check(!driver::ListPackageEntries("no/such/package.zip").opened, "missing package");
}

}  // namespace

int main() {
  CheckCipher();
  CheckPackageListing();
  std::printf("%d passed, %d failed\n", g_passed, g_failed);
  return g_failed == 0 ? 0 : 1;
}

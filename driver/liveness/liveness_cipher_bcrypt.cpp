// The model cipher with the system's AES (Windows builds): counter mode built from
// single-block encryption of successive counter values, XORed into the data.
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "driver/liveness/liveness_model.h"

namespace driver {

namespace {

constexpr std::size_t kBlock = 16;
// Counter blocks enciphered per system call.
constexpr std::size_t kBatchBlocks = 4096;

// The whole 16-byte counter is one big-endian number.
void IncrementCounter(std::array<std::uint8_t, kBlock>& counter) {
  // Adds one from the last byte and carries leftwards only while a byte wraps to zero: an ending
  // of 00 FF becomes 01 00. Sixteen FF bytes wrap to sixteen zeros.
  for (std::size_t i = kBlock; i-- > 0;) {
    if (++counter[i] != 0) break;
  }
}

// Owns the algorithm provider and the key handle. Any failing constructor step leaves key_ null,
// so callers must check Valid() before Encrypt. Copying is deleted because two owners would
// release the same handles twice.
class AesEcbKey {
 public:
  explicit AesEcbKey(const std::array<std::uint8_t, 16>& key) {
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm_, BCRYPT_AES_ALGORITHM, nullptr, 0))) {
      algorithm_ = nullptr;
      return;
    }
    // BCryptSetProperty takes a non-const byte pointer, hence the cast; its size argument is in
    // bytes and here includes the wide string's terminator.
    auto mode = const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_ECB);
    if (!BCRYPT_SUCCESS(BCryptSetProperty(algorithm_, BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(mode),
                                          sizeof(BCRYPT_CHAIN_MODE_ECB), 0)))
      return;
    if (!BCRYPT_SUCCESS(BCryptGenerateSymmetricKey(algorithm_, &key_, nullptr, 0, const_cast<PUCHAR>(key.data()),
                                                   static_cast<ULONG>(key.size()), 0)))
      key_ = nullptr;
  }
  AesEcbKey(const AesEcbKey&) = delete;
  AesEcbKey& operator=(const AesEcbKey&) = delete;
  // The key goes before the provider it was created from.
  ~AesEcbKey() {
    if (key_ != nullptr) BCryptDestroyKey(key_);
    if (algorithm_ != nullptr) BCryptCloseAlgorithmProvider(algorithm_, 0);
  }

  bool Valid() const { return key_ != nullptr; }

  // Enciphers whole blocks in place.
  bool Encrypt(std::uint8_t* blocks, std::size_t size) const {
    // No padding flag is passed, so size must be a multiple of 16.
    ULONG written = 0;
    const ULONG length = static_cast<ULONG>(size);
    return BCRYPT_SUCCESS(BCryptEncrypt(key_, blocks, length, nullptr, nullptr, 0, blocks, length, &written, 0)) &&
           written == length;
  }

 private:
  BCRYPT_ALG_HANDLE algorithm_ = nullptr;
  BCRYPT_KEY_HANDLE key_ = nullptr;
};

}  // namespace

bool ApplyModelCipher(const ModelKey& key, std::vector<std::uint8_t>& data) {
  const AesEcbKey aes(key.key);
  if (!aes.Valid()) return false;
  std::array<std::uint8_t, kBlock> counter = key.counter;
  // Rounded up to whole blocks and capped at one batch: 100 data bytes give a 112-byte buffer,
  // large data 65536. Empty data gives an empty buffer and skips the loop.
  std::vector<std::uint8_t> stream(std::min(data.size() + kBlock - 1, kBatchBlocks * kBlock) / kBlock * kBlock);
  std::size_t done = 0;
  while (done < data.size()) {
    const std::size_t chunk = std::min(data.size() - done, stream.size());
    // The last chunk may end inside a block: 100 bytes need 7 blocks, and the 12 spare keystream
    // bytes go unused.
    const std::size_t blocks = (chunk + kBlock - 1) / kBlock;
    for (std::size_t b = 0; b < blocks; ++b) {
      std::copy(counter.begin(), counter.end(), stream.begin() + static_cast<std::ptrdiff_t>(b * kBlock));
      // The counter runs on across batches, so no keystream block repeats at a batch boundary.
      IncrementCounter(counter);
    }
    // Failure in a later batch leaves the earlier ones already converted, so the caller must
    // discard data when this returns false.
    if (!aes.Encrypt(stream.data(), blocks * kBlock)) return false;
    for (std::size_t i = 0; i < chunk; ++i) data[done + i] ^= stream[i];
    done += chunk;
  }
  return true;
}

void WipeModelBytes(std::vector<std::uint8_t>& data) {
  SecureZeroMemory(data.data(), data.size());
}

}  // namespace driver

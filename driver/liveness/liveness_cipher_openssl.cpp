// The model cipher with the C library's AES (Linux builds).
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "driver/liveness/liveness_model.h"

namespace driver {

bool ApplyModelCipher(const ModelKey& key, std::vector<std::uint8_t>& data) {
  // The unique_ptr frees the context on every return path.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ctr(), nullptr, key.key.data(), key.counter.data()) != 1)
    return false;
  std::size_t done = 0;
  // EVP lengths are int: work in chunks.
  while (done < data.size()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 20));
    int written = 0;
    // Works in place. The context carries the counter from one chunk to the next, so the split
    // does not change the result. Counter mode adds no padding, so output length equals input
    // length and no final call is needed. After a failure, earlier chunks stay converted.
    if (EVP_EncryptUpdate(ctx.get(), data.data() + done, &written, data.data() + done, chunk) != 1 || written != chunk)
      return false;
    done += static_cast<std::size_t>(chunk);
  }
  return true;
}

void WipeModelBytes(std::vector<std::uint8_t>& data) {
  OPENSSL_cleanse(data.data(), data.size());
}

}  // namespace driver

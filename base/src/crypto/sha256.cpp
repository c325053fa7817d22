/*
 * SHA-256 digests through OpenSSL's one-shot EVP_Digest call. The text overload hashes the
 * string's bytes as they are, and sha256_hex gives the 32-byte digest as 64 lower-case hex
 * characters through to_hex.
 */
#include "morvane/base/crypto/sha256.h"

#include <openssl/evp.h>

#include "morvane/base/text/hex.h"

namespace morvane::base {

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

Sha256Digest sha256(std::string_view data) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }

}  // namespace morvane::base

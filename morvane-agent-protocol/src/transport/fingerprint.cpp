// Fingerprint parsing and computing. Parsing drops every non-hex character
// on purpose: colons, spaces and dashes are common in pasted fingerprints.
#include "morvane/protocol/transport/fingerprint.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "morvane/base/text/hex.h"
#include "morvane/base/crypto/sha256.h"

namespace morvane::protocol {

// Only hex digits are kept, so "AB:CD" and "ab cd" both reduce to four digits. An odd count gets
// the hexadecimal message and any other count but 64 gets the SHA-256 message: 65 digits report
// the first, 62 the second.
std::expected<Fingerprint, std::string> parse_fingerprint_hex(std::string_view text) {
  std::string digits;
  digits.reserve(64);
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  if (digits.size() % 2 != 0) return std::unexpected(std::string("fingerprint must be hexadecimal"));
  if (digits.size() != 64) {
    return std::unexpected(std::string("fingerprint must be a SHA-256 value (64 hexadecimal characters)"));
  }
  // Only hexadecimal digits are left, so the text always decodes.
  const auto bytes = base::from_hex(digits);
  Fingerprint out{};
  // The 64 digits decode to 32 bytes, which fill the whole Fingerprint.
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::string fingerprint_hex(const Fingerprint& fingerprint) { return base::to_hex(fingerprint); }

Fingerprint certificate_fingerprint(std::span<const std::uint8_t> der) { return base::sha256(der); }

std::expected<Fingerprint, std::string> certificate_fingerprint_from_pem(std::string_view pem) {
  // The BIO reads the caller's buffer in place, and that buffer outlives the BIO within this call.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                               &BIO_free);
  if (!bio) return std::unexpected(std::string("could not read the certificate"));
  // Only the first PEM certificate block is read, and no password callback is given.
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                  &X509_free);
  if (!cert) return std::unexpected(std::string("the text holds no PEM certificate"));
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, and that buffer must be released through
  // OPENSSL_free below.
  const int len = i2d_X509(cert.get(), &der);
  if (len <= 0) return std::unexpected(std::string("could not encode the certificate"));
  // Hashing the DER form makes the result equal certificate_fingerprint on the same certificate,
  // whatever line breaks the PEM text has.
  const Fingerprint fp = certificate_fingerprint({der, static_cast<std::size_t>(len)});
  OPENSSL_free(der);
  return fp;
}

}  // namespace morvane::protocol

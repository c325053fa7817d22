// The OpenSSL pieces that the agent's certificate authority shares between
// making its own material and signing console certificates: owned handles,
// P-256 keys, the serial-number rule, key identifiers and PEM conversions.
// Failures are sentences with OpenSSL's own reason appended.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <ctime>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::agent::x509 {

// unique_ptr deleter that calls OpenSSL's own free function.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
inline void free_extensions(STACK_OF(X509_EXTENSION) * p) { sk_X509_EXTENSION_pop_free(p, X509_EXTENSION_free); }

template <class T, auto Free>
using Owned = std::unique_ptr<T, Deleter<Free>>;
using Key = Owned<EVP_PKEY, EVP_PKEY_free>;
using Certificate = Owned<X509, X509_free>;
using Request = Owned<X509_REQ, X509_REQ_free>;
using Name = Owned<X509_NAME, X509_NAME_free>;
using Extension = Owned<X509_EXTENSION, X509_EXTENSION_free>;
using Extensions = Owned<STACK_OF(X509_EXTENSION), free_extensions>;

template <class T>
using Result = std::expected<T, std::string>;

// `what` followed by OpenSSL's queued reason, if any; clears the queue.
std::string openssl_failure(std::string_view what);

// A new ECDSA key on P-256 from the system's secure random source.
Result<Key> generate_p256_key();

// The first 20 bytes of the SHA-256 of the subjectPublicKey BIT STRING's
// contents, top bit cleared: the same key always gets the same serial.
Result<std::vector<std::uint8_t>> serial_number_bytes(const X509_PUBKEY* public_key);

// A name of one commonName attribute, encoded as UTF8String.
Result<Name> common_name(std::string_view text);

// Everything a certificate body needs before extensions; the certificate is
// version 3 and its serial follows the rule above over `subject_key`.
struct CertificateFields {
  const X509_NAME* subject = nullptr;
  const X509_NAME* issuer = nullptr;
  EVP_PKEY* subject_key = nullptr;
  std::int64_t not_before = 0;  // Unix seconds
  std::int64_t not_after = 0;
};
Result<Certificate> new_certificate(const CertificateFields& fields);

// Adds an extension written in OpenSSL's configuration syntax (for example
// "critical,CA:TRUE"), or one taken as it is.
Result<void> add_extension(X509* certificate, X509* issuer, int nid, const char* value);
Result<void> add_extension(X509* certificate, X509_EXTENSION* extension);

// Subject key identifier (SHA-1 of the public key bits) and, when `issuer` is
// given, the authority key identifier naming it, so strict verifiers can
// build the chain.
Result<void> add_key_identifiers(X509* certificate, const X509* issuer);

// SHA-256 for EC and RSA keys; no digest for keys that carry their own.
Result<void> sign_certificate(X509* certificate, EVP_PKEY* key);

Result<std::vector<std::uint8_t>> certificate_der(const X509* certificate);
Result<std::string> certificate_pem(const X509* certificate);
Result<std::string> private_key_pem(EVP_PKEY* key);

// The first certificate of a PEM text (OpenSSL's reader, CR LF accepted).
Result<Certificate> parse_certificate_pem(std::string_view pem);
// A PKCS#8 private key from PEM text read strictly (see decode_pem).
Result<Key> parse_private_key_pem(std::string_view pem);

// Whether `key` is the private half of `certificate`'s public key.
bool key_matches(const X509* certificate, EVP_PKEY* key);
// Whether `certificate` names `issuer`'s subject as its issuer and carries a
// signature that `issuer`'s key verifies.
bool issued_by(X509* certificate, X509* issuer);

}  // namespace morvane::agent::x509

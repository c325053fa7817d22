/*
 * Builds, signs, encodes and parses X.509 certificates and private keys over OpenSSL, and returns
 * each failure as a Result error whose text comes from openssl_failure. The caller builds a
 * certificate in order: new_certificate sets the version, the public key, a serial derived from
 * that key, the names and the validity; add_extension and add_key_identifiers then add extensions;
 * sign_certificate must come last because the signature covers everything set before it.
 * certificate_der and certificate_pem encode the result, and parse_certificate_pem, key_matches
 * and issued_by read stored material and check it. Private keys travel as unencrypted PKCS#8 PEM,
 * and the DER buffers holding their secret bytes are wiped after use.
 */
#include "morvane/agent/certificates/x509_util.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <array>

#include <fmt/format.h>

#include "morvane/base/text/pem.h"
#include "morvane/base/crypto/sha256.h"
#include "morvane/base/text/utf8.h"

namespace morvane::agent::x509 {

namespace {

// RFC 5280 caps serial numbers at 20 octets, and serial_number_bytes keeps this many bytes of a
// SHA-256 digest.
constexpr std::size_t kSerialBytes = 20;

using Bio = Owned<BIO, BIO_free>;
using Bignum = Owned<BIGNUM, BN_free>;
using Octets = Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using AuthorityKeyId = Owned<AUTHORITY_KEYID, AUTHORITY_KEYID_free>;
using Pkcs8 = Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;

// The BIO reads from the caller's text, so the view must outlive the BIO; the size is cast to int
// for OpenSSL.
Bio memory_bio(std::string_view text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

// SHA-1 of the key's BIT STRING contents: the usual key identifier.
Result<Octets> key_identifier(const X509* certificate) {
  // Sized for the largest digest OpenSSL supports; SHA-1 fills 20 bytes of it, and length reports
  // how many.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (X509_pubkey_digest(certificate, EVP_sha1(), digest.data(), &length) != 1) {
    return std::unexpected(openssl_failure("Could not hash the certificate's public key"));
  }
  // The octet string takes only the first length bytes of the digest, so the unused tail of the
  // array never enters the identifier.
  Octets octets(ASN1_OCTET_STRING_new());
  if (!octets || ASN1_OCTET_STRING_set(octets.get(), digest.data(), static_cast<int>(length)) != 1) {
    return std::unexpected(openssl_failure("Could not build a key identifier"));
  }
  return octets;
}

}  // namespace

// Drains the whole OpenSSL error queue, not just the first entry, so errors left by this failure
// do not show up in the message of a later, unrelated one. Example: what "Could not sign the
// certificate" with an empty queue gives "Could not sign the certificate."; with errors queued it
// gives that text, a colon, the first error's string and a full stop.
std::string openssl_failure(std::string_view what) {
  std::string reason;
  while (const unsigned long code = ERR_get_error()) {
    // The first queued error is the root; later ones only add context.
    if (reason.empty()) {
      // ERR_error_string_n truncates to the buffer and terminates it, so reason holds at most 255
      // characters.
      std::array<char, 256> buffer{};
      ERR_error_string_n(code, buffer.data(), buffer.size());
      reason = buffer.data();
    }
  }
  return reason.empty() ? fmt::format("{}.", what) : fmt::format("{}: {}.", what, reason);
}

Result<Key> generate_p256_key() {
  // The key type and the curve are named as strings; the null library context and the null
  // property query select OpenSSL's defaults.
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return std::unexpected(openssl_failure("Could not generate a P-256 key"));
  return key;
}

// Derives the serial from the key's BIT STRING contents, so the same public key always gives the
// same serial. Fails when the key is null or holds no bits.
Result<std::vector<std::uint8_t>> serial_number_bytes(const X509_PUBKEY* public_key) {
  const unsigned char* bits = nullptr;
  int length = 0;
  if (public_key == nullptr || X509_PUBKEY_get0_param(nullptr, &bits, &length, nullptr, public_key) != 1 ||
      bits == nullptr || length <= 0) {
    return std::unexpected(openssl_failure("Could not read the public key for the serial number"));
  }
  const base::Sha256Digest digest = base::sha256(std::span<const std::uint8_t>(bits, static_cast<std::size_t>(length)));
  // Keeps the first kSerialBytes bytes of the 32-byte digest.
  std::vector<std::uint8_t> serial(digest.begin(), digest.begin() + kSerialBytes);
  // Clearing the top bit keeps the DER INTEGER positive with no leading zero byte, so it stays
  // within 20 octets. Example: a first byte of 0xC5 becomes 0x45.
  serial[0] &= 0x7f;
  return serial;
}

Result<Name> common_name(std::string_view text) {
  // Non-UTF-8 text is refused before OpenSSL sees it, because the entry is stored as a UTF8String;
  // below, -1 appends the entry as the name's last entry and 0 starts a new RDN.
  if (!base::is_valid_utf8(text)) return std::unexpected(std::string("A certificate common name must be UTF-8 text."));
  Name name(X509_NAME_new());
  if (!name || X509_NAME_add_entry_by_NID(name.get(), NID_commonName, V_ASN1_UTF8STRING,
                                          reinterpret_cast<const unsigned char*>(text.data()),
                                          static_cast<int>(text.size()), -1, 0) != 1) {
    return std::unexpected(openssl_failure("Could not build the certificate name"));
  }
  return name;
}

// Returns an unsigned certificate with no extensions; the caller adds extensions and then calls
// sign_certificate.
Result<Certificate> new_certificate(const CertificateFields& fields) {
  Certificate certificate(X509_new());
  if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1) {
    return std::unexpected(openssl_failure("Could not create a certificate"));
  }
  // The public key goes in first because the serial below is read back from the key just
  // installed.
  if (X509_set_pubkey(certificate.get(), fields.subject_key) != 1) {
    return std::unexpected(openssl_failure("Could not set the certificate's public key"));
  }
  auto serial = serial_number_bytes(X509_get_X509_PUBKEY(certificate.get()));
  if (!serial) return std::unexpected(serial.error());
  // BN_bin2bn reads the bytes as a big-endian unsigned number.
  Bignum number(BN_bin2bn(serial->data(), static_cast<int>(serial->size()), nullptr));
  if (!number || BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate.get())) == nullptr) {
    return std::unexpected(openssl_failure("Could not set the certificate's serial number"));
  }
  if (X509_set_subject_name(certificate.get(), fields.subject) != 1 ||
      X509_set_issuer_name(certificate.get(), fields.issuer) != 1) {
    return std::unexpected(openssl_failure("Could not set the certificate's names"));
  }
  // ASN1_TIME_set picks UTCTime up to 2049 and GeneralizedTime after, as
  // certificates require.
  if (ASN1_TIME_set(X509_getm_notBefore(certificate.get()), static_cast<time_t>(fields.not_before)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(certificate.get()), static_cast<time_t>(fields.not_after)) == nullptr) {
    return std::unexpected(openssl_failure("Could not set the certificate's validity"));
  }
  return certificate;
}

// Builds an extension from a configuration-style value string. The context links the issuer and
// the subject, so values that refer to either certificate resolve; no configuration database is
// passed, so the value cannot name a configuration section.
Result<void> add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  if (!extension)
    return std::unexpected(openssl_failure(fmt::format("Could not build the {} extension", OBJ_nid2sn(nid))));
  return add_extension(certificate, extension.get());
}

Result<void> add_extension(X509* certificate, X509_EXTENSION* extension) {
  // Position -1 appends the extension after any already present.
  if (X509_add_ext(certificate, extension, -1) != 1) {
    return std::unexpected(openssl_failure("Could not add an extension to the certificate"));
  }
  return {};
}

// Adds a subject key identifier and, when issuer is given, an authority key identifier naming the
// issuer's key; a null issuer gets only the subject identifier. Both use X509V3_ADD_REPLACE with
// flag 0, so a repeat call replaces rather than duplicates, and neither is marked critical.
Result<void> add_key_identifiers(X509* certificate, const X509* issuer) {
  auto subject_id = key_identifier(certificate);
  if (!subject_id) return std::unexpected(subject_id.error());
  if (X509_add1_ext_i2d(certificate, NID_subject_key_identifier, subject_id->get(), 0, X509V3_ADD_REPLACE) != 1) {
    return std::unexpected(openssl_failure("Could not add the subject key identifier"));
  }
  if (issuer == nullptr) return {};
  // The issuer's own identifier when it has one, so chains built by others
  // match; otherwise the same hash it would have carried.
  Octets issuer_id;
  if (const ASN1_OCTET_STRING* carried = X509_get0_subject_key_id(const_cast<X509*>(issuer))) {
    // The duplicate gives issuer_id a copy of its own and leaves the issuer's extension untouched.
    issuer_id.reset(ASN1_OCTET_STRING_dup(carried));
  } else if (auto computed = key_identifier(issuer)) {
    issuer_id = std::move(*computed);
  } else {
    return std::unexpected(computed.error());
  }
  AuthorityKeyId authority(AUTHORITY_KEYID_new());
  // issuer_id is checked here as well because the duplicate above may have failed.
  if (!authority || !issuer_id) return std::unexpected(openssl_failure("Could not build the authority key identifier"));
  // release hands the identifier to authority, which frees it from then on; only the key
  // identifier is set, not the issuer name and serial.
  authority->keyid = issuer_id.release();
  if (X509_add1_ext_i2d(certificate, NID_authority_key_identifier, authority.get(), 0, X509V3_ADD_REPLACE) != 1) {
    return std::unexpected(openssl_failure("Could not add the authority key identifier"));
  }
  return {};
}

Result<void> sign_certificate(X509* certificate, EVP_PKEY* key) {
  // Ed25519 and Ed448 sign the message directly and need a null digest; every other key type signs
  // a SHA-256 digest.
  const bool own_digest = EVP_PKEY_is_a(key, "ED25519") || EVP_PKEY_is_a(key, "ED448");
  // X509_sign returns the signature's length, so zero or less means failure. Any change to the
  // certificate after this leaves the signature no longer matching it.
  if (X509_sign(certificate, key, own_digest ? nullptr : EVP_sha256()) <= 0) {
    return std::unexpected(openssl_failure("Could not sign the certificate"));
  }
  return {};
}

Result<std::vector<std::uint8_t>> certificate_der(const X509* certificate) {
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the output buffer; it is copied into the vector and then
  // released with OPENSSL_free.
  const int length = i2d_X509(certificate, &der);
  if (length <= 0) return std::unexpected(openssl_failure("Could not encode the certificate"));
  std::vector<std::uint8_t> out(der, der + length);
  OPENSSL_free(der);
  return out;
}

Result<std::string> certificate_pem(const X509* certificate) {
  auto der = certificate_der(certificate);
  if (!der) return std::unexpected(der.error());
  return base::encode_pem("CERTIFICATE", *der);
}

// Encodes the key as unencrypted PKCS#8 under the PEM label PRIVATE KEY, the form
// parse_private_key_pem reads back.
Result<std::string> private_key_pem(EVP_PKEY* key) {
  Pkcs8 info(EVP_PKEY2PKCS8(key));
  if (!info) return std::unexpected(openssl_failure("Could not encode the private key"));
  unsigned char* der = nullptr;
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  if (length <= 0) return std::unexpected(openssl_failure("Could not encode the private key"));
  std::string pem = base::encode_pem("PRIVATE KEY", std::span<const std::uint8_t>(der, static_cast<std::size_t>(length)));
  // The DER holds the secret key, so it is zeroed before it is freed.
  OPENSSL_clear_free(der, static_cast<std::size_t>(length));
  return pem;
}

Result<Certificate> parse_certificate_pem(std::string_view pem) {
  auto bio = memory_bio(pem);
  if (!bio) return std::unexpected(openssl_failure("Could not read the certificate"));
  // Only the first CERTIFICATE item is read; text and other PEM items before it are skipped, and
  // any later certificates are ignored.
  Certificate certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!certificate) return std::unexpected(openssl_failure("The text holds no readable PEM certificate"));
  return certificate;
}

// Only the PRIVATE KEY label is accepted, so traditional or encrypted PEM keys are refused and the
// message names their label.
Result<Key> parse_private_key_pem(std::string_view pem) {
  auto item = base::decode_pem(pem);
  if (!item) return std::unexpected(item.error());
  if (item->label != "PRIVATE KEY") {
    return std::unexpected(fmt::format("The PEM item is labelled \"{}\", not \"PRIVATE KEY\" (PKCS#8).", item->label));
  }
  const unsigned char* at = item->der.data();
  // d2i advances at past the bytes it decoded.
  Pkcs8 info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &at, static_cast<long>(item->der.size())));
  // The decoded bytes are wiped before the result is checked, so they are cleared on the failure
  // path too.
  OPENSSL_cleanse(item->der.data(), item->der.size());
  if (!info) return std::unexpected(openssl_failure("The PEM item is not a PKCS#8 private key"));
  Key key(EVP_PKCS82PKEY(info.get()));
  if (!key) return std::unexpected(openssl_failure("The PKCS#8 item holds no usable private key"));
  return key;
}

bool key_matches(const X509* certificate, EVP_PKEY* key) {
  // X509_check_private_key queues errors on a mismatch; clearing them keeps a plain false out of
  // the message of a later openssl_failure.
  const bool matches = X509_check_private_key(certificate, key) == 1;
  ERR_clear_error();
  return matches;
}

bool issued_by(X509* certificate, X509* issuer) {
  // True only when X509_check_issued links the issuer to the certificate and the issuer's public
  // key verifies the certificate's signature; short-circuiting skips X509_verify when the issuer
  // has no usable key.
  EVP_PKEY* issuer_key = X509_get0_pubkey(issuer);
  const bool issued = X509_check_issued(issuer, certificate) == X509_V_OK && issuer_key != nullptr &&
                      X509_verify(certificate, issuer_key) == 1;
  // A failed check leaves errors queued; they are cleared for the same reason as in key_matches.
  ERR_clear_error();
  return issued;
}

}  // namespace morvane::agent::x509

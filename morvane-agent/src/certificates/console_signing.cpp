/*
 * Signs a console's PKCS#10 request with the agent's CA, giving a client certificate valid for 90
 * days. On each call the CA key is reread from its file and checked against the CA certificate
 * held in memory. The request is then decoded, its self-signature is verified and its extensions
 * are screened. Only the request's subject, public key and subjectAltName carry over: key usage
 * and extended key usage are always set by the agent. The certificate comes back as PEM and DER
 * together with its expiry.
 */
#include "morvane/agent/certificates/console_signing.h"

#include <openssl/err.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "certificates/certificate_files.h"
#include "morvane/base/text/pem.h"
#include "morvane/agent/certificates/x509_util.h"

namespace morvane::agent {

namespace {

// The certificate starts five minutes before the signing time, so a verifier whose clock is up to
// 300 seconds behind still sees it as valid. Its validity of 90 days is 7,776,000 seconds.
constexpr std::int64_t kStartsEarlySeconds = 5 * 60;
constexpr std::int64_t kValiditySeconds = 90 * 86400;

// The purposes RFC 5280 names; anything else in a request is refused.
constexpr std::array kKnownPurposes = {NID_anyExtendedKeyUsage, NID_server_auth, NID_client_auth, NID_code_sign,
                                       NID_email_protect,       NID_time_stamp,  NID_OCSP_sign};

// Clears OpenSSL's per-thread error queue so that the errors of this refusal do not show up in a
// later failure. Every refusal is wrapped under kInvalidConsoleRequest, which keeps a bad request
// apart from failures of the agent's own signing steps.
AgentError invalid_request(std::string reason) {
  ERR_clear_error();
  return AgentError::other(std::move(reason)).wrap(std::string(kInvalidConsoleRequest));
}

struct ParsedRequest {
  x509::Request request;
  x509::Extension subject_alt_name;  // null when not asked for
};

// Decodes the extended key usage and refuses the request at the first purpose that is not in
// kKnownPurposes. The purpose is named by its dotted OID: the final 1 passed to OBJ_obj2txt asks
// for numeric form.
AgentResult<void> check_purposes(X509_EXTENSION* extension) {
  x509::Owned<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free> usage(
      static_cast<EXTENDED_KEY_USAGE*>(X509V3_EXT_d2i(extension)));
  if (!usage) return fail(invalid_request("The extended key usage cannot be decoded."));
  for (int i = 0; i < sk_ASN1_OBJECT_num(usage.get()); ++i) {
    const ASN1_OBJECT* purpose = sk_ASN1_OBJECT_value(usage.get(), i);
    const int nid = OBJ_obj2nid(purpose);
    if (std::find(kKnownPurposes.begin(), kKnownPurposes.end(), nid) == kKnownPurposes.end()) {
      std::array<char, 128> oid{};
      OBJ_obj2txt(oid.data(), static_cast<int>(oid.size()), purpose, 1);
      return fail(invalid_request(fmt::format("The request asks for the unsupported purpose {}.", oid.data())));
    }
  }
  return {};
}

// Accepts one PEM item under either request label. The request is refused on trailing DER bytes,
// an unreadable key or a signature that fails with its own key. Each requested extension must be
// one of four understood kinds, may appear once and must decode; only subjectAltName is kept, as a
// copy.
AgentResult<ParsedRequest> parse_request(std::string_view csr_pem) {
  auto item = base::decode_pem(csr_pem);
  if (!item) return fail(invalid_request(item.error()));
  if (item->label != "CERTIFICATE REQUEST" && item->label != "NEW CERTIFICATE REQUEST") {
    return fail(
        invalid_request(fmt::format("The PEM item is labelled \"{}\", not \"CERTIFICATE REQUEST\".", item->label)));
  }
  const unsigned char* at = item->der.data();
  ParsedRequest parsed;
  parsed.request.reset(d2i_X509_REQ(nullptr, &at, static_cast<long>(item->der.size())));
  // d2i moves at past the bytes it parsed, so if at stops short of the DER's end, extra bytes
  // followed the request.
  if (!parsed.request || at != item->der.data() + item->der.size()) {
    return fail(invalid_request(x509::openssl_failure("The item is not a PKCS#10 request")));
  }
  X509_REQ* request = parsed.request.get();
  EVP_PKEY* key = X509_REQ_get0_pubkey(request);
  if (key == nullptr) return fail(invalid_request(x509::openssl_failure("The request's public key cannot be read")));
  if (X509_REQ_verify(request, key) != 1) {
    return fail(invalid_request(x509::openssl_failure("The request's signature does not verify with its own key")));
  }

  x509::Extensions extensions(X509_REQ_get_extensions(request));
  // A null stack is normal when the request has no extension-request attribute; if that attribute
  // is present, a null stack means decoding failed.
  if (!extensions && X509_REQ_get_attr_by_NID(request, NID_ext_req, -1) >= 0) {
    return fail(invalid_request(x509::openssl_failure("The requested extensions cannot be decoded")));
  }
  std::set<int> seen;
  for (int i = 0; extensions && i < sk_X509_EXTENSION_num(extensions.get()); ++i) {
    X509_EXTENSION* extension = sk_X509_EXTENSION_value(extensions.get(), i);
    const int nid = OBJ_obj2nid(X509_EXTENSION_get_object(extension));
    if (nid != NID_subject_alt_name && nid != NID_key_usage && nid != NID_ext_key_usage &&
        nid != NID_basic_constraints) {
      std::array<char, 128> oid{};
      OBJ_obj2txt(oid.data(), static_cast<int>(oid.size()), X509_EXTENSION_get_object(extension), 1);
      return fail(invalid_request(fmt::format("The request asks for the unsupported extension {}.", oid.data())));
    }
    // A second entry of the same kind, such as two subjectAltNames, is refused rather than letting
    // one of them win.
    if (!seen.insert(nid).second) {
      return fail(invalid_request(fmt::format("The request asks for {} twice.", OBJ_nid2sn(nid))));
    }
    // Every understood extension must decode, even those replaced below.
    if (nid == NID_ext_key_usage) {
      if (auto known = check_purposes(extension); !known) return fail(known.error());
      continue;
    }
    // The decoded form is needed only to prove that it decodes; each branch below frees it with
    // the free function matching its nid.
    void* decoded = X509V3_EXT_d2i(extension);
    if (decoded == nullptr) {
      return fail(invalid_request(fmt::format("The requested {} cannot be decoded.", OBJ_nid2sn(nid))));
    }
    if (nid == NID_subject_alt_name) {
      GENERAL_NAMES_free(static_cast<GENERAL_NAMES*>(decoded));
      parsed.subject_alt_name.reset(X509_EXTENSION_dup(extension));
    } else if (nid == NID_key_usage) {
      ASN1_BIT_STRING_free(static_cast<ASN1_BIT_STRING*>(decoded));
    } else {
      BASIC_CONSTRAINTS_free(static_cast<BASIC_CONSTRAINTS*>(decoded));
    }
  }
  return parsed;
}

}  // namespace

// Reading the key file on every call means that a key replaced on disk after start is caught by
// key_matches before anything is signed.
AgentResult<SignedConsoleCertificate> sign_console_csr(const TlsMaterial& material, std::string_view csr_pem,
                                                       const base::WallClock& clock) {
  auto key_text = certificate_files::read_regular_file(material.ca_key_path);
  if (!key_text) return fail(key_text.error());
  auto ca_key = x509::parse_private_key_pem(*key_text);
  if (!ca_key) return fail(AgentError::other(ca_key.error()));
  auto ca = x509::parse_certificate_pem(material.ca_certificate_pem);
  if (!ca) return fail(AgentError::other(ca.error()));
  if (!x509::key_matches(ca->get(), ca_key->get())) {
    return fail(AgentError::other(fmt::format(
        "The CA key in {} is not the key of the CA certificate this agent started with; the certificates were "
        "replaced while it ran. Restart the agent before pairing.",
        material.ca_key_path.string())));
  }

  auto parsed = parse_request(csr_pem);
  if (!parsed) return fail(parsed.error());
  X509_REQ* request = parsed->request.get();

  // One reading of the clock, fractions dropped, for both ends.
  const std::int64_t now = std::chrono::floor<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  // With now at 1,000,000,000, the certificate runs from 999,999,700 to 1,007,776,000.
  const std::int64_t not_after = now + kValiditySeconds;

  // Subject and public key come from the request and the issuer from the CA's subject; nothing
  // else in the request reaches the certificate.
  auto certificate = x509::new_certificate({X509_REQ_get_subject_name(request), X509_get_subject_name(ca->get()),
                                            X509_REQ_get0_pubkey(request), now - kStartsEarlySeconds, not_after});
  if (!certificate) return fail(AgentError::other(certificate.error()));
  X509* issued = certificate->get();
  if (parsed->subject_alt_name) {
    if (auto r = x509::add_extension(issued, parsed->subject_alt_name.get()); !r)
      return fail(AgentError::other(r.error()));
  }
  // These two extensions ignore what the request asked for and limit the certificate to digital
  // signatures for client authentication.
  if (auto r = x509::add_extension(issued, nullptr, NID_key_usage, "critical,digitalSignature"); !r) {
    return fail(AgentError::other(r.error()));
  }
  if (auto r = x509::add_extension(issued, nullptr, NID_ext_key_usage, "clientAuth"); !r) {
    return fail(AgentError::other(r.error()));
  }
  // Key identifiers link the certificate to the CA. They are added before signing, because
  // anything changed afterwards would not be covered by the signature.
  if (auto r = x509::add_key_identifiers(issued, ca->get()); !r) return fail(AgentError::other(r.error()));
  if (auto r = x509::sign_certificate(issued, ca_key->get()); !r) return fail(AgentError::other(r.error()));

  auto der = x509::certificate_der(issued);
  if (!der) return fail(AgentError::other(der.error()));
  SignedConsoleCertificate signed_certificate;
  // expires_at is the same not_after that was written into the certificate, in Unix seconds.
  signed_certificate.certificate_pem = base::encode_pem("CERTIFICATE", *der);
  signed_certificate.certificate_der = std::move(*der);
  signed_certificate.expires_at = not_after;
  return signed_certificate;
}

}  // namespace morvane::agent

/*
 * Makes the console's identity for talking to an agent: a new P-256 key, kept as PKCS#8 DER, and a
 * certificate request signed with SHA-256 and returned as PEM. The request's common name and its
 * DNS subject alternative name are both "console-<id>". OpenSSL objects are held in unique_ptrs
 * whose deleters call the matching free function, so every early return releases them.
 */
#include "morvane/desktop/agents/console_key_request.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace morvane::desktop {
namespace {

// Turns an OpenSSL free function into a deleter type, e.g. Freer<X509_REQ, X509_REQ_free> calls
// X509_REQ_free.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Request = std::unique_ptr<X509_REQ, Freer<X509_REQ, X509_REQ_free>>;
using Pkcs8 = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Freer<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION, X509_EXTENSION_free>>;
using Memory = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;

void free_extensions(STACK_OF(X509_EXTENSION) * stack) { sk_X509_EXTENSION_pop_free(stack, X509_EXTENSION_free); }
using Extensions = std::unique_ptr<STACK_OF(X509_EXTENSION), Freer<STACK_OF(X509_EXTENSION), free_extensions>>;

// "<what>: <OpenSSL's reason>", draining the thread's error queue.
std::unexpected<std::string> failure(std::string_view what) {
  std::string text(what);
  // Only the earliest queued error is quoted; with an empty queue the text is just what.
  const unsigned long code = ERR_get_error();
  if (code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text += ": ";
    text += reason;
  }
  ERR_clear_error();
  return std::unexpected(std::move(text));
}

}  // namespace

std::expected<ConsoleKeyRequest, std::string> make_console_key_request(std::string_view console_id) {
  // Clears stale errors first, so a failure below reports its own cause and not an older one.
  ERR_clear_error();
  Key key(EVP_EC_gen("P-256"));
  if (!key) return failure("could not make a P-256 key");

  ConsoleKeyRequest out;
  Pkcs8 pkcs8(EVP_PKEY2PKCS8(key.get()));
  if (!pkcs8) return failure("could not encode the private key");
  unsigned char* der = nullptr;
  const int der_length = i2d_PKCS8_PRIV_KEY_INFO(pkcs8.get(), &der);
  if (der_length <= 0) return failure("could not encode the private key");
  out.private_key_der.assign(der, der + der_length);
  // The DER buffer is wiped before it is freed, which leaves out.private_key_der as the only copy
  // of the private key.
  OPENSSL_clear_free(der, static_cast<std::size_t>(der_length));

  // For console id "abc", the CN is "console-abc" and the SAN is "DNS:console-abc".
  const std::string name = "console-" + std::string(console_id);
  Request request(X509_REQ_new());
  if (!request || X509_REQ_set_version(request.get(), 0) != 1) return failure("could not make a certificate request");
  X509_NAME* subject = X509_REQ_get_subject_name(request.get());
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.data()),
                                 static_cast<int>(name.size()), -1, 0) != 1) {
    return failure("could not name the certificate request");
  }
  const std::string alt_name = "DNS:" + name;
  Extension san(X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, alt_name.c_str()));
  if (!san) return failure("could not make the subject alternative name");
  Extensions extensions(sk_X509_EXTENSION_new_null());
  if (!extensions || sk_X509_EXTENSION_push(extensions.get(), san.get()) == 0) {
    return failure("could not make the subject alternative name");
  }
  san.release();  // the stack owns it now
  if (X509_REQ_add_extensions(request.get(), extensions.get()) != 1 ||
      X509_REQ_set_pubkey(request.get(), key.get()) != 1) {
    return failure("could not fill the certificate request");
  }
  if (X509_REQ_sign(request.get(), key.get(), EVP_sha256()) <= 0) return failure("could not sign the certificate request");

  Memory pem(BIO_new(BIO_s_mem()));
  if (!pem || PEM_write_bio_X509_REQ(pem.get(), request.get()) != 1) {
    return failure("could not write the certificate request");
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(pem.get(), &data);
  // The BIO's memory is copied into the string before pem frees it on return.
  out.csr_pem.assign(data, static_cast<std::size_t>(length));
  return out;
}

}  // namespace morvane::desktop

// The server-certificate check of a client connection to an agent: the
// SHA-256 of the presented end-entity certificate must equal the pinned
// fingerprint. The fingerprint is the whole trust decision: chain, name,
// validity and OCSP are not examined. Handshake signatures are still checked
// by the TLS library as usual.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_certificate_verifier.h>

#include "morvane/protocol/transport/fingerprint.h"

namespace morvane::protocol {

inline constexpr std::string_view kFingerprintMismatch = "agent certificate fingerprint does not match";

class PinnedCertificate final : public grpc::experimental::ExternalCertificateVerifier {
 public:
  // `refused`, when given, is set on every refusal: gRPC reports a failed
  // handshake without the verifier's reason, and a caller may want to name it.
  explicit PinnedCertificate(Fingerprint expected, std::shared_ptr<std::atomic<bool>> refused = nullptr)
      : expected_(expected), refused_(std::move(refused)) {}

  // A verifier for TLS channel options, pinned to `expected`.
  static std::shared_ptr<grpc::experimental::CertificateVerifier> make(
      Fingerprint expected, std::shared_ptr<std::atomic<bool>> refused = nullptr);
  // From a fingerprint text; fails with the parser's text.
  static std::expected<std::shared_ptr<grpc::experimental::CertificateVerifier>, std::string> from_text(
      std::string_view fingerprint_text);

  // The decision alone, on the PEM text of the presented certificate.
  static bool matches(const Fingerprint& expected, std::string_view peer_cert_pem);

  bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest* request,
              std::function<void(grpc::Status)> callback, grpc::Status* sync_status) override;
  void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest*) override {}

 private:
  Fingerprint expected_;
  std::shared_ptr<std::atomic<bool>> refused_;
};

// A client identity: the certificate an agent issued to this console, and
// its private key, both PEM.
struct ClientIdentity {
  std::string certificate_pem;
  std::string private_key_pem;
};

// TLS credentials of a connection to an agent: server pinned by fingerprint,
// client certificate presented when given (enrolment goes without one).
std::shared_ptr<grpc::ChannelCredentials> agent_channel_credentials(
    const Fingerprint& pinned, const ClientIdentity* identity, std::shared_ptr<std::atomic<bool>> refused = nullptr);

// Channel arguments of every agent connection: TLS server name
// "morvane-agent", whatever the address.
grpc::ChannelArguments agent_channel_arguments();

}  // namespace morvane::protocol

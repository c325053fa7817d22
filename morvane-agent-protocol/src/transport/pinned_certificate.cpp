// Pinning through gRPC's external certificate verifier. Server-certificate
// chain checks are switched off so that the fingerprint alone decides; the
// handshake itself (signatures, key possession) is the TLS library's.
#include "morvane/protocol/transport/pinned_certificate.h"

#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_credentials_options.h>

#include "morvane/protocol/messages/conventions.h"

namespace morvane::protocol {

// The verifier wraps a PinnedCertificate holding the expected fingerprint and the refused flag.
// The flag is set on a mismatch, so a caller can tell a pin failure from other errors.
std::shared_ptr<grpc::experimental::CertificateVerifier> PinnedCertificate::make(
    Fingerprint expected, std::shared_ptr<std::atomic<bool>> refused) {
  return grpc::experimental::ExternalCertificateVerifier::Create<PinnedCertificate>(expected, std::move(refused));
}

std::expected<std::shared_ptr<grpc::experimental::CertificateVerifier>, std::string>
PinnedCertificate::from_text(std::string_view fingerprint_text) {
  auto parsed = parse_fingerprint_hex(fingerprint_text);
  // A malformed fingerprint gives back the parser's message unchanged.
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return make(*parsed);
}

bool PinnedCertificate::matches(const Fingerprint& expected, std::string_view peer_cert_pem) {
  const auto presented = certificate_fingerprint_from_pem(peer_cert_pem);
  // A certificate that cannot be read counts as a mismatch.
  return presented && *presented == expected;
}

bool PinnedCertificate::Verify(grpc::experimental::TlsCustomVerificationCheckRequest* request,
                               std::function<void(grpc::Status)>, grpc::Status* sync_status) {
  const grpc::string_ref pem = request->peer_cert();
  // The peer's certificate arrives as PEM text; the hash of its DER form is compared with the pin.
  if (matches(expected_, std::string_view(pem.data(), pem.size()))) {
    *sync_status = grpc::Status::OK;
  } else {
    // The refused flag is optional and may be null.
    if (refused_) refused_->store(true);
    *sync_status = grpc::Status(grpc::StatusCode::UNAUTHENTICATED, std::string(kFingerprintMismatch));
  }
  // Returning true tells gRPC the answer is already in sync_status, so the callback is never used.
  return true;  // decided synchronously
}

std::shared_ptr<grpc::ChannelCredentials> agent_channel_credentials(
    const Fingerprint& pinned, const ClientIdentity* identity, std::shared_ptr<std::atomic<bool>> refused) {
  grpc::experimental::TlsChannelCredentialsOptions options;
  // With chain checks off, a self-signed agent certificate reaches the pin check. Host-name checks
  // are off for the same reason, so the pin alone decides.
  options.set_verify_server_certs(false);
  options.set_check_call_host(false);
  options.set_certificate_verifier(PinnedCertificate::make(pinned, std::move(refused)));
  // Without an identity, no client certificate is offered.
  if (identity != nullptr) {
    std::vector<grpc::experimental::IdentityKeyCertPair> pairs{
        {identity->private_key_pem, identity->certificate_pem}};
    options.set_certificate_provider(
        std::make_shared<grpc::experimental::StaticDataCertificateProvider>(pairs));
    // Without this call, the provider's key and certificate would not be used in the handshake.
    options.watch_identity_key_cert_pairs();
  }
  return grpc::experimental::TlsCredentials(options);
}

grpc::ChannelArguments agent_channel_arguments() {
  grpc::ChannelArguments args;
  // The TLS name is always kAgentTlsServerName, whatever address the channel dials.
  args.SetSslTargetNameOverride(std::string(kAgentTlsServerName));
  return args;
}

}  // namespace morvane::protocol

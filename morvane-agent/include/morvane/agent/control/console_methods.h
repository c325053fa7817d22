// The two bodies that serve a paired console's own standing with the agent:
// a one-time pair code for enrolling another console, and a fresh client
// certificate before the current one runs out. Both run on the caller's
// thread behind the request gate.
#pragma once

#include <grpcpp/support/status.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "morvane/agent/control/request_gate.h"
#include "morvane/protocol/messages/messages.h"

namespace morvane::agent {

// How long a code made for a console stays valid.
inline constexpr std::uint64_t kConsolePairCodeValiditySecs = 600;
// The longest life a renewal leaves to the certificate that asked for it.
inline constexpr std::int64_t kRenewedCallerLifeSecs = 604'800;

inline constexpr std::string_view kRenewalNotAuthorized = "console is not authorized to renew its certificate";
inline constexpr std::string_view kRenewalExpiresInPast = "renewed client certificate must expire in the future";
inline constexpr std::string_view kClientCertificateMissing = "client certificate is missing";

// After the gate: a new code (only its digest is stored) and its expiry;
// event pair_code_created. Failures are Internal with their own message.
std::expected<protocol::pb::PairCode, grpc::Status> create_console_pair_code(
    const ControlService& service, const GateCall& call, const protocol::pb::PairCodeRequest& request);

// After the gate: signs the request's CSR with the agent's CA, registers the
// new certificate, caps the calling certificate (the connection's own) at a
// week from now and drops the console's expired certificates, all in one
// transaction under the agent writer. Nothing is written unless it commits.
//   InvalidArgument: the signer's refusal of the request ("invalid console
//   certificate signing request");
//   Internal: the agent's own CA cannot sign (its key missing, unreadable or
//   not the loaded CA's);
//   PermissionDenied: the console revoked or its calling certificate no
//   longer registered, a writer or database failure;
//   Unauthenticated kClientCertificateMissing without a calling certificate.
// Event console_certificate_renewed.
std::expected<protocol::pb::RenewCertificateResponse, grpc::Status> renew_console_certificate(
    const ControlService& service, const GateCall& call, const protocol::pb::RenewCertificateRequest& request);

}  // namespace morvane::agent

// Enrolment: a console (the desktop, or another agent pairing as one) trades
// a one-time pair code and a signing request for a client certificate of the
// agent's CA. The only body that does not pass the request gate: the caller
// has no certificate yet.
#pragma once

#include <grpcpp/support/status.h>

#include <expected>
#include <string>
#include <string_view>

#include "morvane/agent/control/peer_notices.h"
#include "morvane/agent/control/request_gate.h"
#include "morvane/protocol/messages/messages.h"

namespace morvane::agent {

inline constexpr std::string_view kAlreadyAuthenticated = "already authenticated; enrollment is not needed";
inline constexpr std::string_view kConsoleIdAndNameRequired = "console id and name are required";
inline constexpr std::string_view kEnrolledCertificateExpired = "client certificate must expire in the future";
inline constexpr std::string_view kPairCodeRefused = "pair code is invalid, expired, or already used";

// The code as stored: every Unicode White_Space character and every "-"
// dropped, ASCII letters lower-cased, so a code typed in upper case, in
// groups or with spaces matches the one issued.
std::string normalize_pair_code(std::string_view typed);

// Checks the call (no client certificate; the clock header when sent),
// signs the request, then in one transaction under the agent writer uses up
// the pair code (one use, valid through its expires_at second, matched by
// its SHA-256) and registers the console: upserted with the trimmed name,
// revoked_at and last_seen_at cleared, its earlier certificates and sync
// cursors dropped, the new certificate recorded. The console id is stored
// as received. Event console_enrolled {console_id}; the code never reaches
// the log. With pair_back, starts `tasks.pair_back` after the commit.
//   FailedPrecondition kAlreadyAuthenticated, or the clock check's skew;
//   InvalidArgument "malformed clock header", or the signer's refusal of
//   the request;
//   PermissionDenied kConsoleIdAndNameRequired, kEnrolledCertificateExpired,
//   kPairCodeRefused, the writer lock or a database failure;
//   Internal: the agent's own CA cannot sign, or its identity cannot be read.
// Every refusal leaves the database as it was and the code usable.
std::expected<protocol::pb::EnrollResponse, grpc::Status> enroll_console(const ControlService& service,
                                                                        const GateCall& call, PeerTasks& tasks,
                                                                        const protocol::pb::EnrollRequest& request);

}  // namespace morvane::agent

// The request gate every AgentControl method but Enroll passes first, and the
// frame the method bodies share: the gate, then the body, with failures the
// body does not map itself answered as Internal.
//
// The gate reads three things of a call: the clock header, the request's
// protocol number and the client certificate of its connection, which must be
// registered, unexpired, for the request's console id of an unrevoked
// console. A refusal is the whole answer of the call. A database failure is
// the one refusal a retry may cure, so it is told apart (Unavailable) and
// logged with its cause; every other refusal of a presented certificate reads
// the same, so a caller learns nothing about which consoles exist.
#pragma once

#include <grpcpp/support/status.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "morvane/agent/certificates/tls_material.h"
#include "morvane/agent/consoles/consoles.h"
#include "morvane/agent/errors/agent_error.h"
#include "morvane/agent/state/agent_store.h"

namespace morvane::agent {

class Scanner;

// What every body shares: the state store (its clocks and event log among
// it), the certificate authority that signs console certificates and the
// scan driver (none where no scans run: every folder then reads as idle).
struct ControlService {
  AgentStore store;
  std::shared_ptr<const TlsMaterial> tls;
  std::shared_ptr<const Scanner> scanner;
  // Where "bin" requests go when no Bin folder is chosen: the account's
  // Trash, empty for the system service.
  std::string default_bin_path;
};

// What the gate reads of a call besides the request message.
struct GateCall {
  // The first `x-morvane-time` value, when the caller sent one.
  std::optional<std::string_view> clock_header;
  // The DER of the connection's own client certificate; none when the
  // connection presented no certificate.
  std::optional<std::span<const std::uint8_t>> client_certificate;
};

inline constexpr std::string_view kCertificateRequired = "a paired console certificate is required";
inline constexpr std::string_view kDatabaseUnavailable = "agent database is temporarily unavailable";

// Passes a call or answers its refusal:
//   InvalidArgument "malformed clock header" / FailedPrecondition for a clock
//   more than 5 s off (only when the header is sent);
//   FailedPrecondition for a protocol other than 6;
//   Unauthenticated kCertificateRequired without a client certificate;
//   PermissionDenied "console is not authorized" (event authorization_denied);
//   Unavailable kDatabaseUnavailable on a database failure (event
//   authorization_database_failed with its cause).
// The check runs on the caller's thread and never waits for the writer: a
// busy writer only skips the last_seen_at note. Timed as rpc.authorize.
std::expected<ConsoleTraffic, grpc::Status> authorize_request(const ControlService& service, const GateCall& call,
                                                               std::string_view console_id, std::uint32_t protocol);

// Internal with the failure's own outermost message.
grpc::Status internal_status(const AgentError& error);

// The frame of a gated body: passes the gate with the request's console_id
// and protocol, then runs `body(counters)`; a refusal is the answer and the
// body never runs. `body` answers std::expected<Answer, grpc::Status>.
template <class Request, class Body>
auto run_gated(const ControlService& service, const GateCall& call, const Request& request, Body&& body)
    -> std::invoke_result_t<Body, const ConsoleTraffic&> {
  auto counters = authorize_request(service, call, request.console_id(), request.protocol());
  if (!counters) return std::unexpected(std::move(counters.error()));
  return std::forward<Body>(body)(*counters);
}

}  // namespace morvane::agent
